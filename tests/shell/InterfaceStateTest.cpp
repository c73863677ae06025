#include "shell/InterfaceState.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "shell/SpeakingIndicator.hpp"
#include "shell/StatusActivityDisplay.hpp"

namespace roridud {
namespace {

using std::chrono::seconds;

struct RecordingIndicator final : SpeakingIndicator {
  std::vector<std::string> calls;
  void show(SpeakingIndicatorMode mode) override {
    calls.push_back(mode == SpeakingIndicatorMode::dictation     ? "show dictation"
                    : mode == SpeakingIndicatorMode::agentPrompt ? "show agentPrompt"
                                                                 : "show questionAnswer");
  }
  void showProcessing() override { calls.push_back("processing"); }
  void hide() override { calls.push_back("hide"); }
  void hideImmediately() override { calls.push_back("hide at once"); }
};

struct RecordingDisplay final : StatusActivityDisplay {
  std::vector<std::pair<std::string, bool>> lines;
  void updateActivity(const std::string& title, bool isError) override { lines.emplace_back(title, isError); }
};

class InterfaceStateTest : public ::testing::Test {
 protected:
  ManualExecutor main;
  ManualClock clock;
  RecordingIndicator indicator;
  RecordingDisplay display;
  InterfaceState state{main, clock};

  void SetUp() override {
    state.setSpeakingIndicator(&indicator);
    state.setStatusActivityDisplay(&display);
  }

