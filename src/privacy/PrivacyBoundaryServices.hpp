#pragma once

#include <cstdint>
#include <string>

namespace roridud {

class ResponsePrivacyEpoch;

// What a privacy boundary stops and resumes outside fn-key dictation: reviews, responses, context retrieval,
// speech, the delegated agent voice, screen context and menus. Every method is the implementer's to answer: a
// feature not built yet is answered "none active" by a named absent object of the composition, never by a default
// here, so that a feature that exists cannot be left out of the boundary unnoticed.
// Threading: every method is called on the main executor; the features take their own locks inside.
class PrivacyBoundaryServices {
 public:
  enum class ScreenContextState { off, paused, active };

  PrivacyBoundaryServices() = default;
  PrivacyBoundaryServices(const PrivacyBoundaryServices&) = delete;
  PrivacyBoundaryServices& operator=(const PrivacyBoundaryServices&) = delete;
  virtual ~PrivacyBoundaryServices() = default;

  virtual void cancelActiveMemoryReviewForBoundary() = 0;
  virtual void reevaluateMemoryReviewSurfaceAfterInteraction() = 0;
  // Cancels and settles a pending transcript review.
  virtual void cancelPendingTranscriptReview(const std::string& detail) = 0;
  virtual void revokeAllResponseDeliveries() = 0;
  virtual void clearPendingSealedWriteInsertion() = 0;
  // Rotates the last-response buffer, under its lock, to `epoch`, dropping what it stores; throws when the
  // rotation could not be persisted. Does nothing without a buffer.
  virtual void rotateLastResponseBuffer(const ResponsePrivacyEpoch& epoch) = 0;
  virtual void updateRecentResultMenu() = 0;
  // Suspends new context retrievals and revokes the running ones; resuming clears the suspension.
  virtual void revokeActiveContextRetrievals() = 0;
  virtual void resumeContextRetrievals() = 0;
  virtual void clearLastContextEvidenceSnapshot() = 0;
  virtual void cancelPendingUnifiedVoiceTurn() = 0;
  // Revokes all pending agent prompt work and dismisses its visible preview.
  virtual void revokePendingPromptWork() = 0;

  // Speech output.
  virtual void cancelAllSpeech() = 0;
  virtual void suspendSpeechForCapture(std::uint64_t uptimeNanoseconds) = 0;
  // When speech output is suspended for capture: lifts that and starts the next announcement.
  virtual void resumeSpeechAfterCapture() = 0;
  // The delegated agent voice monitor: when started, clears its suspension and polls once; otherwise activates
  // it when this process owns the voice.
  virtual void resumeAgentVoiceMonitor() = 0;
  // Plays a system sound by name unless the response mode is fully silent.
  virtual void playInterruptionAlarm(const std::string& soundName) = 0;

  // Screen context.
  [[nodiscard]] virtual ScreenContextState screenContextState() const = 0;
  // Closes (or opens) the repository's retrieval gate under its lock, moving its epoch when it changes.
  virtual void closeScreenContextRetrievalGate() = 0;
  virtual void openScreenContextRetrievalGate() = 0;
  virtual void pauseScreenContext() = 0;
  virtual void resumeScreenContext() = 0;
  virtual void revokeVisibleScreenCapsule(const std::string& reason) = 0;
  // Cancels the pending prompt screen capture and forgets its turn, slot and the last screen receipt.
  virtual void cancelPendingPromptScreenCapture() = 0;
  // Throws when the repository could not be cleared.
  virtual void clearScreenContextRepository() = 0;
  // Clears the repository before retrieval may open again; false (with `failureDetail` shown as an error) when
  // that failed.
  virtual bool prepareScreenContextRetrievalForEnable(const std::string& failureDetail) = 0;
  virtual void updateScreenContextMenu() = 0;
  [[nodiscard]] virtual bool syntheticQAActive() const = 0;
};

}  // namespace roridud
