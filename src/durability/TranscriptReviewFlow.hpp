#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "durability/PendingSyntheticTranscriptReviewSelection.hpp"
#include "durability/PendingTranscriptReview.hpp"
#include "durability/TranscriptReviewAction.hpp"
#include "durability/TranscriptReviewPresenting.hpp"

namespace roridud {

class Clock;
class Executor;
class TranscriptReviewController;
class TranscriptReviewFlowHost;

// The coordinator side of the two-candidate transcript review. A final result that the risk gate holds for review
// and that carries two readings is kept as the one pending review while the panel shows it; nothing is inserted,
// spoken or executed. A valid choice becomes a new authoritative result and re-enters the unified voice turn;
// a dismissal, a stale or invalid choice, a new fn press or a privacy boundary cancels the review and aborts its
// turn. Choosing a reading selects text only: it approves nothing.
//
// Threading: main executor only, as are the controller's callbacks; the visibility timer runs there too. The
// privacy fence is the only shared object and is read through its own lock.
class TranscriptReviewFlow final : public TranscriptReviewPresenting {
 public:
  static constexpr std::chrono::seconds kSyntheticVisibilityBound{3};

  // Status lines.
  static constexpr std::string_view kChooseDetail = "听到了两个不同含义；请选择准确文字，选择不会批准任何操作";
  static constexpr std::string_view kDismissedDetail = "已取消本轮转写；未执行或写入";
  static constexpr std::string_view kRejectedDetail = "转写选择已失效；未执行或写入";
  static constexpr std::string_view kMismatchDetail = "转写选择不匹配；未执行或写入";
  static constexpr std::string_view kNewFnPressDetail = "新一轮 {key} 已撤销上一轮转写选择";
  static constexpr std::string_view kPrivacyBoundaryDetail = "隐私边界已撤销转写选择";

  // Wires the controller's action and visibility callbacks to this flow through weak references; an action that
  // arrives after the flow is gone is answered rejected. `host`, `controller`, `clock` and `main` must outlive it.
  TranscriptReviewFlow(TranscriptReviewFlowHost& host, TranscriptReviewController& controller, Clock& clock,
                       Executor& main);
  TranscriptReviewFlow(const TranscriptReviewFlow&) = delete;
  TranscriptReviewFlow& operator=(const TranscriptReviewFlow&) = delete;
  ~TranscriptReviewFlow() override;

  // True when the review is handled here (panel shown, or the QA run was failed); false when nothing was shown
  // and the caller must fall back to the result slip.
  bool presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) override;
  TranscriptReviewActionReceipt handleTranscriptReviewAction(const TranscriptReviewAction& action);
  // The snake_case reason a selection is refused, computed while the review is still pending.
  [[nodiscard]] std::string transcriptReviewSelectionRejectionCode(const TranscriptReviewChoiceRequest& request) const;
  // Why the explicit choice of `candidate` yields no result.
  [[nodiscard]] static std::string explicitTranscriptChoiceRejectionCode(const TurnFinalResult& result,
                                                                         const ASRTranscriptReviewCandidate& candidate);
  // Drops the pending review, the synthetic selection and the visibility timer and retires the panel; with
  // `settle`, a review that was pending has its turn aborted and `detail` shown.
  void cancelPendingTranscriptReview(bool settle, const std::string& detail);

  // The panel became visible (called from inside the controller's present()).
  void transcriptReviewPanelDidBecomeVisible();
  // In a synthetic QA run, makes the campaign's choice through the visible panel.
  void consumePendingSyntheticTranscriptReviewSelection();

  [[nodiscard]] const std::optional<PendingTranscriptReview>& pendingTranscriptReview() const noexcept {
    return pendingTranscriptReview_;
  }
  [[nodiscard]] const std::optional<PendingSyntheticTranscriptReviewSelection>&
  pendingSyntheticTranscriptReviewSelection() const noexcept {
    return pendingSyntheticTranscriptReviewSelection_;
  }
  [[nodiscard]] bool syntheticVisibilityTimerRunning() const { return visibilityTimer_.isRunning(); }

 private:
  [[nodiscard]] bool privacyCaptureBlocked() const;
  // Open at exactly the permit's epoch, read under the fence's lock.
  [[nodiscard]] bool fenceAcceptsEpochOf(PrivacyEffectPermit permit) const;
  TranscriptReviewActionReceipt handleDismiss(const VoiceTurnResultIdentity& identity);
  TranscriptReviewActionReceipt handleSelect(const TranscriptReviewChoiceRequest& request);
  TranscriptReviewActionReceipt rejectSelection(const TranscriptReviewChoiceRequest& request);

  TranscriptReviewFlowHost& host_;
  TranscriptReviewController& controller_;
  Executor& main_;
  std::optional<PendingTranscriptReview> pendingTranscriptReview_;
  std::optional<PendingSyntheticTranscriptReviewSelection> pendingSyntheticTranscriptReviewSelection_;
  Timer visibilityTimer_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<TranscriptReviewFlow> weakFactory_{this};
};

}  // namespace roridud
