#pragma once

#include <cstdint>
#include <string>

namespace roridud {

class ResponsePrivacyEpoch;

// What a privacy boundary stops and resumes outside fn-key dictation: reviews, responses, context retrieval,
// speech, the delegated agent voice, screen context and menus. Each feature's controller takes over its
// methods as it lands; until then the defaults answer "none active" and do nothing.
// Threading: every method is called on the main executor; the features take their own locks inside.
class PrivacyBoundaryServices {
 public:
  enum class ScreenContextState { off, paused, active };

  PrivacyBoundaryServices() = default;
  PrivacyBoundaryServices(const PrivacyBoundaryServices&) = delete;
  PrivacyBoundaryServices& operator=(const PrivacyBoundaryServices&) = delete;
  virtual ~PrivacyBoundaryServices() = default;

  virtual void cancelActiveMemoryReviewForBoundary() {}
  virtual void reevaluateMemoryReviewSurfaceAfterInteraction() {}
  // Cancels and settles a pending transcript review.
  virtual void cancelPendingTranscriptReview(const std::string& /*detail*/) {}
  virtual void revokeAllResponseDeliveries() {}
  virtual void clearPendingSealedWriteInsertion() {}
  // Rotates the last-response buffer, under its lock, to `epoch`, dropping what it stores; throws when the
  // rotation could not be persisted. Does nothing without a buffer.
  virtual void rotateLastResponseBuffer(const ResponsePrivacyEpoch& /*epoch*/) {}
  virtual void updateRecentResultMenu() {}
  // Suspends new context retrievals and revokes the running ones; resuming clears the suspension.
  virtual void revokeActiveContextRetrievals() {}
  virtual void resumeContextRetrievals() {}
  virtual void clearLastContextEvidenceSnapshot() {}
  [[nodiscard]] virtual bool hasPendingQuestionAnswerTurn() const { return false; }
  virtual void cancelPendingQuestionAnswer() {}
  virtual void cancelPendingUnifiedVoiceTurn() {}
  // Revokes all pending agent prompt work and dismisses its visible preview.
  virtual void revokePendingPromptWork() {}

  // Speech output.
  virtual void cancelAllSpeech() {}
  virtual void suspendSpeechForCapture(std::uint64_t /*uptimeNanoseconds*/) {}
  // When speech output is suspended for capture: lifts that and starts the next announcement.
  virtual void resumeSpeechAfterCapture() {}
  // The delegated agent voice monitor: when started, clears its suspension and polls once; otherwise activates
  // it when this process owns the voice.
  virtual void resumeAgentVoiceMonitor() {}
  // Plays a system sound by name unless the response mode is fully silent.
  virtual void playInterruptionAlarm(const std::string& /*soundName*/) {}

  // Screen context.
  [[nodiscard]] virtual ScreenContextState screenContextState() const { return ScreenContextState::off; }
  // Closes (or opens) the repository's retrieval gate under its lock, moving its epoch when it changes.
  virtual void closeScreenContextRetrievalGate() {}
  virtual void openScreenContextRetrievalGate() {}
  virtual void pauseScreenContext() {}
  virtual void resumeScreenContext() {}
  virtual void revokeVisibleScreenCapsule(const std::string& /*reason*/) {}
  // Cancels the pending prompt screen capture and forgets its turn, slot and the last screen receipt.
  virtual void cancelPendingPromptScreenCapture() {}
  // Throws when the repository could not be cleared.
  virtual void clearScreenContextRepository() {}
  // Clears the repository before retrieval may open again; false (with `failureDetail` shown as an error) when
  // that failed.
  virtual bool prepareScreenContextRetrievalForEnable(const std::string& /*failureDetail*/) { return true; }
  virtual void updateScreenContextMenu() {}
  [[nodiscard]] virtual bool syntheticQAActive() const { return false; }
};

}  // namespace roridud
