/*
 * Supplies the turns, results and doubles that let review tests run without a coordinator, a
 * window or a real campaign. The builders produce a turn and a matching risky result, and the host
 * double starts in a state where that result is admissible. Tests then change the host's public
 * fields to break one condition at a time and read its vectors to see what was asked of it. The
 * ledger and the privacy fence are the production types, so their own rules apply; the campaign
 * and the panel just answer as set and record.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "durability/SyntheticQATranscriptReviewHooks.hpp"
#include "durability/TranscriptReviewFlowHost.hpp"
#include "durability/TranscriptReviewPanel.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnLedger.hpp"

namespace roridud::testing {

// The tag decides the id, so equal tags give the same turn id and the generation can be varied on
// its own. For example (7, 3) and (7, 4) are two generations of one turn.
inline TurnReference reviewTestTurn(std::uint8_t tag = 7, std::uint32_t generation = 3) {
  Uuid::ByteArray bytes{};
  bytes[0] = tag;
  bytes[15] = 0x42;
  return TurnReference{Uuid(bytes), generation, TurnMode::dictate};
}

inline ASRTranscriptReviewCandidate reviewTestCandidate(AgentLoopTranscriptSource source, std::string text,
                                                        std::optional<double> confidence) {
  // The factory's result is dereferenced unchecked, so callers must pass a source, text and
  // confidence that it accepts.
  return *ASRTranscriptReviewCandidate::make(source, text, confidence);
}

// A final result the risk gate holds for review, with a live and a whole-recording reading.
inline TurnFinalResult reviewTestResult(const TurnReference& turn, std::string live = "transfer 50 to Ann",
                                        std::string wholeRecording = "transfer 15 to Dan",
                                        std::string resultID = "result-1") {
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.resultID = std::move(resultID);
  // Raw and final text both start as the live reading. A test that chooses the other reading can
  // therefore tell that both fields were replaced.
  result.rawText = live;
  result.finalText = live;
  result.authoritative = true;
  result.complete = true;
  result.degraded = true;
  result.requiresConfirmation = true;
  result.reason = "dangerous_atom_conflict";
  // Exactly one conflict flag. A second one, or another recognition flag, would make an explicit
  // choice unresolvable.
  result.riskFlags = {"asr_protected_atom_conflict"};
  result.transcriptSource = AgentLoopTranscriptSource::streaming;
  result.transcriptConfidence = 0.6;
  // Tests rely on this order: index 0 is the streaming reading and index 1 the challenger reading.
  result.transcriptReview = ASRTranscriptReview{
      "dangerous_atom_conflict",
      {reviewTestCandidate(AgentLoopTranscriptSource::streaming, live, 0.6),
       reviewTestCandidate(AgentLoopTranscriptSource::challenger, wholeRecording, 0.7)}};
  return result;
}

// A campaign that answers as scripted and records what it was told.
class ScriptedReviewHooks final : public SyntheticQATranscriptReviewHooks {
 public:
  // By default the campaign picks the whole-recording reading and accepts it, so a test sets just
  // the deviation it is about. An empty value stands for a reference that matches no single
  // reading.
  std::optional<AgentLoopTranscriptSource> source = AgentLoopTranscriptSource::challenger;
  bool acceptsSelection = true;
  bool finalizing = false;
  std::vector<ASRTranscriptReviewCandidate> noted;

  std::optional<AgentLoopTranscriptSource> uniqueTranscriptReviewSource(const TurnFinalResult&) override {
    return source;
  }
  bool noteTranscriptReviewSelection(const TurnFinalResult&, const ASRTranscriptReviewCandidate& candidate) override {
    // Recorded before the answer is given, so a refused selection shows up in noted as well.
    noted.push_back(candidate);
    return acceptsSelection;
  }
  bool isFinalizing() const override { return finalizing; }
};

// The coordinator's side as the flow sees it: one dictation turn that is active, pending and accepted in the
// ledger with one result, an open fence and the permit of the voice turn, every part of it changeable.
class TranscriptReviewTestHost final : public TranscriptReviewFlowHost {
 public:
  explicit TranscriptReviewTestHost(const TurnReference& turn = reviewTestTurn(),
                                    const std::string& acceptedResultID = "result-1")
      : ledger(std::nullopt), active(turn), dictation(turn), permit(fence.currentPermit()) {
    // The turn has to be started before a result can be accepted for it. The accepted result needs
    // only its identity and the two completion flags; its id must equal that of the result under
    // test, which is "result-1" by default in both places.
    ledger.startTurn(turn);
    TurnFinalResult accepted;
    accepted.turnID = turn.id;
    accepted.generation = turn.generation;
    accepted.resultID = acceptedResultID;
    accepted.authoritative = true;
    accepted.complete = true;
    (void)ledger.accept(accepted);
  }

  TurnLedger ledger;
  // Mutable because the const accessor hands out a reference through which the fence can be
  // changed. It is also declared before permit, whose initializer asks it for the current permit.
  mutable PrivacyEffectFence fence;
  // Kept apart from dictation, although both start as the same turn, so that a test can make the
  // session and the pending dictation disagree.
  std::optional<TurnReference> active;
  std::optional<TurnReference> dictation;
  std::optional<PrivacyEffectPermit> permit;
  bool secureKeyboardInput = false;
  bool sleepBlocked = false;
  bool screenLockBlocked = false;
  bool secureInputBlocked = false;
  ScriptedReviewHooks* campaign = nullptr;
  // Runs after acceptsPrivacyEffect has answered: a boundary that lands between two reads of the fence.
  std::function<void()> afterPrivacyCheck;

  // Each vector keeps its own calls in order, but nothing records the order between different
  // kinds of call.
  std::vector<TurnReference> settled;
  std::vector<std::string> idleDetails;
  std::vector<std::optional<TurnReference>> cancelledPreparations;
  std::vector<TurnFinalResult> started;
  std::vector<std::string> qaFailures;

  std::optional<TurnReference> activeSessionTurn() const override { return active; }
  std::optional<TurnReference> pendingDictationTurn() const override { return dictation; }
  const TurnLedger& turnLedger() const override { return ledger; }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return permit; }
  PrivacyEffectFence& privacyEffectFence() const override { return fence; }
  bool secureKeyboardInputEnabled() const override { return secureKeyboardInput; }
  bool systemSleepCaptureBlocked() const override { return sleepBlocked; }
  bool screenLockCaptureBlocked() const override { return screenLockBlocked; }
  bool secureInputCaptureBlocked() const override { return secureInputBlocked; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit candidate, const std::optional<TurnReference>& turn) const override {
    // The permit must match the fence and no capture block may be set. An absent turn skips the
    // turn comparison; one that is given must equal the active turn.
    const bool accepted = fence.acceptedEpoch(candidate).has_value() && !sleepBlocked && !screenLockBlocked &&
                          !secureInputBlocked && !secureKeyboardInput && (!turn || turn == active);
    // The answer is already fixed, so whatever the hook changes is first seen by the caller's next
    // read.
    if (afterPrivacyCheck) afterPrivacyCheck();
    return accepted;
  }
  void settleSessionTurnAborted(const TurnReference& expected) override {
    // Ignored unless the expected turn is still active. The active turn is not cleared afterwards,
    // so settling twice would leave two entries and a count of one proves a single abort.
    if (active && *active == expected) settled.push_back(expected);
  }
  void setIdle(const std::string& detail) override { idleDetails.push_back(detail); }
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) override {
    cancelledPreparations.push_back(expected);
  }
  void startUnifiedVoiceTurn(const TurnFinalResult& result) override { started.push_back(result); }
  // Null means that no QA run is in progress.
  SyntheticQATranscriptReviewHooks* syntheticQA() const override { return campaign; }
  void failSyntheticQA(std::string_view code) override { qaFailures.emplace_back(code); }
};

// The window as a record of what the controller asked of it.
class RecordingTranscriptReviewPanel final : public TranscriptReviewPanel {
 public:
  // Lives outside the panel because the controller owns the panel and may destroy it, while tests
  // still need the record.
  struct Log {
    std::vector<std::pair<std::string, std::string>> shown;  // live text, whole-recording text
    std::vector<std::pair<int, int>> moves;
    int fronts = 0;
    int emptied = 0;
    bool visible = false;
    bool staysHidden = false;  // a window system that refuses to show it
  };
  explicit RecordingTranscriptReviewPanel(Log& log) : log_(log) {}

  void showCandidates(const ASRTranscriptReviewCandidate& live,
                      const ASRTranscriptReviewCandidate& wholeRecording) override {
    log_.shown.emplace_back(live.text, wholeRecording.text);
  }
  void moveTo(int x, int y) override { log_.moves.emplace_back(x, y); }
  void orderFrontWithoutActivating() override {
    ++log_.fronts;
    // With staysHidden set the request is counted in fronts but the window never reports itself
    // visible, which is how a test reaches the visibility timeout.
    log_.visible = !log_.staysHidden;
  }
  bool isVisible() const override { return log_.visible; }
  void orderOutAndEmpty() override {
    ++log_.emptied;
    log_.visible = false;
  }

 private:
  // A reference, so the log has to outlive the panel.
  Log& log_;
};

}  // namespace roridud::testing
