/*
 * Models the outcome of a review as a send, with its text and destination, or a cancel; variants
 * hold exactly one alternative at a time, static factories build the values, and the coordinator's
 * completion picks its branch with std::get_if.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agents/sessions/AgentSession.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"

namespace roridud {

// Where a reviewed prompt goes: into an existing session, or into a session created for it.
struct PromptReviewDestination {
  // Carries the session itself, from which the coordinator derives the binding ID that finds the
  // matching interaction snapshot.
  struct ExistingSession {
    AgentSession session;
    friend bool operator==(const ExistingSession&, const ExistingSession&) = default;
  };
  // Carries an intent, since there is no session yet from which a binding could be derived.
  struct CreateSession {
    VoiceSessionCreationIntent intent;
    friend bool operator==(const CreateSession&, const CreateSession&) = default;
  };
  std::variant<ExistingSession, CreateSession> value;

  static PromptReviewDestination existingSession(AgentSession session) { return {ExistingSession{std::move(session)}}; }
  static PromptReviewDestination createSession(VoiceSessionCreationIntent intent) {
    return {CreateSession{std::move(intent)}};
  }
  friend bool operator==(const PromptReviewDestination&, const PromptReviewDestination&) = default;
};

// What the user decided in the review.
struct PromptPreviewDecision {
  struct Send {
    std::string text;
    std::optional<std::string> baseline;
    PromptReviewDestination destination;
    // A Send built without this field leaves the screen out.
    bool includeScreenContext = false;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // Has no data, so two cancels compare equal.
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  std::variant<Send, Cancel> value;

  static PromptPreviewDecision send(std::string text, std::optional<std::string> baseline,
                                    PromptReviewDestination destination, bool includeScreenContext) {
    return {Send{std::move(text), std::move(baseline), std::move(destination), includeScreenContext}};
  }
  static PromptPreviewDecision cancel() { return {Cancel{}}; }
  friend bool operator==(const PromptPreviewDecision&, const PromptPreviewDecision&) = default;
};

}  // namespace roridud
