/*
 * Declares the adapter through which dictation durability reaches the live dictation without
 * depending on the controller's type. Its references and callbacks arrive together in one
 * structure at construction and stay fixed afterwards. Calls go in one direction, from the durable
 * side into the controller, stream and interface state, and results come back as return values,
 * except for the pending utterance and the turn ledger, which are handed out by reference.
 */
#pragma once

#include <functional>
#include <string_view>

#include "durability/DictationSessionHost.hpp"

namespace roridud {

class DictationController;
class GatewayStream;
class InterfaceState;
class TurnTimingRecorder;

// The long-dictation durability's view of the fn-key dictation: the dictation controller's capture, streaming
// turn, pending utterance and session turn, the gateway stream and the interface state.
// Threading: main executor only, like the controller.
class AppDictationSessionHost final : public DictationSessionHost {
 public:
  // The referenced objects are borrowed, not owned, and must outlive the host.
  struct Dependencies {
    DictationController& dictation;
    TurnLedger& turnLedger;
    InterfaceState& interfaceState;
    // Called at each use rather than once, so a stream that is replaced or removed is noticed. It
    // may return null but must itself be set, since it is called without a check.
    std::function<GatewayStream*()> stream;
    // Stamps the final of a committed turn.
    TurnTimingRecorder& turnTimings;
    // May be empty; it is tested before the fallback's line is written.
    std::function<void(std::string_view)> log;
  };

  explicit AppDictationSessionHost(Dependencies dependencies) : deps_(std::move(dependencies)) {}

  [[nodiscard]] bool capturingDictation() const override;
  [[nodiscard]] bool captureRunning() const override;
  std::optional<CapturedAudioSnapshot> adoptCaptureCheckpointAndRotateBuffer() override;
  void armCaptureLimit() override;
  void stopCaptureForFailure() override;
  std::optional<CapturedAudioSnapshot> finishCapturedAudio() override;
  void endCapture() override;
  [[nodiscard]] bool fnGestureLatched() const override;
  void acknowledgeNextPressAfterStop() override;
  void awaitTranscriptAfterStop() override;
  [[nodiscard]] std::string appNameAtStart() const override;

  [[nodiscard]] bool wsStartSent() const override;
  void setForwarding(bool forwarding) override;
  void resetStreamFlags() override;
  void clearUtterance() override;
  [[nodiscard]] bool hasStream() const override;
  [[nodiscard]] bool streamConnected() const override;
  void openStreamIfIdle() override;
  void sendStreamJSON(const json::Value& message) override;
  bool sendCapturedAudio(ByteView pcm16) override;
  void sendDictateStart() override;
  void httpFallbackDictation() override;
  void scheduleDictateFallback(std::chrono::nanoseconds after, std::string logLine) override;
  void cancelDictateFallback() override;
  // Refers to the controller's own optional, not a copy: assigning or resetting it changes what
  // the controller holds.
  std::optional<PendingDictation>& pendingDictation() override;
  [[nodiscard]] std::optional<std::string> transcriptionDictionary() const override;
  void markFinal(const Uuid& turnID, std::uint32_t generation) override;

  TurnLedger& turnLedger() override { return deps_.turnLedger; }
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  void setActiveSessionTurn(const TurnReference& turn) override;
  void carryWriteAuthorityTo(const TurnReference& turn) override;
  void settleSessionTurnAborted(const TurnReference& expected) override;
  void abortFailedSessionEffect(TurnMode mode) override;
  void dispatchTurnAborted() override;
  [[nodiscard]] bool sessionAwaitingDictation() const override;

  void setState(DictationStatusState state, const std::string& detail) override;
  [[nodiscard]] std::uint64_t stateGeneration() const override;

 private:
  Dependencies deps_;
};

}  // namespace roridud
