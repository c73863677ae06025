#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/provider/ProviderTransportRetirement.hpp"
#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// One launch of the Claude program: what runs, where, and the one record its standard input receives.
struct ClaudeStreamInvocation {
  std::string executable;
  std::vector<std::string> arguments;
  std::string cwd;
  JSONValue inputRecord;

  friend bool operator==(const ClaudeStreamInvocation&, const ClaudeStreamInvocation&) = default;
};

// One accepted launch: a fresh lower-case UUID of ours and the session id the child's acceptance record named.
struct ClaudeStreamHandle {
  std::string handleID;
  std::string providerSessionID;

  friend bool operator==(const ClaudeStreamHandle&, const ClaudeStreamHandle&) = default;
};

// An accepted child that ended without being stopped by the transport.
struct ClaudeStreamTermination {
  ClaudeStreamHandle handle;
  // The wait status of the child.
  int exitStatus = 0;
  // Nothing of the child's process group was left alive.
  bool processTreeRetired = false;
};

// What the Claude provider needs of a transport; `ClaudeCLIStreamTransport` is the real one.
class ClaudeStreamTransport {
 public:
  using RecordSink = std::function<void(const JSONValue&)>;
  using TerminationSink = std::function<void(const ClaudeStreamTermination&)>;

  virtual ~ClaudeStreamTransport() = default;

  // The only program this transport launches.
  [[nodiscard]] virtual const std::string& executable() const = 0;
  // Launches the child and returns once it accepted the input. `onRecord` gets every output record (before and
  // after acceptance) and `onTermination` at most one unexpected exit of the accepted child, on the transport's
  // threads. `cancellation` stands for the calling task.
  [[nodiscard]] virtual Task<ClaudeStreamHandle> start(ClaudeStreamInvocation invocation,
                                                       std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
                                                       RecordSink onRecord, TerminationSink onTermination,
                                                       CancellationToken cancellation) = 0;
  // Stops the child of the handle and its whole group.
  [[nodiscard]] virtual Task<void> interrupt(ClaudeStreamHandle handle) = 0;
  // Blocks for up to the stop ladder's length; true once the dispatch's child is proven gone and forgotten.
  virtual bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) = 0;
  virtual void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) = 0;
  // The quit: refuses every later launch, ends every child with its process group and returns once each has been
  // reported ended.
  virtual void shutdown() = 0;
};

}  // namespace roridud
