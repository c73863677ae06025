#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "localgrammar/LocalReplyGrammars.hpp"
#include "localgrammar/VoiceReplyTargetResolution.hpp"

namespace roridud {

class AgentSessionRegistry;
class PromptReviewCoordinator;

// The agent sessions' waiting interactions as a spoken reply reaches them in this program. The target is resolved
// over the sessions document validated within the last minute (routed without a frontmost project) against the one
// table of waiting interactions that the runtime's outputs fill; the reply then goes to prompt review's send
// boundary as a decision bound to exactly that interaction, which answers or approves it once through the
// conversation runtime and settles the transport turn there.
// Threading: main executor only.
class AppPendingInteractionReplies final : public PendingInteractionReplies {
 public:
  struct Dependencies {
    // Its table of waiting interactions is the runtime environment's; must outlive this.
    PromptReviewCoordinator& coordinator;
    ConversationRuntimeReading& runtime;
    AgentSessionRegistry& sessions;
    std::string deviceID;
    std::function<Date()> now;
    std::function<void(std::string_view)> log;
  };

  explicit AppPendingInteractionReplies(Dependencies dependencies);

  [[nodiscard]] std::optional<Target> resolveReplyTarget(const RequestBoundReplyDraft& draft) override;
  void handOver(const Target& target, const RequestBoundReplyDraft& draft) override;

 private:
  Dependencies d_;
  VoiceReplyTargetResolution resolution_;
  // The last target resolved, whole, with the turn it was resolved for: the grammar hands over right after.
  std::optional<std::pair<TurnReference, VoiceReplyTarget>> resolved_;
};

}  // namespace roridud
