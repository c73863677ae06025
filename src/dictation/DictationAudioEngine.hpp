#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/CaptureGenerationReceipt.hpp"

namespace roridud {

// What dictation asks of the one audio engine: start and stop the microphone, the current capture owner, and
// whether playback is idle. The application binds it to the voice engine.
// Threading: called on the main executor. The start's completion runs on main before the first chunk of the new
// capture can be delivered; the stop's completion may run at once, inside the call.
class DictationAudioEngine {
 public:
  enum class CaptureStartFailure { backend, busy, restartRequired, timedOut, cancelled, admissionFence };

  struct CaptureStartResult {
    std::optional<CaptureStartFailure> failure;  // nothing: started
    std::string backendDetail;                   // the code of the step that failed, when the engine named one
    bool adoptedExistingCapture = false;

    static CaptureStartResult started(bool adoptedExistingCapture = false) {
      return {std::nullopt, {}, adoptedExistingCapture};
    }
    static CaptureStartResult failed(CaptureStartFailure failure, std::string detail = {}) {
      return {failure, std::move(detail), false};
    }
  };

  struct CaptureStopReceipt {
    enum class Readiness { complete, incompleteRecovery };
    Readiness readiness = Readiness::complete;
    CaptureGenerationReceipt retiredCaptureReceipt;
    std::optional<std::uint64_t> stoppedAndDrainedAtMonotonicNanoseconds;
  };

  // The input route changed under a running capture; `previousCaptureReceipt` is the capture that was current.
  struct CaptureRouteChange {
    bool interrupted = false;
    std::optional<CaptureGenerationReceipt> previousCaptureReceipt;
    CaptureGenerationReceipt currentCaptureReceipt;
  };

  virtual ~DictationAudioEngine() = default;

  virtual void startCaptureAsync(std::function<void(CaptureStartResult)> completion) = 0;
  // Synchronous: closes capture admission at once; the receipt may be ignored.
  virtual CaptureStopReceipt stopCapture() = 0;
  // Any owner when `expectedOwner` is nothing.
  virtual void stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner,
                                std::function<void(CaptureStopReceipt)> completion) = 0;
  // Abandons a start still being prepared; whether one was.
  virtual bool cancelCapturePreparation() = 0;
  // The running capture under a new owner receipt for a new turn; `beforeCheckpointFlush` sees the new receipt
  // first and may refuse. Nothing when nothing was adopted.
  virtual std::optional<CaptureGenerationReceipt> adoptCaptureSessionForNewTurn(
      std::function<bool(CaptureGenerationReceipt)> beforeCheckpointFlush) = 0;
  // Read under the engine's lock; nothing when no capture owner exists.
  [[nodiscard]] virtual std::optional<CaptureGenerationReceipt> currentCaptureReceipt() const = 0;
  [[nodiscard]] virtual bool playbackIdle() const = 0;
};

}  // namespace roridud
