#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "base/Uuid.hpp"
#include "base/async/Task.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "runtime/output/RuntimeOutput.hpp"

namespace roridud {

// What the island's coordinator asks of the conversation runtime: its outputs, whether an interaction may still
// be acted on and word when that may have changed, the durable record of one, and the three effects the island
// can ask for.
// Threading: the two queries block their caller while the runtime answers; observers are called on the
// runtime's output queue.
class AgentIslandRuntime {
 public:
  using Observer = std::function<void(const RuntimeOutput&)>;
  using ChangeObserver = std::function<void()>;
  using InteractionID = StableRuntimeID<ProviderInteractionIDScope>;

  AgentIslandRuntime() = default;
  AgentIslandRuntime(const AgentIslandRuntime&) = delete;
  AgentIslandRuntime& operator=(const AgentIslandRuntime&) = delete;
  virtual ~AgentIslandRuntime() = default;

  virtual Uuid observeOutputs(Observer observer) = 0;
  virtual void removeOutputObserver(const Uuid& id) = 0;
  // While the interaction may be acted on, the time it expires; absent also when the runtime cannot decide.
  [[nodiscard]] virtual std::optional<Date> interactionActionableUntil(const PendingInteractionAuthority& authority) = 0;
  // Called after anything but the passing of time may have changed an answer of `interactionActionableUntil`.
  virtual Uuid observeInteractionChanges(ChangeObserver observer) = 0;
  virtual void removeInteractionChangeObserver(const Uuid& id) = 0;
  // Throws when the record cannot be read.
  [[nodiscard]] virtual PendingInteractionRecord pendingInteraction(const InteractionID& id) = 0;
  virtual Task<void> answerBound(InteractionID interactionID, PendingInteractionAuthority expectedAuthority,
                                 std::string response,
                                 std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) = 0;
  virtual Task<void> approveBound(InteractionID interactionID, PendingInteractionAuthority expectedAuthority,
                                  std::string exactActionDigest,
                                  std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) = 0;
  virtual Task<void> interrupt(AgentRunID runID) = 0;
};

}  // namespace roridud
