#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/SequenceChecker.hpp"
#include "durability/TranscriptReviewAction.hpp"
#include "durability/TranscriptReviewPanel.hpp"
#include "gateway/ASRTranscriptReview.hpp"
#include "gateway/TurnFinalResult.hpp"

namespace roridud {

// Shows the two readings of one utterance, the live transcript on the left and the whole-recording transcript on
// the right, and reports the user's choice or dismissal. Every presentation makes a one-shot offer; a click is
// reported only while that offer is live, and the panel retires after every choice or dismissal.
//
// Threading: main executor only; the callbacks are called synchronously from the panel's buttons and from
// present(), and may retire the controller from inside.
class TranscriptReviewController {
 public:
  using ActionHandler = std::function<TranscriptReviewActionReceipt(const TranscriptReviewAction&)>;
  using ScreenProvider = std::function<std::optional<TranscriptReviewScreenArea>()>;
  using PanelFactory = std::function<std::unique_ptr<TranscriptReviewPanel>(TranscriptReviewController&)>;

  struct ActivePresentation {
    TurnFinalResult result;
    ASRTranscriptReview review;
    std::shared_ptr<TranscriptReviewOfferAuthority> authority;
  };

  // `makePanel` runs on first need; the panel is then kept for the controller's life. The first offer gets
  // `firstPresentationGeneration` (0 counts as 1); tests start near the wrap.
  TranscriptReviewController(ScreenProvider targetScreenProvider, bool ordersFront, PanelFactory makePanel,
                             std::uint64_t firstPresentationGeneration = 1);
  TranscriptReviewController(const TranscriptReviewController&) = delete;
  TranscriptReviewController& operator=(const TranscriptReviewController&) = delete;
  ~TranscriptReviewController();

  // Set once by the coordinator.
  void setOnAction(ActionHandler handler) { onAction_ = std::move(handler); }
  void setOnVisible(std::function<void()> handler) { onVisible_ = std::move(handler); }

  // True when a new offer was made and shown; false, with nothing changed, when the risk gate does not hold the
  // result for review with a transcript review, or no offer can be made from it.
  bool present(const TurnFinalResult& result);
  [[nodiscard]] bool isPresenting(const VoiceTurnResultIdentity& identity) const;
  // The user's click on the candidate of `source` (also the synthetic QA driver's): true only when the coordinator
  // answered accepted.
  bool selectPresentedCandidate(AgentLoopTranscriptSource source);
  // Ends the presentation without reporting anything; idempotent.
  void retireSilently();

  // The panel's three buttons.
  void selectStreamingPressed() { (void)selectPresentedCandidate(AgentLoopTranscriptSource::streaming); }
  void selectChallengerPressed() { (void)selectPresentedCandidate(AgentLoopTranscriptSource::challenger); }
  void dismissPressed() { performDismiss(); }

  [[nodiscard]] const std::optional<ActivePresentation>& active() const noexcept { return active_; }
  [[nodiscard]] std::uint64_t nextPresentationGeneration() const noexcept { return nextPresentationGeneration_; }
  // The panel, once it was needed.
  [[nodiscard]] TranscriptReviewPanel* panel() const noexcept { return panel_.get(); }

  // Top-left corner of the panel on `area`: centred horizontally, 18 pixels below the area's top.
  [[nodiscard]] static std::pair<int, int> panelOrigin(const TranscriptReviewScreenArea& area);

 private:
  TranscriptReviewPanel& ensurePanel();
  void rebuildContent();
  void performDismiss();

  ScreenProvider targetScreenProvider_;
  bool ordersFront_;
  PanelFactory makePanel_;
  ActionHandler onAction_;
  std::function<void()> onVisible_;
  std::unique_ptr<TranscriptReviewPanel> panel_;
  std::optional<ActivePresentation> active_;
  std::uint64_t nextPresentationGeneration_ = 1;
  [[no_unique_address]] SequenceChecker sequence_;
};

}  // namespace roridud
