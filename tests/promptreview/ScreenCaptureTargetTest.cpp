#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "promptreview/ScreenCaptureTarget.hpp"

namespace roridud {
namespace {

// A window server that answers from fixed lists, changed between calls by the test.
struct ScriptedWindowServer final : WindowServerSnapshot {
  std::optional<FrontmostApplication> front;
  std::optional<std::vector<WindowListEntry>> windows;
  std::optional<FrontmostApplication> frontmostApplication() override { return front; }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override { return windows; }
};

TEST(ScreenCaptureTargetTest, TheFingerprintNamesTheFrontmostProcessesFirstOrdinaryWindow) {
  ScriptedWindowServer server;
  EXPECT_EQ(ScreenCaptureTargetFingerprint::capture(server), std::nullopt);

  server.front = FrontmostApplication{42, "Mousepad", std::nullopt};
  const struct {
    std::optional<std::vector<WindowListEntry>> windows;
    std::optional<std::uint32_t> windowID;
  } cases[] = {
      {std::nullopt, std::nullopt},
      // Another process's window in front, a panel of the same process, an entry without its owner: skipped.
      {std::vector<WindowListEntry>{{7, 0, 100}, {42, 1, 101}, {std::nullopt, 0, 102}, {42, 0, 103}, {42, 0, 104}},
       103},
      // Only a status panel of its own: a fingerprint without a window.
      {std::vector<WindowListEntry>{{42, 25, 105}}, std::nullopt},
      {std::vector<WindowListEntry>{{42, std::nullopt, 106}}, std::nullopt},
  };
  for (const auto& c : cases) {
    server.windows = c.windows;
    EXPECT_EQ(ScreenCaptureTargetFingerprint::capture(server),
              (ScreenCaptureTargetFingerprint{42, "Mousepad", c.windowID}));
  }
}

// Where the desktop names its active window, that window is the target, not the program's topmost one; an
// active window that is not an ordinary on-screen window of the process gives no window.
TEST(ScreenCaptureTargetTest, TheActiveWindowTheDesktopNamesIsTheTarget) {
  ScriptedWindowServer server;
  server.windows = std::vector<WindowListEntry>{{42, 0, 103}, {42, 0, 104}, {42, 1, 105}};
  const struct {
    std::uint32_t active;
    std::optional<std::uint32_t> windowID;
  } cases[] = {{104, 104}, {103, 103}, {105, std::nullopt}, {999, std::nullopt}};
  for (const auto& c : cases) {
    server.front = FrontmostApplication{42, "Mousepad", c.active};
    EXPECT_EQ(ScreenCaptureTargetFingerprint::capture(server), (ScreenCaptureTargetFingerprint{42, "Mousepad", c.windowID}))
        << c.active;
  }
}

TEST(ScreenCaptureTargetTest, OnlyTheSameProcessProgramAndWindowMatch) {
  const ScreenCaptureTargetFingerprint taken{42, "Mousepad", 103};
  EXPECT_TRUE(taken.matches(42, "Mousepad", 103));
  EXPECT_FALSE(taken.matches(43, "Mousepad", 103));
  EXPECT_FALSE(taken.matches(42, std::nullopt, 103));
  EXPECT_FALSE(taken.matches(42, "Mousepad", 104));
  EXPECT_FALSE(taken.matches(42, "Mousepad", std::nullopt));
  EXPECT_TRUE((ScreenCaptureTargetFingerprint{42, std::nullopt, 103}.matches(42, std::nullopt, 103)));
  // Without a window number it cannot prove which window it meant.
  EXPECT_FALSE((ScreenCaptureTargetFingerprint{42, "Mousepad", std::nullopt}.matches(42, "Mousepad", std::nullopt)));

  ScriptedWindowServer server;
  EXPECT_FALSE(taken.matchesCurrent(server));
  server.front = FrontmostApplication{42, "Mousepad", std::nullopt};
  server.windows = std::vector<WindowListEntry>{{42, 0, 103}};
  EXPECT_TRUE(taken.matchesCurrent(server));
  // The user moved to another window of the same program after the gesture.
  server.windows = std::vector<WindowListEntry>{{42, 0, 104}, {42, 0, 103}};
  EXPECT_FALSE(taken.matchesCurrent(server));
}

TEST(ScreenCaptureAcceptanceTest, ACaptureServesOnlyItsCurrentTurnUnderThePrivacyFence) {
  const TurnReference turn{Uuid::random(), 3, TurnMode::dictate};
  TurnReference newer = turn;
  newer.generation = 4;
  TurnReference otherMode = turn;
  otherMode.mode = TurnMode::agent;

  std::vector<std::optional<TurnReference>> asked;
  bool fenceOpen = true;
  const auto privacy = [&](const std::optional<TurnReference>& t) {
    asked.push_back(t);
    return fenceOpen;
  };
  EXPECT_TRUE(ScreenCaptureAcceptance::acceptsCapture(turn, turn, privacy));
  EXPECT_TRUE(ScreenCaptureAcceptance::acceptsCapture(std::nullopt, newer, privacy));
  EXPECT_EQ(asked, (std::vector<std::optional<TurnReference>>{turn, std::nullopt}));
  for (const auto& active : {std::optional<TurnReference>(newer), std::optional<TurnReference>(otherMode),
                             std::optional<TurnReference>()}) {
    EXPECT_FALSE(ScreenCaptureAcceptance::acceptsCapture(turn, active, privacy));
  }
  EXPECT_EQ(asked.size(), 2U) << "a superseded turn is refused before the fence is read";
  fenceOpen = false;
  EXPECT_FALSE(ScreenCaptureAcceptance::acceptsCapture(turn, turn, privacy));
  EXPECT_FALSE(ScreenCaptureAcceptance::acceptsCapture(std::nullopt, std::nullopt, privacy));

  const std::string detail = "窗口在手势后发生变化；为避免抓错对象，本轮未读取屏幕";
  using Report = ScreenCaptureAcceptance::FailureReport;
  EXPECT_EQ(ScreenCaptureAcceptance::automaticFailureReport(std::nullopt, detail), (Report{true, detail}));
  EXPECT_EQ(ScreenCaptureAcceptance::automaticFailureReport(turn, detail),
            (Report{false, "Agent Prompt 屏幕上下文未就绪：" + detail}))
      << "a prompt's capture, current or not, leaves the status line to its turn";
}

}  // namespace
}  // namespace roridud
