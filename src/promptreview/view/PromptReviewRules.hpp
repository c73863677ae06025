#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"
#include "base/Date.hpp"
#include "promptreview/ContextCapsuleSnapshot.hpp"
#include "promptreview/flow/PromptPreviewDecision.hpp"

namespace roridud {

// The rules of what a review offers and when Send may be pressed, kept apart from the widgets that show them.
class PromptReviewRules {
 public:
  PromptReviewRules() = delete;

  [[nodiscard]] static const AgentSession* session(const PromptReviewDestination& destination);
  [[nodiscard]] static const VoiceSessionCreationIntent* creation(const PromptReviewDestination& destination);
  [[nodiscard]] static AgentSource provider(const PromptReviewDestination& destination);
  // "Codex" or "Claude Code".
  [[nodiscard]] static std::string providerName(const PromptReviewDestination& destination);
  // The pop-up title: provider · project, or "Create new <provider> session · project".
  [[nodiscard]] static std::string reviewLabel(const PromptReviewDestination& destination);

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
