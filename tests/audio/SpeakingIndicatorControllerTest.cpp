/*
 * Steps a SpeakingIndicatorController by hand and checks what it asks of its panel. A ManualClock
 * and a ManualExecutor hold time and the main queue still, so a queued show or hide acts only when
 * a test drains main. The controller builds its panel through a factory, and the RecordingPanel it
 * gets writes into a PanelLog owned by the fixture. Fade-outs do not finish by themselves: the log
 * keeps the completion, and the test runs it on time, late or not at all. The level tests submit
 * values first and then step single frames.
 */
#include "audio/SpeakingIndicatorController.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using IndicatorPhase = SpeakingIndicatorController::Phase;

// Records what the controller asks of its window; the test completes fades.
struct PanelLog {
  int created = 0;
  int fadeIns = 0;
  int fadeOuts = 0;
  int orderOuts = 0;
  int removals = 0;
  bool visible = false;
  double alpha = 0;
  std::vector<IndicatorPalette> palettes;
  std::vector<SpeakingWaveFrameState> frames;
  // Set by fadeOut and cleared by a later placeAndFadeIn, so it is empty unless a fade-out is
  // still running.
  std::function<void()> pendingFadeCompletion;
};

class RecordingPanel final : public SpeakingIndicatorPanel {
 public:
  explicit RecordingPanel(PanelLog& log) : log_(log) { ++log_.created; }
  void applyPalette(const IndicatorPalette& palette) override { log_.palettes.push_back(palette); }
  // A panel caught in the middle of a fade-out is visible but has alpha 0.5, so it needs a fade-in
  // too. The interrupted-hide test relies on this for its second fade-in.
  [[nodiscard]] bool needsFadeIn() const override { return !log_.visible || log_.alpha < 1; }
  void placeAndFadeIn(std::chrono::milliseconds duration) override {
    EXPECT_EQ(duration, 100ms);
    ++log_.fadeIns;
    log_.visible = true;
    log_.alpha = 1;
    log_.pendingFadeCompletion = nullptr;  // a new fade replaces the running one
  }
  void fadeOut(std::chrono::milliseconds duration, std::function<void()> completion) override {
    EXPECT_EQ(duration, 200ms);
    ++log_.fadeOuts;
    log_.alpha = 0.5;  // mid-fade
    log_.pendingFadeCompletion = std::move(completion);
  }
  void orderOut() override {
    ++log_.orderOuts;
    log_.visible = false;
  }
  void removeImmediately() override {
    ++log_.removals;
    log_.visible = false;
    log_.alpha = 0;
  }
  void setFrameState(const SpeakingWaveFrameState& state) override { log_.frames.push_back(state); }

 private:
  PanelLog& log_;
};

class SpeakingIndicatorControllerTest : public ::testing::Test {
 protected:
  // Goes frame by frame rather than jumping count / 30 seconds at once, so main is drained between
  // ticks and the smoothing can be worked out per frame.
  void frames(int count) {
    for (int i = 0; i < count; ++i) {
      // The cast drops the fraction and gives 33,333,333 ns. Two steps then fall about 0.7 ns
      // short of 2/30 s, which is still less than 1e-9 s.
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / 30)));
      main.runUntilIdle();
    }
  }
  void finishFade() {
    ASSERT_TRUE(panel.pendingFadeCompletion);
    // Emptied before the call, so the same completion cannot be run twice through the log.
    auto completion = std::exchange(panel.pendingFadeCompletion, nullptr);
    completion();
    // Alpha drops to 0 only if the completion ordered the panel out; a panel left visible keeps
    // its mid-fade alpha.
    if (!panel.visible) panel.alpha = 0;
  }

  // Members are destroyed in reverse order, so the clock, the executor and the log outlive the
  // controller and the panels that write to the log by reference.
  ManualClock clock;
  ManualExecutor main;
  PanelLog panel;
  SpeakingIndicatorController controller{clock, main, [this] { return std::make_unique<RecordingPanel>(panel); }};
};

TEST_F(SpeakingIndicatorControllerTest, ShowingTheSameModeTwicePresentsOnce) {
  controller.show(SpeakingIndicatorMode::dictation);
  // Both requests are made before main runs, so this covers two queued shows, not a repeat while
  // the panel is already up.
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  EXPECT_EQ(panel.created, 1);
  EXPECT_EQ(panel.fadeIns, 1);
  EXPECT_EQ(panel.palettes.size(), 1u);
  EXPECT_EQ(controller.phase(), IndicatorPhase::capturing(SpeakingIndicatorMode::dictation));
  EXPECT_TRUE(controller.animating());
}

TEST_F(SpeakingIndicatorControllerTest, OnlyTheMostRecentRequestTakesEffect) {
  std::thread other([this] {
    controller.show(SpeakingIndicatorMode::dictation);
    controller.hide();
  });
  // The join puts both requests ahead of the drain, so the show's job is sure to meet the newer
  // request.
  other.join();
  main.runUntilIdle();
  EXPECT_EQ(panel.created, 0) << "the show's job found its generation outdated";
  EXPECT_EQ(controller.phase(), IndicatorPhase::hidden());

  controller.show(SpeakingIndicatorMode::agentPrompt);
  controller.hideImmediately();
  main.runUntilIdle();
  EXPECT_EQ(panel.created, 0) << "hideImmediately cancels a show still waiting";
}

