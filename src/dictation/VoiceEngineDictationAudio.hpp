#pragma once

#include <functional>
#include <memory>

#include "dictation/DictationAudioEngine.hpp"

namespace roridud {

class DictationController;
class VoiceEngine;

// Dictation's microphone port over the one voice engine. Playback does not run through the engine yet: whether it
// is idle is asked of `playbackIdle` (idle when unset).
// Threading: main executor, like the engine's public operations; the engine posts its completions to main.
class VoiceEngineDictationAudio final : public DictationAudioEngine {
 public:
  explicit VoiceEngineDictationAudio(std::shared_ptr<VoiceEngine> engine, std::function<bool()> playbackIdle = {});

  void startCaptureAsync(std::function<void(CaptureStartResult)> completion) override;
  CaptureStopReceipt stopCapture() override;
  void stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner,
                        std::function<void(CaptureStopReceipt)> completion) override;
  bool cancelCapturePreparation() override;
  std::optional<CaptureGenerationReceipt> adoptCaptureSessionForNewTurn(
      std::function<bool(CaptureGenerationReceipt)> beforeCheckpointFlush) override;
  [[nodiscard]] std::optional<CaptureGenerationReceipt> currentCaptureReceipt() const override;
  [[nodiscard]] bool playbackIdle() const override;

  // The engine's route-change, capture-death and capture-limit callbacks reach `controller` (held weakly; the
  // engine calls them on main).
  void bindCaptureEvents(DictationController& controller);

 private:
  std::shared_ptr<VoiceEngine> engine_;
  std::function<bool()> playbackIdle_;
};

}  // namespace roridud
