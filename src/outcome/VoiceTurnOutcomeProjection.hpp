#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/Executor.hpp"
#include "base/async/WeakPtr.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/PromptDraft.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "unifiedturn/SyntheticQAProjections.hpp"
#include "unifiedturn/UnifiedVoiceTurnOutcomeProjecting.hpp"

namespace roridud {

class SealedWriteArtifactProjection;

// The sealed answer of a voice turn: admitted, planned, spoken or shown, kept and settled by its owner.
// Threading: main executor.
class UnifiedResponseProjecting {
 public:
  virtual ~UnifiedResponseProjecting() = default;
  virtual void projectUnifiedResponse(const VoiceTurnResponse& response, const TurnFinalResult& sourceResult,
                                      const TurnReference& expected, PrivacyEffectPermit permit) = 0;
};

// A voice turn's request to start or end a bounded conversation or recording; its owner settles the turn.
// Threading: main executor.
class UnifiedSessionTransitionProjecting {
 public:
  virtual ~UnifiedSessionTransitionProjecting() = default;
  virtual void projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                               const TurnFinalResult& sourceResult, const TurnReference& expected,
                                               PrivacyEffectPermit permit) = 0;
};

// The one entry of a finished voice turn: it proves that the turn and the privacy permit the outcome was made
// under still hold, then puts the outcome on exactly one surface (a sealed write, the sealed answer, a session
// transition, or the result slip with a sentence that says why); a cancelled turn is closed here. A stale outcome
// reaches no surface; when it is refused while its own turn is still the active session turn, that turn is
// settled aborted, since nothing else would ever settle it and every later dictation would be refused.
// Threading: main executor only; the fence is read under its own lock, twice, and never held across a call.
class VoiceTurnOutcomeProjection final : public UnifiedVoiceTurnOutcomeProjecting {
 public:
  struct Dependencies {
    OutcomeProjectionHost& host;
    std::shared_ptr<PrivacyEffectFence> fence;
    TurnOutcomeProjecting& resultSlip;
    SealedWriteArtifactProjection& writes;
    Executor& main;
    std::function<void(std::string_view)> log;  // Log::write when empty
  };

  explicit VoiceTurnOutcomeProjection(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // Absent: answers and session transitions are shown on the result slip.
  void setResponseProjection(UnifiedResponseProjecting* responses) { responses_ = responses; }
  void setSessionTransitionProjection(UnifiedSessionTransitionProjecting* transitions) { transitions_ = transitions; }
  // Withdraws what a host control whose effect became uncertain may still do (its proposal, generation, turn and
  // permit); unset: nothing to withdraw.
  using HostControlContainment =
      std::function<void(const HostControlProposal&, std::uint64_t, const TurnReference&, PrivacyEffectPermit)>;
  void setHostControlContainment(HostControlContainment contain) { containHostControl_ = std::move(contain); }
  // The status sentence of a voice chosen by a spoken control (its raw profile identifier; chosen for the session,
  // or for the owner); unset, or nothing: the sentence that its rendering cannot be confirmed.
  using VoiceSelectionDetail = std::function<std::optional<std::string>(std::string_view profile, bool session)>;
  void setVoiceSelectionDetail(VoiceSelectionDetail detail) { voiceSelectionDetail_ = std::move(detail); }
  // Opens the visible review of a task proposal's draft (the session arbiter told first); unset: the task is kept
  // as text on the result slip and nothing is sent.
  using TaskReviewPresentation = std::function<void(const PromptDraft&)>;
  void setTaskReviewPresentation(TaskReviewPresentation present) { presentTaskReview_ = std::move(present); }
  // Puts a voice turn's memory review on the Memory Card (its owner settles the turn); unset: the words are kept
  // on the result slip and nothing is proposed.
  using MemoryReviewProjection =
      std::function<void(const VoiceTurnTerminalOutcome::MemoryReview&, const UnifiedVoiceTurnResult&)>;
  void setMemoryReviewProjection(MemoryReviewProjection project) { projectMemoryReview_ = std::move(project); }
  // The synthetic QA mode: every outcome ends render-only, on the campaign's projections or on the production
  // answer and write roads that stage its receipt, and an outcome off the campaign's road ends the campaign.
  // Null in every other mode.
  void setSyntheticQA(SyntheticQAProjections* qa) { syntheticQA_ = qa; }

  void projectUnifiedVoiceTurnOutcome(const UnifiedVoiceTurnResult& result) override;
  // A task review is this turn's to show: exactly one well-formed task proposal, of this turn, generation and
  // privacy epoch.
  [[nodiscard]] static bool taskReviewBelongsTo(const VoiceTurnTaskReview& review, const TurnReference& expected,
                                                std::uint64_t privacyEpoch);
  // Cancels the waiting answer projection, if any; one that has started runs to its end.
  void cancelResponseProjectionTask();

  [[nodiscard]] bool hasPendingResponseProjection() const { return responseTask_ != nullptr; }

 private:
  void log(std::string_view line) const;
  [[nodiscard]] std::optional<std::string_view> identityRefusal(const UnifiedVoiceTurnResult& result) const;
  void projectWrite(const VoiceTurnWriteArtifact& artifact, const UnifiedVoiceTurnResult& result);
  void projectResponse(const VoiceTurnResponse& response, const UnifiedVoiceTurnResult& result);
  void projectTaskReview(const VoiceTurnTaskReview& review, const UnifiedVoiceTurnResult& result);
  void projectCancelled(const TurnReference& expected);
  void projectSynthetic(const UnifiedVoiceTurnResult& result);
  void projectControlApplied(const HostControlReceipt& receipt, const UnifiedVoiceTurnResult& result);
  void slip(const std::string& text, const UnifiedVoiceTurnResult& result, const std::string& detail);

  Dependencies d_;
  UnifiedResponseProjecting* responses_ = nullptr;
  UnifiedSessionTransitionProjecting* transitions_ = nullptr;
  HostControlContainment containHostControl_;
  VoiceSelectionDetail voiceSelectionDetail_;
  TaskReviewPresentation presentTaskReview_;
  MemoryReviewProjection projectMemoryReview_;
  SyntheticQAProjections* syntheticQA_ = nullptr;
  // Set to true to cancel the one answer projection waiting on main.
  std::shared_ptr<bool> responseTask_;
  WeakPtrFactory<VoiceTurnOutcomeProjection> weakFactory_{this};
};

}  // namespace roridud