  void advance(std::chrono::nanoseconds duration) {
    clock.advance(duration);
    main.runUntilIdle();
  }
};

TEST_F(InterfaceStateTest, TitlesIndicatorAndErrorColouringTable) {
  struct Case {
    AppState state;
    const char* title;
    const char* indicator;
  };
  const Case cases[] = {
      {AppState::idle, "就绪", "hide"},
      {AppState::preparing, "正在准备麦克风…", "hide at once"},
      {AppState::recording, "听写录音中…", "show dictation"},
      {AppState::conversing, "对话录音中…", "show agentPrompt"},
      {AppState::processing, "处理中…", "processing"},
      {AppState::speaking, "回答中…", "hide"},
      {AppState::error, "出错了", "hide"},
  };
  for (const Case& c : cases) {
    indicator.calls.clear();
    display.lines.clear();
    state.set(c.state);
    EXPECT_EQ(indicator.calls, std::vector<std::string>{c.indicator}) << c.title;
    EXPECT_TRUE(display.lines.empty()) << "the menu is updated on the loop's next turn, never inline";
    main.runUntilIdle();
    ASSERT_EQ(display.lines.size(), 1u) << c.title;
    EXPECT_EQ(display.lines[0].first, c.title);
    EXPECT_EQ(display.lines[0].second, c.state == AppState::error) << c.title;
  }
  EXPECT_EQ(state.stateGeneration(), std::size(cases));
}

TEST_F(InterfaceStateTest, DetailReplacesTheTitleAndRepeatsAdvanceTheGeneration) {
  state.set(AppState::error, "配置缺失，请运行 make install");
  state.set(AppState::error, "配置缺失，请运行 make install");
  EXPECT_EQ(state.stateGeneration(), 2u);
  main.runUntilIdle();
  ASSERT_EQ(display.lines.size(), 2u);
  EXPECT_EQ(display.lines[1], std::make_pair(std::string("配置缺失，请运行 make install"), true));
}

// The long dictation's return to idle after a failed upload passes an empty detail: the status line and the menu
// label must show the state's own title, never nothing.
TEST_F(InterfaceStateTest, AnEmptyDetailShowsTheStateTitle) {
  state.set(AppState::error, "HTTP 500");
  state.set(AppState::idle, std::string());
  state.set(AppState::error, std::string());
  main.runUntilIdle();
  ASSERT_EQ(display.lines.size(), 3u);
  EXPECT_EQ(display.lines[1], std::make_pair(std::string("就绪"), false));
  EXPECT_EQ(display.lines[2], std::make_pair(std::string("出错了"), true));
}

// A program without a configuration is never "就绪": every way back to idle (a delayed return after a refused
// press among them) says that it cannot dictate, and a detail of its own still wins.
TEST_F(InterfaceStateTest, AnIdleTitleReplacesReadyOnEveryPathBackToIdle) {
  state.setIdleTitle("未配置，无法听写；请运行 make install");
  state.set(AppState::error, "配置不可用，无法开始听写");
  state.scheduleIdle(seconds(3));
  advance(seconds(3));
  state.set(AppState::idle, std::string("声音已切换为男声"));
  state.set(AppState::idle);
  main.runUntilIdle();
  ASSERT_EQ(display.lines.size(), 4u);
  EXPECT_EQ(display.lines[1], std::make_pair(std::string("未配置，无法听写；请运行 make install"), false));
  EXPECT_EQ(display.lines[2].first, "声音已切换为男声");
  EXPECT_EQ(display.lines[3].first, "未配置，无法听写；请运行 make install");
}

TEST_F(InterfaceStateTest, PendingCaptureShowsPreparationWithTheGestureHint) {
  PendingCapturePresentation pending = PendingCapturePresentation::pending;
  state.setPendingCaptureProbe([&] { return pending; });

  state.set(AppState::recording, "caller's text");
  EXPECT_EQ(state.state(), AppState::preparing);
  EXPECT_EQ(state.stateGeneration(), 1u);
  EXPECT_EQ(indicator.calls.back(), "hide at once");

  pending = PendingCapturePresentation::pendingLatched;
  state.set(AppState::conversing);
  state.set(AppState::processing, "处理中");  // not a recording state: the probe does not apply
  pending = PendingCapturePresentation::none;
  state.set(AppState::recording, "听写");
  main.runUntilIdle();

  ASSERT_EQ(display.lines.size(), 4u);
  EXPECT_EQ(display.lines[0].first, "正在准备麦克风…就绪后开始收音，轻点可持续录音");
  EXPECT_EQ(display.lines[1].first, "持续录音已锁定 · 正在准备麦克风…就绪后开始收音");
  EXPECT_EQ(display.lines[2].first, "处理中");
  EXPECT_EQ(display.lines[3].first, "听写");
  EXPECT_EQ(state.state(), AppState::recording);
}

TEST_F(InterfaceStateTest, DelayedIdleNeverOverwritesANewerState) {
  state.set(AppState::error, "失败");
  state.scheduleIdle(seconds(3));
  advance(seconds(2));
  state.set(AppState::recording);  // newer: the pending return must not touch it
  advance(seconds(5));
  EXPECT_EQ(state.state(), AppState::recording);

  state.set(AppState::error, "失败");
  state.scheduleIdle(seconds(3));
  advance(seconds(2));
  state.set(AppState::error, "失败");  // the same state again still counts as newer
  advance(seconds(5));
  EXPECT_EQ(state.state(), AppState::error);

  state.scheduleIdle(seconds(3));
  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(state.state(), AppState::error);
  const auto before = state.stateGeneration();
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(state.state(), AppState::idle);
  EXPECT_EQ(state.stateGeneration(), before + 1);
  EXPECT_EQ(display.lines.back(), std::make_pair(std::string("就绪"), false));
}

TEST_F(InterfaceStateTest, TwoPendingReturnsOnlyTheOneScheduledLastCanFire) {
  state.set(AppState::error, "a");
  state.scheduleIdle(seconds(3));
  state.set(AppState::error, "b");
  state.scheduleIdle(seconds(5));
  advance(seconds(3));
  EXPECT_EQ(state.state(), AppState::error);
  advance(seconds(2));
  EXPECT_EQ(state.state(), AppState::idle);
}

// The program settles (and gives back the memory its work left free) after each return to idle, by any path,
// once however many returns one turn of the loop makes, and never while it is busy.
TEST_F(InterfaceStateTest, TheProgramSettlesAfterEachReturnToIdleOnce) {
  int settled = 0;
  state.setSettledObserver([&] { ++settled; });
  state.set(AppState::recording);
  state.set(AppState::processing);
  main.runUntilIdle();
  EXPECT_EQ(settled, 0);

  state.set(AppState::idle);
  state.set(AppState::idle, "已粘贴");
  EXPECT_EQ(settled, 0) << "settling waits for the loop's next turn";
  main.runUntilIdle();
  EXPECT_EQ(settled, 1);

  state.set(AppState::error, "失败");
  state.scheduleIdle(seconds(3));
  advance(seconds(3));
  EXPECT_EQ(settled, 2);
}

TEST(InterfaceStateLifetimeTest, DestructionDisarmsTimersAndPostedUpdates) {
  ManualExecutor main;
  ManualClock clock;
  RecordingDisplay display;
  {
    InterfaceState state(main, clock);
    state.setStatusActivityDisplay(&display);
    state.set(AppState::error, "x");
    state.scheduleIdle(seconds(1));
  }
  clock.advance(seconds(2));
  main.runUntilIdle();
  EXPECT_TRUE(display.lines.empty());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace roridud
