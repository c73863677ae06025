#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "agentvoice/ConversationRuntimeReading.hpp"
#include "gateway/PromptDraft.hpp"
#include "promptreview/PromptTurnValues.hpp"
#include "promptreview/VoiceTaskProviderAuthority.hpp"

namespace roridud {

// The session and the exact waiting interaction a spoken reply answers.
struct VoiceReplyTarget {
  AgentSession session;
  VoiceTaskInteractionTarget interactionTarget;

  friend bool operator==(const VoiceReplyTarget&, const VoiceReplyTarget&) = default;
};

// Whether a committed utterance answers exactly one waiting interaction of exactly one session: an approval that
// repeats the interaction's challenge token, or a plain, low-risk, unambiguous statement that the question's own
// reply policy accepts.
// Threading: main executor, the only one that reads or prunes the waiting interactions.
class VoiceReplyTargetResolution {
 public:
  // The waiting interactions by binding identifier, kept by the runtime output handling.
  using PendingInteractions = std::map<std::string, std::set<std::string>>;

  struct Dependencies {
    // The conversation runtime and this device's identifier; nothing without a runtime environment.
    std::function<ConversationRuntimeReading*()> runtime;
    std::function<std::string()> deviceID;
    std::function<const PendingInteractions&()> pendingInteractions;
    // Keeps in a binding only acknowledged, unexpired, readable interactions; drops the binding when none is left.
    std::function<void(const std::string& binding)> prune;
  };

  explicit VoiceReplyTargetResolution(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // Never fails; prunes every binding.
  [[nodiscard]] std::optional<VoiceReplyTarget> resolveVoiceReplyTarget(const PromptDraft& draft,
                                                                       const std::vector<AgentSession>& sessions,
                                                                       const SessionRouteResolution& routing);
  // Prunes the binding, then one entry per interaction, sorted; "runtime-unavailable" alone without a runtime.
  [[nodiscard]] PromptInteractionSnapshot promptInteractionSnapshot(const SessionBindingID& binding);

 private:
  Dependencies d_;
};

}  // namespace roridud
