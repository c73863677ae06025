#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agents/model/AgentIdentifier.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "foundation/RuntimeIDScope.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One exact pending provider interaction. A spoken reply is bound to all six fields, so a newer generation, the
// other kind or another action digest is a different interaction that the reply never reaches.
struct VoiceTaskInteractionTarget {
  SessionBindingID bindingID;
  AgentRunID runID;
  StableRuntimeID<ProviderInteractionIDScope> interactionID{std::string("interaction")};
  std::uint64_t generation = 0;
  ProviderInteractionKind kind = ProviderInteractionKind::question;
  std::string exactActionDigest;

  friend bool operator==(const VoiceTaskInteractionTarget&, const VoiceTaskInteractionTarget&) = default;
};

// What a voice task would do to the provider.
struct VoiceTaskProviderEffect {
  struct PendingInteraction {
    VoiceTaskInteractionTarget target;
    friend bool operator==(const PendingInteraction&, const PendingInteraction&) = default;
  };
  struct NewTask {
    friend bool operator==(const NewTask&, const NewTask&) = default;
  };
  struct NewSession {
    friend bool operator==(const NewSession&, const NewSession&) = default;
  };
  std::variant<PendingInteraction, NewTask, NewSession> value;

  static VoiceTaskProviderEffect pendingInteraction(VoiceTaskInteractionTarget target) {
    return {PendingInteraction{std::move(target)}};
  }
  static VoiceTaskProviderEffect newTask() { return {NewTask{}}; }
  static VoiceTaskProviderEffect newSession() { return {NewSession{}}; }

  friend bool operator==(const VoiceTaskProviderEffect&, const VoiceTaskProviderEffect&) = default;
};

// The one operation the send boundary performs.
struct VoiceTaskProviderOperation {
  struct AnswerPending {
    VoiceTaskInteractionTarget target;
    friend bool operator==(const AnswerPending&, const AnswerPending&) = default;
  };
  struct ApprovePending {
    VoiceTaskInteractionTarget target;
    friend bool operator==(const ApprovePending&, const ApprovePending&) = default;
  };
  struct DispatchNewTask {
    friend bool operator==(const DispatchNewTask&, const DispatchNewTask&) = default;
  };
  struct CreateNewSession {
    friend bool operator==(const CreateNewSession&, const CreateNewSession&) = default;
  };
  std::variant<AnswerPending, ApprovePending, DispatchNewTask, CreateNewSession> value;

  friend bool operator==(const VoiceTaskProviderOperation&, const VoiceTaskProviderOperation&) = default;
};

// The authority a user's turn carries: a Send in a visible review can only start new work, and a spoken reply
// bound to one pending interaction can only answer or approve that interaction.
struct VoiceTaskProviderAuthority {
  struct VisibleReviewSend {
    VoiceTaskProviderEffect effect;
    friend bool operator==(const VisibleReviewSend&, const VisibleReviewSend&) = default;
  };
  struct RequestBoundInteraction {
    VoiceTaskInteractionTarget target;
    friend bool operator==(const RequestBoundInteraction&, const RequestBoundInteraction&) = default;
  };
  std::variant<VisibleReviewSend, RequestBoundInteraction> value;

  static VoiceTaskProviderAuthority visibleReviewSend(VoiceTaskProviderEffect effect) {
    return {VisibleReviewSend{std::move(effect)}};
  }
  static VoiceTaskProviderAuthority requestBoundInteraction(VoiceTaskInteractionTarget target) {
    return {RequestBoundInteraction{std::move(target)}};
  }

  friend bool operator==(const VoiceTaskProviderAuthority&, const VoiceTaskProviderAuthority&) = default;
};

namespace VoiceTaskAuthorityPolicy {

// Whether the authority permits the effect; a missing authority permits nothing.
[[nodiscard]] bool permits(const VoiceTaskProviderEffect& effect,
                           const std::optional<VoiceTaskProviderAuthority>& authority);

// The operation the send boundary performs under the authority; none when a visible review would answer or
// approve an interaction, which it never may.
[[nodiscard]] std::optional<VoiceTaskProviderOperation> operation(const VoiceTaskProviderAuthority& authority);

}  // namespace VoiceTaskAuthorityPolicy

}  // namespace roridud
