#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Timer.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/InsertedTextBounds.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "durability/PendingDictation.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnWriteMutationSource.hpp"
#include "localgrammar/SpokenCorrectionGrammar.hpp"

namespace roridud {

// One (cue, preferred value) pair a miner found, with the clause it came from.
struct MinedCorrectionPair {
  std::string cue;
  std::string preferredValue;
  std::string clause;
};

// What span read-back and self-correction mining need of correction learning: its miners and its two
// registrations. Correction learning is not part of this program yet; without it both only decline.
// Threading: main executor.
class SpanReadbackCorrectionLearning : public CorrectionIntegrationController {
 public:
  // At most `limit` self-corrections ("A, make that B") that the polished text kept.
  [[nodiscard]] virtual std::vector<MinedCorrectionPair> selfCorrectionPairs(std::string_view raw,
                                                                             std::string_view polished,
                                                                             std::size_t limit) = 0;
  // The span that now stands where `injected` was inserted, found in the field's current value; `bounds` are
  // where the delivery proved it began and ended.
  [[nodiscard]] virtual std::optional<std::string> editedSpan(std::string_view injected, std::string_view currentValue,
                                                              const std::optional<InsertedTextBounds>& bounds) = 0;
  // `ends`: whether words of the user's own may stand beside `edited`.
  [[nodiscard]] virtual std::vector<MinedCorrectionPair> editPairs(std::string_view original, std::string_view edited,
                                                                   std::optional<std::string_view> anchorRaw,
                                                                   std::size_t maximumPairs, EditedTextEnds ends) = 0;
  virtual CorrectionLearningOutcome recordAnchoredEdit(const AnchoredEditCorrectionRequest& request) = 0;
};

// The focused field of a delivery's target read back: where its selection is now and its whole value. Nothing
// when the frontmost application or the focused element is no longer the target.
struct SpanReadbackObservation {
  TextInsertionAnchorDescriptor descriptor;
  std::string currentValue;
};

// Learning from dictated text after it was written into another application: the self-corrections spoken in the
// utterance, right after delivery, and the user's later edits of the inserted span, read back once 30 seconds
// after delivery (unless a capture runs then) and at the next fn presses, until a read-back mined edit pairs or
// six read-backs found nothing to mine. It never changes the target, never speaks, and logs counts only.
// Threading: main executor; the timer runs there too.
class SpanReadbackLearning {
 public:
  static constexpr std::chrono::seconds kReadbackDelay{30};
  static constexpr int kMaximumCountedReadbacks = 6;
  static constexpr std::size_t kMaximumSelfCorrectionPairs = 2;
  static constexpr std::size_t kMaximumEditPairs = 3;

  struct Dependencies {
    Clock& clock;
    Executor& main;
    // Null while the runtime environment has no correction learning.
    std::function<SpanReadbackCorrectionLearning*()> learning;
    // Null while the runtime environment has no insertion ledger.
    std::function<AnchoredInsertionLedger*()> insertionLedger;
    const RecentDeliveryLog& recentDeliveries;
    std::function<std::optional<SpanReadbackObservation>(const TargetFingerprint&)> readback;
    std::function<bool()> syntheticQALoaded;
    // Nothing is being captured.
    std::function<bool()> captureIdle;
    std::function<void(const std::string&)> noteSessionCorrectionHotword;
    std::function<void()> updatePersonalizationMenu;
    std::function<void(std::string_view)> log;
  };

  explicit SpanReadbackLearning(Dependencies dependencies)
      : d_(std::move(dependencies)), timer_(d_.clock, d_.main) {}

  void mineInUtteranceSelfCorrections(const TurnFinalResult& result, const PendingDictation& pending,
                                      VoiceTurnWriteMutationSource mutationSource);
  // Replaces the pending read-back timer with one for this result.
  void scheduleSpanReadback(const std::string& resultID, VoiceTurnWriteMutationSource mutationSource);
  // `trigger` is "t30" (the timer) or "fn" (the next fn press).
  void runSpanReadback(const std::string& resultID, std::string_view trigger);

  [[nodiscard]] bool readbackScheduled() const { return timer_.isRunning(); }
  // How many results the learner keeps a count or a verdict for: only those the recent deliveries still hold.
  [[nodiscard]] std::size_t rememberedResults() const { return processed_.size() + attempts_.size(); }

 private:
  // Drops what is kept for results the recent deliveries no longer hold, which are never read back again: a
  // day of dictation must not leave a count behind for every one of them.
  void forgetResultsNoLongerDelivered();

  Dependencies d_;
  std::set<std::string> processed_;
  std::map<std::string, int> attempts_;
  Timer timer_;
};

}  // namespace roridud
