#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "providers/script/ScriptProviderTransport.hpp"
#include "providers/stream/ChildStreamTransport.hpp"

namespace roridud {

// Runs a user's script once for every provider operation on the shared child stream core: the script is launched
// without a shell, in the profile's folder with the profile's arguments, as the leader of its own process group;
// it reads one request line and decides the operation with an "accepted" or a "rejected" record before the
// acceptance timeout. A rejection stops the child; an exit after the acceptance is reported to nobody (its
// records simply end). Output lines and the drain at exit are bounded at 1 MiB.
//
// Threading: any thread; records of one child are delivered one at a time, in output order, on the core's threads.
class ScriptExecutableTransport final : public ScriptProviderTransport {
 public:
  static constexpr std::size_t maximumInputBytes = 4'194'304;
  static constexpr std::size_t maximumLineBytes = 1'048'576;

  // Told of every child whose process group was proven isolated: its pid and the handle id. A throw refuses the
  // launch.
  using ProcessLaunchObserver = std::function<void(pid_t, const std::string&)>;

  [[nodiscard]] static std::shared_ptr<ScriptExecutableTransport> make(double acceptanceTimeout = 8,
                                                                       double interruptGrace = 0.75,
                                                                       double terminateGrace = 0.75,
                                                                       double killGrace = 0.5,
                                                                       ProcessLaunchObserver processLaunchObserver = {});

  [[nodiscard]] Task<ScriptExecutionHandle> start(ScriptProviderProfile profile, JSONValue request,
                                                  std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
                                                  RecordSink onRecord, CancellationToken cancellation) override;
  [[nodiscard]] Task<void> interrupt(ScriptExecutionHandle handle) override;
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;
  [[nodiscard]] bool isAvailable(const ScriptProviderProfile& profile) const override;
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;

  // Whether a stop that could not be proven still blocks launches (tests and diagnostics).
  [[nodiscard]] bool hasBlockedRetirements() const { return core_->hasBlockedRetirements(); }

 private:
  explicit ScriptExecutableTransport(std::shared_ptr<ChildStreamTransport> core) : core_(std::move(core)) {}

  const std::shared_ptr<ChildStreamTransport> core_;
};

}  // namespace roridud
