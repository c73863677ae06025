/*
 * Turns requests from other threads into one phase on the main executor and animates the panel
 * while that phase is not hidden. A request takes a fresh generation number and posts a job, which
 * runs its transition if that number is still the newest. The transitions present or fade the
 * panel and run or stop the frame timer. Levels travel separately: submitLevel leaves a peak
 * behind its own lock, and tick takes it, smooths it and hands the panel a frame state.
 */
#include "audio/SpeakingIndicatorController.hpp"

#include <chrono>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"

namespace roridud {

SpeakingIndicatorController::SpeakingIndicatorController(Clock& clock, Executor& main, PanelFactory makePanel)
    : main_(main), makePanel_(std::move(makePanel)), animationTimer_(clock, main) {}

SpeakingIndicatorController::~SpeakingIndicatorController() { RORIDUD_CHECK_SEQUENCE(sequence_); }

std::uint64_t SpeakingIndicatorController::nextPresentationGeneration() {
  std::lock_guard lock(presentationMutex_);
  return ++presentationGeneration_;
}

bool SpeakingIndicatorController::isCurrent(std::uint64_t generation) {
  std::lock_guard lock(presentationMutex_);
  return presentationGeneration_ == generation;
}

void SpeakingIndicatorController::post(std::uint64_t generation,
                                       void (*apply)(SpeakingIndicatorController&, SpeakingIndicatorMode),
                                       SpeakingIndicatorMode mode) {
  main_.post(weakFactory_.weakPtr().bind([generation, apply, mode](SpeakingIndicatorController& self) {
    // Only the most recent request takes effect.
    if (self.isCurrent(generation)) apply(self, mode);
  }));
}

void SpeakingIndicatorController::show(SpeakingIndicatorMode mode) {
  post(nextPresentationGeneration(),
       [](SpeakingIndicatorController& self, SpeakingIndicatorMode m) { self.transitionToCapturing(m); }, mode);
}

void SpeakingIndicatorController::showProcessing() {
  // The mode passed here is a placeholder that the lambda ignores; transitionToProcessing works
  // from lastMode_.
  post(nextPresentationGeneration(),
       [](SpeakingIndicatorController& self, SpeakingIndicatorMode) { self.transitionToProcessing(); },
       SpeakingIndicatorMode::dictation);
}

void SpeakingIndicatorController::hide() {
  post(nextPresentationGeneration(),
       [](SpeakingIndicatorController& self, SpeakingIndicatorMode) { self.transitionToHidden(); },
       SpeakingIndicatorMode::dictation);
}

void SpeakingIndicatorController::hideImmediately() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Taking a number without posting a job makes the queued jobs fail isCurrent.
  nextPresentationGeneration();
  phase_ = Phase::hidden();
  animationTimer_.stop();
  // Levels restart from zero here, while transitionToHidden leaves them as they were.
  envelopeLevel_ = 0;
  displayLevel_ = 0;
  if (panel_) panel_->removeImmediately();
}

void SpeakingIndicatorController::submitLevel(float level) {
  std::lock_guard lock(levelMutex_);
  // Keeps the loudest level since the last tick, so a short peak between two frames still shows. A
  // NaN fails the comparison and is ignored.
  if (level > pendingLevel_) pendingLevel_ = level;
}

SpeakingWaveStyle SpeakingIndicatorController::styleFor(Phase phase) {
  const bool processing = phase.kind == Phase::Kind::processing;
  // Only questionAnswer gets the orb; the other two modes share the wave and dots and differ by
  // palette.
  if (phase.mode == SpeakingIndicatorMode::questionAnswer) {
    return processing ? SpeakingWaveStyle::orbThinking : SpeakingWaveStyle::orbListening;
  }
  return processing ? SpeakingWaveStyle::thinkingDots : SpeakingWaveStyle::wave;
}

void SpeakingIndicatorController::transitionToCapturing(SpeakingIndicatorMode mode) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (phase_ == Phase::capturing(mode)) return;
  phase_ = Phase::capturing(mode);
  lastMode_ = mode;
  presentPanel(speakingIndicatorPalette(mode));
}

void SpeakingIndicatorController::transitionToProcessing() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Processing inherits the mode of the last capture, or dictation if nothing was captured yet.
  if (phase_ == Phase::processing(lastMode_)) return;
  phase_ = Phase::processing(lastMode_);
  presentPanel(speakingIndicatorPalette(lastMode_));
}

void SpeakingIndicatorController::transitionToHidden() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (phase_ == Phase::hidden()) return;
  phase_ = Phase::hidden();
  animationTimer_.stop();
  if (!panel_) return;
  // A show arriving during the fade keeps the panel on screen.
  panel_->fadeOut(kFadeOut, weakFactory_.weakPtr().bind([](SpeakingIndicatorController& self) {
    if (self.phase_ == Phase::hidden() && self.panel_) self.panel_->orderOut();
  }));
}

void SpeakingIndicatorController::presentPanel(const IndicatorPalette& palette) {
  if (!panel_) {
    panel_ = makePanel_();
    // Without a panel the timer stays off, and the next change of phase calls the factory again.
    if (!panel_) return;
  }
  panel_->applyPalette(palette);
  if (panel_->needsFadeIn()) panel_->placeAndFadeIn(kFadeIn);
  // Going from capturing to processing keeps the running timer, so the animation carries on
  // without a restart.
  if (!animationTimer_.isRunning()) {
    animationTimer_.startRepeating(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(kFrameSeconds)),
                                   [this] { tick(); });
  }
}

void SpeakingIndicatorController::tick() {
  if (phase_ == Phase::hidden()) return;
  float level = 0;
  {
    std::lock_guard lock(levelMutex_);
    level = pendingLevel_;
    pendingLevel_ = 0;
  }
  // Rises by 80% of the gap and decays by 10% a frame. From rest, a level of 1 gives envelope 0.8
  // and display 0.4; a silent next frame gives 0.72 and 0.56.
  envelopeLevel_ = envelopeLevel_ < level ? envelopeLevel_ + (level - envelopeLevel_) * 0.8F : envelopeLevel_ * 0.9F;
  displayLevel_ += (envelopeLevel_ - displayLevel_) * 0.5F;
  // Advances by a fixed step, not by measured time, so a late tick slows the animation instead of
  // making it jump.
  wavePhase_ += kFrameSeconds;
  if (panel_) {
    panel_->setFrameState(SpeakingWaveFrameState{displayLevel_, phase_.kind == Phase::Kind::processing, wavePhase_,
                                                 styleFor(phase_)});
  }
}

}  // namespace roridud
