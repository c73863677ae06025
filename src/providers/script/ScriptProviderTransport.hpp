#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/provider/ProviderTransportRetirement.hpp"
#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "providers/script/ScriptProviderProfile.hpp"

namespace roridud {

// One accepted operation of a script: a fresh lower-case UUID of ours and the whole acceptance record.
struct ScriptExecutionHandle {
  std::string handleID;
  JSONValue acceptance;

  friend bool operator==(const ScriptExecutionHandle&, const ScriptExecutionHandle&) = default;
};

// What the script provider needs of a transport; `ScriptExecutableTransport` is the real one.
class ScriptProviderTransport {
 public:
  using RecordSink = std::function<void(const JSONValue&)>;

  virtual ~ScriptProviderTransport() = default;

  // Runs the profile's script for one operation with `request` as its one input line and returns once the
  // script accepted. `onRecord` gets every record of the child, before and after the acceptance, on the
  // transport's threads. `cancellation` stands for the calling task.
  [[nodiscard]] virtual Task<ScriptExecutionHandle> start(ScriptProviderProfile profile, JSONValue request,
                                                          std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
                                                          RecordSink onRecord, CancellationToken cancellation) = 0;
  // Stops the handle's child and its whole group.
  [[nodiscard]] virtual Task<void> interrupt(ScriptExecutionHandle handle) = 0;
  // Blocks for up to the stop ladder's length; true once the dispatch's child is proven gone and forgotten.
  virtual bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) = 0;
  // Whether the executable can be run and the working directory exists, asked again before every launch.
  [[nodiscard]] virtual bool isAvailable(const ScriptProviderProfile& profile) const = 0;
  virtual void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) = 0;
};

}  // namespace roridud
