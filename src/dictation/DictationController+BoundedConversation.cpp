/*
 * Carries a bounded conversation's turn over the dictation stream. Beginning registers the turn,
 * clears what the last utterance left behind, opens the stream if it has no task and sends the
 * start message; committing wraps the caller's audio as the pending dictation and sends it down
 * the same commit path a key gesture uses. Ending the capture clears the mode and two timers and
 * leaves the engine alone. Begin comes before commit, which reuses the app name and start flag set
 * there.
 */
#include "dictation/DictationController.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"

namespace roridud {

void DictationController::beginBoundedConversationTurn(const TurnReference& turn, PrivacyEffectPermit permit) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  deps_.turnLedger.startTurn(turn);
  activeSessionTurn_ = turn;
  activeVoiceTurnPrivacyPermit_ = permit;
  activeVoiceTurnWriteAuthority_.reset();
  captureMode_ = VoiceCaptureMode::dictation;
  utterance_.clear();
  forwarding_ = false;
  wsStartSent_ = false;
  appNameAtStart_ = "Roridud";
  targetAtStart_.reset();
  screenTargetAtStart_.reset();
  if (deps_.warmUpGateway) deps_.warmUpGateway();
  if (GatewayStream* s = stream(); s != nullptr && !s->hasTask()) (void)s->openConnection();
  dictateDebouncePassed_ = true;
  sendDictateStart();
  armCaptureLimit();
}

void DictationController::endBoundedConversationCapture() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  captureMode_ = VoiceCaptureMode::none;
  captureLimitTimer_.stop();
  dictateStartTimer_.stop();
}

void DictationController::commitBoundedConversationAudio(Bytes pcm16, ByteView unforwardedPCM16,
                                                         const TurnReference& turn,
                                                         std::uint64_t committedAtNanoseconds) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  forwarding_ = false;
  // An empty tail counts as flushed; a failed send makes commitPendingDictation choose the HTTP
  // upload.
  const bool flushed = unforwardedPCM16.empty() || sendCapturedAudio(unforwardedPCM16);
  PendingDictation pending;
  pending.audio = PendingAudio(std::move(pcm16));
  pending.appName = appNameAtStart_;
  pending.turn = turn;
  pending.committedAtNanoseconds = committedAtNanoseconds;
  pending.commitLane = VoiceTurnCommitLane::intent;
  pendingDictation = std::move(pending);
  utterance_.clear();
  const auto ledger = deps_.turnLedger.current();
  if (!ledger) return httpFallbackDictation();
  commitPendingDictation(*ledger, flushed);
}

}  // namespace roridud
