#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "base/Date.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"

namespace roridud {

// Where a reviewed prompt goes: one exact session of the sessions document, or one new session.
struct PromptReviewDestination {
  std::variant<AgentSession, VoiceSessionCreationIntent> value;

  static PromptReviewDestination existingSession(AgentSession session) { return {std::move(session)}; }
  static PromptReviewDestination createSession(VoiceSessionCreationIntent intent) { return {std::move(intent)}; }

  [[nodiscard]] const AgentSession* session() const { return std::get_if<AgentSession>(&value); }
  [[nodiscard]] const VoiceSessionCreationIntent* creation() const {
    return std::get_if<VoiceSessionCreationIntent>(&value);
  }
  [[nodiscard]] AgentSource provider() const;
  // "Codex" or "Claude Code".
  [[nodiscard]] std::string providerName() const;
  // The pop-up title: provider · project, or "Create new <provider> session · project".
  [[nodiscard]] std::string reviewLabel() const;

  friend bool operator==(const PromptReviewDestination&, const PromptReviewDestination&) = default;
};

// The one result of a review.
struct PromptPreviewDecision {
  enum class Kind { send, cancel };
  Kind kind = Kind::cancel;
  // The editor's text as it stands, not trimmed.
  std::string text;
  // The text the user's final text is compared with when learning from the edit.
  std::optional<std::string> baseline;
  std::optional<PromptReviewDestination> destination;
  bool includeScreenContext = false;

  static PromptPreviewDecision send(std::string text, std::optional<std::string> baseline,
                                    PromptReviewDestination destination, bool includeScreenContext) {
    return {Kind::send, std::move(text), std::move(baseline), std::move(destination), includeScreenContext};
  }
  static PromptPreviewDecision cancel() { return {}; }

  friend bool operator==(const PromptPreviewDecision&, const PromptPreviewDecision&) = default;
};

// The rules of what a review offers and when Send may be pressed, kept apart from the widgets that show them.
class PromptReviewRules {
 public:
  PromptReviewRules() = delete;

  // The destinations a presentation offers, by the creation disposition first and the route second.
  [[nodiscard]] static std::vector<PromptReviewDestination> destinations(
      const VoiceSessionCreationReviewDisposition& disposition, const SessionRoute& route);
  // The pop-up's items: each label, with " · n" after a label that occurs more than once.
  [[nodiscard]] static std::vector<std::string> popupLabels(const std::vector<PromptReviewDestination>& destinations);
  // The first Codex destination, else 0; absent without destinations.
  [[nodiscard]] static std::optional<std::size_t> defaultSelection(
      const std::vector<PromptReviewDestination>& destinations);
  [[nodiscard]] static std::string sendTitle(const VoiceSessionCreationReviewDisposition& disposition,
                                             const PromptReviewDestination* selected);
  // Whether the capsule lets Send through with the screen-context choice `included`.
  [[nodiscard]] static bool contextAllowsSend(const std::optional<ContextCapsuleSnapshot>& capsule, bool included,
                                              Date now);
  // The card's one-line metadata.
  [[nodiscard]] static std::string compactContextMetadata(const ContextCapsuleSnapshot& capsule, Date now);
};

}  // namespace roridud
