#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/CaptureAudioBuffer.hpp"
#include "base/Bytes.hpp"
#include "base/JsonFwd.hpp"
#include "durability/PendingDictation.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// What the status line shows.
enum class DictationStatusState { idle, recording, processing, error };

// The services of the dictation controller that the durable side of long dictation uses: its capture, its
// streaming turn, its pending utterance, the turn ledger, the session turn and the status line. The dictation
// controller implements it; tests use a recording double.
// Threading: every member is called on the main executor.
class DictationSessionHost {
 public:
  virtual ~DictationSessionHost() = default;

  // --- Capture ---
  [[nodiscard]] virtual bool capturingDictation() const = 0;  // the capture mode is dictation
  [[nodiscard]] virtual bool captureRunning() const = 0;      // any capture mode but none
  // Moves the closed segment out of the capture buffer and re-authorizes ingress for the next generation
  // without touching the microphone; none when that cannot be done safely.
  virtual std::optional<CapturedAudioSnapshot> adoptCaptureCheckpointAndRotateBuffer() = 0;
  // A new 300-second window.
  virtual void armCaptureLimit() = 0;
  // Resets the fn gesture to idle, drops the gesture's and the capture's privacy permits, revokes PCM ingress
  // and stops the microphone.
  virtual void stopCaptureForFailure() = 0;
  // The rest of the capture buffer.
  virtual std::optional<CapturedAudioSnapshot> finishCapturedAudio() = 0;
  // Capture mode none, the capture-limit and final-wait timers stopped, forwarding and the start flag cleared.
  virtual void endCapture() = 0;
  [[nodiscard]] virtual bool fnGestureLatched() const = 0;
  // A latched recording was stopped without the user's tap: the press the user still means to end it with only
  // acknowledges the stop (within a window), and does not start another recording unseen.
  virtual void acknowledgeNextPressAfterStop() = 0;
  // The capture ended (endCapture) with its audio committed by the program, not by the user's gesture: the
  // session turn awaits its transcript as after a release.
  virtual void awaitTranscriptAfterStop() = 0;
  [[nodiscard]] virtual std::string appNameAtStart() const = 0;

  // --- Streaming turn ---
  [[nodiscard]] virtual bool wsStartSent() const = 0;
  virtual void setForwarding(bool forwarding) = 0;
  virtual void resetStreamFlags() = 0;  // start not sent, not forwarding
  virtual void clearUtterance() = 0;
  [[nodiscard]] virtual bool hasStream() const = 0;
  [[nodiscard]] virtual bool streamConnected() const = 0;
  virtual void openStreamIfIdle() = 0;  // opens a connection when the stream has no socket
  virtual void sendStreamJSON(const json::Value& message) = 0;
  virtual bool sendCapturedAudio(ByteView pcm16) = 0;
  // Sends the current turn's start message and replays the audio buffered since the checkpoint.
  virtual void sendDictateStart() = 0;
  // The whole-utterance upload of the pending dictation.
  virtual void httpFallbackDictation() = 0;
  // The final-wait timer: a new one replaces the old; when it fires it logs `logLine` and runs the fallback.
  virtual void scheduleDictateFallback(std::chrono::nanoseconds after, std::string logLine) = 0;
  virtual void cancelDictateFallback() = 0;
  virtual std::optional<PendingDictation>& pendingDictation() = 0;
  [[nodiscard]] virtual std::optional<std::string> transcriptionDictionary() const = 0;
  virtual void markFinal(const Uuid& turnID, std::uint32_t generation) = 0;

  // --- Turn and session ---
  virtual TurnLedger& turnLedger() = 0;
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  virtual void setActiveSessionTurn(const TurnReference& turn) = 0;
  // The dictation's write authority (for the target focused when it started) now names `turn`, which delivers
  // its whole text; nothing when the dictation has none.
  virtual void carryWriteAuthorityTo(const TurnReference& turn) = 0;
  // Settles `expected` aborted and notifies the session arbiter; ignored with a log line unless it is the
  // active, unsettled session turn.
  virtual void settleSessionTurnAborted(const TurnReference& expected) = 0;
  // Settles the active session turn failed (a fresh reference when none is active).
  virtual void abortFailedSessionEffect(TurnMode mode) = 0;
  // The session arbiter's "turn aborted" event.
  virtual void dispatchTurnAborted() = 0;
  // The arbiter's turn face awaits a dictation result.
  [[nodiscard]] virtual bool sessionAwaitingDictation() const = 0;

  // --- Status line ---
  virtual void setState(DictationStatusState state, const std::string& detail) = 0;
  // Moves on every status change.
  [[nodiscard]] virtual std::uint64_t stateGeneration() const = 0;
};

}  // namespace roridud
