#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "foundation/ProviderKind.hpp"
#include "foundation/RuntimeIDScope.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// What one output reports. From `progress` to `cancelled` the cases stand where the stored event kinds stand;
// `confirming` pairs with a dispatch and `started` with an acknowledgement.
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

template <>
struct RawValues<RuntimeOutputKind> {
  static constexpr std::string_view typeName = "RuntimeOutputKind";
  static constexpr std::pair<RuntimeOutputKind, std::string_view> entries[] = {
      {RuntimeOutputKind::confirming, "confirming"},
      {RuntimeOutputKind::started, "started"},
      {RuntimeOutputKind::progress, "progress"},
      {RuntimeOutputKind::question, "question"},
      {RuntimeOutputKind::approval, "approval"},
      {RuntimeOutputKind::interactionSuperseded, "interactionSuperseded"},
      {RuntimeOutputKind::interactionResolved, "interactionResolved"},
      {RuntimeOutputKind::interactionUncertain, "interactionUncertain"},
      {RuntimeOutputKind::completed, "completed"},
      {RuntimeOutputKind::failed, "failed"},
      {RuntimeOutputKind::cancelled, "cancelled"},
      {RuntimeOutputKind::ambiguous, "ambiguous"},
      {RuntimeOutputKind::deliveryUncertain, "deliveryUncertain"},
  };
};

// The conversation runtime's notification of one durable fact about a dispatched prompt. It is never stored:
// what it reports was committed before it was built, and every identifier in it can be read again from the
// store. The same fact always gives the same `id`, so a consumer recognises a second delivery.
struct RuntimeOutput {
  std::string id;
  OwnerID ownerID;
  StableRuntimeID<VoiceConversationIDScope> conversationID;
  StableRuntimeID<VoiceTurnIDScope> turnID;
  AgentTaskID taskID;
  AgentRunID runID;
  // The run's generation, equal to its turn's generation within the conversation.
  std::uint64_t generation = 0;
  SessionBindingID bindingID;
  // Already through the safe display policy; never the raw title.
  std::string projectTitle;
  std::optional<std::string> taskSummary;
  ProviderKind provider = ProviderKind::codex;
  RuntimeOutputKind kind = RuntimeOutputKind::progress;
  // Composed, sanitized and in the run's language; may be empty.
  std::string text;
  bool shouldSpeak = false;
  bool isRecovery = false;
  std::optional<StableRuntimeID<AgentEventIDScope>> eventID;
  // Present only when the pending interaction may be acted on inline.
  std::optional<ProviderInteractionSchema> interactionSchema;
  std::optional<PendingInteractionAuthority> interactionAuthority;
  std::optional<StableRuntimeID<SpeechDeliveryIDScope>> speechDeliveryID;
  Date createdAt;
  // Uptime nanoseconds at which the cause entered the runtime.
  std::uint64_t semanticOriginNanoseconds = 0;

  // Keys are the field names; the five optional fields are written only when present. Identifiers are their
  // raw strings, `kind` and `provider` their raw values.
  [[nodiscard]] json::Value toJson() const;
  // Optional keys may be missing; any other missing or ill-typed key, or an unknown kind, throws.
  [[nodiscard]] static RuntimeOutput fromJson(const json::Value& value);

  friend bool operator==(const RuntimeOutput&, const RuntimeOutput&) = default;
};

}  // namespace roridud
