/*
 * Answers the long dictation's durable side by passing each question or command to the dictation
 * controller, the gateway stream, the turn timings or the interface state. It keeps no dictation
 * state of its own, so every answer reflects those objects at the moment of the call. The stream
 * is looked up afresh each time and may be absent, in which case stream calls do nothing or answer
 * false. A delayed HTTP fallback is armed on the controller's own timer and comes back through
 * this object.
 */
#include "app/AppDictationSessionHost.hpp"

#include "dictation/DictationController.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnTimingRecorder.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

AppState sessionHostAppState(DictationStatusState state) {
  switch (state) {
    case DictationStatusState::idle: return AppState::idle;
    case DictationStatusState::recording: return AppState::recording;
    case DictationStatusState::processing: return AppState::processing;
    case DictationStatusState::error: return AppState::error;
  }
  // Reached only by a value outside the four enumerators, which is shown as an error. With no
  // default case, a compiler that checks switches can still point out a newly added state.
  return AppState::error;
}

}  // namespace

// Narrower than captureRunning: a capture in a mode other than dictation answers false here and
// true there, while none answers false to both.
bool AppDictationSessionHost::capturingDictation() const {
  return deps_.dictation.captureMode() == VoiceCaptureMode::dictation;
}

bool AppDictationSessionHost::captureRunning() const { return deps_.dictation.captureMode() != VoiceCaptureMode::none; }

std::optional<CapturedAudioSnapshot> AppDictationSessionHost::adoptCaptureCheckpointAndRotateBuffer() {
  return deps_.dictation.adoptCaptureCheckpointAndRotateBuffer();
}

void AppDictationSessionHost::armCaptureLimit() { deps_.dictation.armCaptureLimit(); }

// Resets the fn gesture before stopping the capture, and hands back no audio; finishCapturedAudio
// is the call that returns a snapshot.
void AppDictationSessionHost::stopCaptureForFailure() {
  deps_.dictation.resetFnGesture();
  deps_.dictation.stopCaptureForBoundary();
}

std::optional<CapturedAudioSnapshot> AppDictationSessionHost::finishCapturedAudio() {
  return deps_.dictation.finishCapturedAudio();
}

void AppDictationSessionHost::endCapture() { deps_.dictation.endCapture(); }

bool AppDictationSessionHost::fnGestureLatched() const { return deps_.dictation.isLatchedCaptureActive(); }

void AppDictationSessionHost::acknowledgeNextPressAfterStop() { deps_.dictation.acknowledgeNextPressAfterStop(); }

void AppDictationSessionHost::awaitTranscriptAfterStop() { deps_.dictation.endRecordingAwaitingTranscript(); }

std::string AppDictationSessionHost::appNameAtStart() const { return deps_.dictation.appNameAtStart(); }

bool AppDictationSessionHost::wsStartSent() const { return deps_.dictation.wsStartSent(); }

void AppDictationSessionHost::setForwarding(bool forwarding) { deps_.dictation.setForwarding(forwarding); }

void AppDictationSessionHost::resetStreamFlags() { deps_.dictation.resetStreamFlags(); }

void AppDictationSessionHost::clearUtterance() { deps_.dictation.clearUtterance(); }

bool AppDictationSessionHost::hasStream() const { return deps_.stream() != nullptr; }

// False both without a stream and with one that is not connected; hasStream tells the two apart.
bool AppDictationSessionHost::streamConnected() const {
  const GatewayStream* stream = deps_.stream();
  return stream != nullptr && stream->isConnected();
}

void AppDictationSessionHost::openStreamIfIdle() {
  if (GatewayStream* stream = deps_.stream()) (void)stream->openConnection();
}

// Without a stream the message is dropped and the caller is not told, so a caller that depends on
// it asks hasStream first.
void AppDictationSessionHost::sendStreamJSON(const json::Value& message) {
  if (GatewayStream* stream = deps_.stream()) stream->sendJSON(message);
}

bool AppDictationSessionHost::sendCapturedAudio(ByteView pcm16) { return deps_.dictation.sendCapturedAudio(pcm16); }

void AppDictationSessionHost::sendDictateStart() { deps_.dictation.sendDictateStart(); }

void AppDictationSessionHost::httpFallbackDictation() { deps_.dictation.httpFallbackDictation(); }

// The callback holds this object by pointer while the timer belongs to the controller, so this
// object must live until the timer fires or cancelDictateFallback stops it. The log line is moved
// into the callback because it is needed only after this call has returned.
void AppDictationSessionHost::scheduleDictateFallback(std::chrono::nanoseconds after, std::string logLine) {
  deps_.dictation.dictateFallbackTimer.start(after, [this, logLine = std::move(logLine)] {
    if (deps_.log) deps_.log(logLine);
    httpFallbackDictation();
  });
}

void AppDictationSessionHost::cancelDictateFallback() { deps_.dictation.dictateFallbackTimer.stop(); }

std::optional<PendingDictation>& AppDictationSessionHost::pendingDictation() {
  return deps_.dictation.pendingDictation;
}

// An empty dictionary becomes no value, so the caller has one case to test for nothing to send.
std::optional<std::string> AppDictationSessionHost::transcriptionDictionary() const {
  std::string dictionary = deps_.dictation.transcriptionDictionary();
  if (dictionary.empty()) return std::nullopt;
  return dictionary;
}

void AppDictationSessionHost::markFinal(const Uuid& turnID, std::uint32_t generation) {
  deps_.turnTimings.markFinal(turnID, generation);
}

std::optional<TurnReference> AppDictationSessionHost::activeSessionTurn() const {
  return deps_.dictation.activeSessionTurn();
}

void AppDictationSessionHost::setActiveSessionTurn(const TurnReference& turn) {
  deps_.dictation.setActiveSessionTurn(turn);
}

void AppDictationSessionHost::carryWriteAuthorityTo(const TurnReference& turn) {
  deps_.dictation.carryVoiceTurnWriteAuthority(turn);
}

// Names the turn it expects to settle and drops the controller's answer, so the caller does not
// learn whether anything was settled. dispatchTurnAborted, by contrast, sends the session an event
// that carries no turn.
void AppDictationSessionHost::settleSessionTurnAborted(const TurnReference& expected) {
  (void)deps_.dictation.settleSessionTurn(expected, DictationController::Outcome::aborted, true, std::nullopt);
}

void AppDictationSessionHost::abortFailedSessionEffect(TurnMode mode) { deps_.dictation.abortFailedSessionEffect(mode); }

void AppDictationSessionHost::dispatchTurnAborted() {
  deps_.dictation.dispatchSession(SessionArbiter::Event::turnAborted());
}

bool AppDictationSessionHost::sessionAwaitingDictation() const {
  return deps_.dictation.sessionState().turn == SessionArbiter::TurnFace::awaitingDictation;
}

void AppDictationSessionHost::setState(DictationStatusState state, const std::string& detail) {
  deps_.interfaceState.set(sessionHostAppState(state), detail);
}

std::uint64_t AppDictationSessionHost::stateGeneration() const { return deps_.interfaceState.stateGeneration(); }

}  // namespace roridud
