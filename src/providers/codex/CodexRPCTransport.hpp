#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/JSONValue.hpp"
#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// One request or notification the app server sent: a request carries the id exactly as received (null
// included), a notification none. Tied to the child generation whose output it came from.
struct CodexRPCInboundMessage {
  std::string method;
  JSONValue params;
  std::optional<JSONValue> requestID;
  std::uint64_t connectionGeneration = 0;
};

// A request's answer and the child generation it was sent to.
struct CodexRPCResult {
  JSONValue result;
  std::uint64_t generation = 0;
};

// How the provider and the handshake reach the app-server child. Every call that names a generation is refused
// when that generation is no longer the live one, so nothing meant for one child ever reaches the next.
// A cancelled token stands for the calling task giving up.
class CodexRPCTransport {
 public:
  using Observer = std::function<void(const CodexRPCInboundMessage&)>;
  using RetirementObserver = std::function<void(std::uint64_t)>;

  virtual ~CodexRPCTransport() = default;

  [[nodiscard]] virtual std::uint64_t currentGeneration() const = 0;
  // Without a generation the child is started when none runs (the handshake only).
  [[nodiscard]] virtual Task<CodexRPCResult> requestInternal(std::string method, JSONValue params,
                                                             std::optional<std::uint64_t> expectedGeneration,
                                                             CancellationToken token = {}) = 0;
  [[nodiscard]] virtual Task<void> notify(std::string method, JSONValue params, std::uint64_t expectedGeneration,
                                          CancellationToken token = {}) = 0;
  [[nodiscard]] virtual Task<void> respond(JSONValue requestID, JSONValue result, std::uint64_t expectedGeneration,
                                           CancellationToken token = {}) = 0;
  virtual Uuid observe(Observer observer) = 0;
  virtual void removeObserver(const Uuid& id) = 0;
  virtual Uuid observeRetirement(RetirementObserver observer) = 0;
  virtual void removeRetirementObserver(const Uuid& id) = 0;
  // False for the live generation and for one whose end is not yet proven and announced.
  [[nodiscard]] virtual bool isGenerationReplacementReady(std::uint64_t generation) const = 0;
  virtual void shutdown() = 0;
};

}  // namespace roridud
