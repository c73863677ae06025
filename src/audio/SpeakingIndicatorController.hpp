#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/SpeakingIndicatorMode.hpp"
#include "audio/SpeakingIndicatorPanel.hpp"
#include "audio/SpeakingWaveFrameState.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"

namespace roridud {

class Clock;
class Executor;

// Shows the speaking indicator while the microphone records (a wave that follows the voice) and while the speech
// is processed (a thinking animation), and hides it otherwise. Requests may come from any thread; only the most
// recent one takes effect, whatever order their jobs run in. The voice level arrives from the audio delivery
// thread and is smoothed 30 times a second (fast attack, slow release) while the panel is presented.
//
// Threading: show/showProcessing/hide and submitLevel from any thread; everything else, the panel and the frame
// timer on the main executor. `presentationMutex_` guards only the generation, `levelMutex_` only the pending
// level; neither is held while the other is taken.
class SpeakingIndicatorController {
 public:
  struct Phase {
    enum class Kind { capturing, processing, hidden };
    Kind kind = Kind::hidden;
    SpeakingIndicatorMode mode = SpeakingIndicatorMode::dictation;  // not meaningful when hidden

    static Phase capturing(SpeakingIndicatorMode mode) { return {Kind::capturing, mode}; }
    static Phase processing(SpeakingIndicatorMode mode) { return {Kind::processing, mode}; }
    static Phase hidden() { return {}; }
    friend bool operator==(const Phase& a, const Phase& b) {
      return a.kind == b.kind && (a.kind == Kind::hidden || a.mode == b.mode);
    }
  };
  using PanelFactory = std::function<std::unique_ptr<SpeakingIndicatorPanel>()>;

  static constexpr std::chrono::milliseconds kFadeOut{200};
  static constexpr std::chrono::milliseconds kFadeIn{100};
  static constexpr double kFrameSeconds = 1.0 / 30.0;

  // `makePanel` runs on first presentation; the panel is kept for the controller's life.
  SpeakingIndicatorController(Clock& clock, Executor& main, PanelFactory makePanel);
  SpeakingIndicatorController(const SpeakingIndicatorController&) = delete;
  SpeakingIndicatorController& operator=(const SpeakingIndicatorController&) = delete;
  ~SpeakingIndicatorController();

  void show(SpeakingIndicatorMode mode);
  void showProcessing();
  void hide();
  // Main sequence only: removes the panel at once and cancels every request still waiting.
  void hideImmediately();
  // From the audio delivery thread: a lock, a comparison and a store.
  void submitLevel(float level);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] float envelopeLevel() const { return envelopeLevel_; }
  [[nodiscard]] float displayLevel() const { return displayLevel_; }
  [[nodiscard]] bool animating() const { return animationTimer_.isRunning(); }
  [[nodiscard]] static SpeakingWaveStyle styleFor(Phase phase);

 private:
  std::uint64_t nextPresentationGeneration();
  void post(std::uint64_t generation, void (*apply)(SpeakingIndicatorController&, SpeakingIndicatorMode),
            SpeakingIndicatorMode mode);
  [[nodiscard]] bool isCurrent(std::uint64_t generation);
  void transitionToCapturing(SpeakingIndicatorMode mode);
  void transitionToProcessing();
  void transitionToHidden();
  void presentPanel(const IndicatorPalette& palette);
  void tick();

  Executor& main_;
  PanelFactory makePanel_;
  std::mutex levelMutex_;
  float pendingLevel_ = 0;
  std::unique_ptr<SpeakingIndicatorPanel> panel_;
  Timer animationTimer_;
  Phase phase_;
  double wavePhase_ = 0;
  float envelopeLevel_ = 0;
  float displayLevel_ = 0;
  SpeakingIndicatorMode lastMode_ = SpeakingIndicatorMode::dictation;
  std::mutex presentationMutex_;
  std::uint64_t presentationGeneration_ = 0;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<SpeakingIndicatorController> weakFactory_{this};
};

}  // namespace roridud