TEST_F(SpeakingIndicatorControllerTest, LevelSmoothingFastAttackSlowRelease) {
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  controller.submitLevel(0.3F);
  controller.submitLevel(1.0F);  // the largest since the last frame wins
  controller.submitLevel(0.5F);
  frames(1);
  // From 0 towards 1.0 the envelope covers 80% of the way in one frame, 0.8; the display covers
  // half the way to the envelope, 0.4.
  EXPECT_NEAR(controller.envelopeLevel(), 0.8, 1e-6);
  EXPECT_NEAR(controller.displayLevel(), 0.4, 1e-6);
  frames(1);
  // No new level came in, so the envelope falls by a tenth, 0.8 * 0.9 = 0.72, and the display goes
  // halfway from 0.4 to 0.72, which is 0.56.
  EXPECT_NEAR(controller.envelopeLevel(), 0.72, 1e-6);
  EXPECT_NEAR(controller.displayLevel(), 0.56, 1e-6);
  ASSERT_EQ(panel.frames.size(), 2u);
  EXPECT_NEAR(panel.frames[1].level, 0.56, 1e-6);
  EXPECT_NEAR(panel.frames[1].phase, 2.0 / 30, 1e-9);
  EXPECT_EQ(panel.frames[1].style, SpeakingWaveStyle::wave);
  EXPECT_FALSE(panel.frames[1].processing);
}

TEST_F(SpeakingIndicatorControllerTest, LevelsSubmittedWhileHiddenWaitForTheNextShow) {
  controller.submitLevel(0.6F);
  frames(5);
  EXPECT_TRUE(panel.frames.empty()) << "nothing runs while hidden";
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  frames(1);
  // 0.8 * 0.6 = 0.48: the five idle frames neither used up the waiting level nor let it decay.
  EXPECT_NEAR(controller.envelopeLevel(), 0.48, 1e-6);
}

TEST_F(SpeakingIndicatorControllerTest, StylesFollowPhaseAndMode) {
  const std::vector<std::pair<IndicatorPhase, SpeakingWaveStyle>> table = {
      {IndicatorPhase::capturing(SpeakingIndicatorMode::dictation), SpeakingWaveStyle::wave},
      {IndicatorPhase::capturing(SpeakingIndicatorMode::agentPrompt), SpeakingWaveStyle::wave},
      {IndicatorPhase::processing(SpeakingIndicatorMode::dictation), SpeakingWaveStyle::thinkingDots},
      {IndicatorPhase::processing(SpeakingIndicatorMode::agentPrompt), SpeakingWaveStyle::thinkingDots},
      {IndicatorPhase::capturing(SpeakingIndicatorMode::questionAnswer), SpeakingWaveStyle::orbListening},
      {IndicatorPhase::processing(SpeakingIndicatorMode::questionAnswer), SpeakingWaveStyle::orbThinking},
  };
  for (const auto& [phase, style] : table) EXPECT_EQ(SpeakingIndicatorController::styleFor(phase), style);

  controller.show(SpeakingIndicatorMode::agentPrompt);
  main.runUntilIdle();
  // No mode is passed here; the mode of the running capture carries over, as the phase and palette
  // checks below show.
  controller.showProcessing();
  main.runUntilIdle();
  frames(1);
  EXPECT_EQ(controller.phase(), IndicatorPhase::processing(SpeakingIndicatorMode::agentPrompt));
  EXPECT_EQ(panel.frames.back().style, SpeakingWaveStyle::thinkingDots);
  EXPECT_TRUE(panel.frames.back().processing);
  EXPECT_EQ(panel.palettes.back(), speakingIndicatorPalette(SpeakingIndicatorMode::agentPrompt));
}

TEST_F(SpeakingIndicatorControllerTest, HideFadesOutAndAShowDuringTheFadeKeepsThePanel) {
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  controller.hide();
  main.runUntilIdle();
  EXPECT_EQ(panel.fadeOuts, 1);
  EXPECT_FALSE(controller.animating());
  // Copied rather than taken, because the next fade-in clears the log's own completion and the
  // test still needs the stale one.
  auto interrupted = panel.pendingFadeCompletion;
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  EXPECT_EQ(panel.fadeIns, 2) << "fades back to opaque";
  interrupted();  // the old fade's completion arrives late
  EXPECT_EQ(panel.orderOuts, 0);
  EXPECT_TRUE(panel.visible);

  controller.hide();
  main.runUntilIdle();
  finishFade();
  EXPECT_EQ(panel.orderOuts, 1);
  EXPECT_FALSE(panel.visible);
  controller.hide();
  main.runUntilIdle();
  // The two fade-outs are the interrupted one and the finished one; the third hide adds none.
  EXPECT_EQ(panel.fadeOuts, 2) << "hiding while hidden does nothing";
}

TEST_F(SpeakingIndicatorControllerTest, HideImmediatelyRemovesAtOnceAndResetsTheLevels) {
  controller.show(SpeakingIndicatorMode::questionAnswer);
  main.runUntilIdle();
  controller.submitLevel(1);
  frames(1);
  controller.submitLevel(0.25F);
  controller.hideImmediately();
  // Main has not been drained since hideImmediately, so the removal and the resets below happened
  // inside the call itself.
  EXPECT_EQ(panel.removals, 1);
  EXPECT_EQ(controller.displayLevel(), 0);
  EXPECT_EQ(controller.envelopeLevel(), 0);
  EXPECT_FALSE(controller.animating());
  controller.show(SpeakingIndicatorMode::questionAnswer);
  main.runUntilIdle();
  frames(1);
  // 0.8 * 0.25 = 0.2, counted from an envelope of 0. Without the reset, the 0.8 left by the first
  // frame would still dominate this value.
  EXPECT_NEAR(controller.envelopeLevel(), 0.2, 1e-6) << "the pending level was kept";
  EXPECT_EQ(panel.frames.back().style, SpeakingWaveStyle::orbListening);
}

}  // namespace
}  // namespace roridud
