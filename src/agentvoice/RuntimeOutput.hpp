#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "base/Date.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/ProviderKind.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// What the conversation runtime says about one change of an agent run, as its output observers read it. The
// runtime itself (durable dispatch, recovery) comes with the agent runs; this is the side of it that speech and
// the status surfaces consume.
enum class RuntimeOutputKind {
  confirming,
  started,
  progress,
  question,
  approval,
  interactionSuperseded,
  interactionResolved,
  interactionUncertain,
  completed,
  failed,
  cancelled,
  ambiguous,
  deliveryUncertain,
};

[[nodiscard]] constexpr bool isTerminal(RuntimeOutputKind kind) {
  return kind == RuntimeOutputKind::completed || kind == RuntimeOutputKind::failed ||
         kind == RuntimeOutputKind::cancelled || kind == RuntimeOutputKind::ambiguous ||
         kind == RuntimeOutputKind::deliveryUncertain;
}

struct RuntimeOutput {
  std::string id;  // the speech correlation identifier
  OwnerID ownerID;
  std::string turnID;
  AgentRunID runID;
  std::uint64_t generation = 0;
  SessionBindingID bindingID;
  std::string projectTitle;
  ProviderKind provider = ProviderKind::codex;
  RuntimeOutputKind kind = RuntimeOutputKind::progress;
  std::string text;
  bool shouldSpeak = false;
  bool isRecovery = false;
  std::optional<std::string> eventID;
  std::optional<PendingInteractionAuthority> interactionAuthority;
  std::optional<StableRuntimeID<SpeechDeliveryIDScope>> speechDeliveryID;
  Date createdAt;
  std::uint64_t semanticOriginNanoseconds = 0;
};

// The conversation runtime's reads that runtime output handling makes, each synchronous on the runtime's queue.
// Threading: called from main; the runtime serializes them on its own queue.
class ConversationRuntimeReading {
 public:
  virtual ~ConversationRuntimeReading() = default;
  // Throws when there is no such record or it cannot be read.
  [[nodiscard]] virtual PendingInteractionRecord pendingInteraction(
      const StableRuntimeID<ProviderInteractionIDScope>& id) const = 0;
  // False on any doubt.
  [[nodiscard]] virtual bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>& id) const = 0;
  // Throws when the runtime is unavailable or the record cannot be read.
  [[nodiscard]] virtual SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) const = 0;
};

}  // namespace roridud
