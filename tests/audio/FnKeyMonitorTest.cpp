#include "audio/FnKeyMonitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/MonotonicEventTimestamp.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/sim/ScriptedFnKeySource.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using MonitorOrigin = ModifierFlagsInterpreter::ReleaseOrigin;
using Kind = FnKeySource::Event::Kind;

// What the application received, in order.
struct Report {
  enum class Type { press, release, controlLost, combined } type;
  double at;
  MonitorOrigin origin = MonitorOrigin::physical;
  std::optional<PrivacyEffectPermit> permit;
  // Times come from sums of virtual durations: equal within a nanosecond.
  friend bool operator==(const Report& a, const Report& b) {
    return a.type == b.type && std::abs(a.at - b.at) < 1e-9 && a.origin == b.origin && a.permit == b.permit;
  }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  static const char* const names[] = {"press", "release", "controlLost", "combined"};
  return out << names[static_cast<int>(r.type)] << "@" << r.at
             << (r.origin == MonitorOrigin::synthesizedResync ? " synthesized" : "");
}

Report pressed(double at) { return {Report::Type::press, at, MonitorOrigin::physical, std::nullopt}; }
Report released(double at, MonitorOrigin origin = MonitorOrigin::physical) { return {Report::Type::release, at, origin, std::nullopt}; }
Report controlLost(double at) { return {Report::Type::controlLost, at, MonitorOrigin::physical, std::nullopt}; }

// The clock starts at 1000 s of uptime, so "t(0.03)" is 1000.03 s.
constexpr double kStart = 1000.0;
double t(double offset) { return kStart + offset; }

class FnKeyMonitorTest : public ::testing::Test {
 protected:
  FnKeyMonitorTest() {
    monitor.onFnPress = [this](double at, std::optional<PrivacyEffectPermit> permit) {
      reports.push_back({Report::Type::press, at, MonitorOrigin::physical, permit});
    };
    monitor.onFnRelease = [this](double at, MonitorOrigin origin, std::optional<PrivacyEffectPermit> permit) {
      reports.push_back({Report::Type::release, at, origin, permit});
    };
    monitor.onLatchedCaptureControlLost = [this](double at) { reports.push_back(controlLost(at)); };
    monitor.onFnCombined = [this](double at) {
      reports.push_back({Report::Type::combined, at, MonitorOrigin::physical, std::nullopt});
    };
  }

  void advance(std::chrono::nanoseconds duration) {
    clock.advance(duration);
    main.runUntilIdle();
  }
  // Moves the key at the current uptime, the event stamped with it.
  void key(bool down) {
    source.setKey(down, clock.uptime());
    main.runUntilIdle();
  }
  [[nodiscard]] bool logged(std::string_view line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }
  [[nodiscard]] std::size_t loggedCount(std::string_view line) const {
    return static_cast<std::size_t>(std::count(logLines.begin(), logLines.end(), line));
  }

  ManualClock clock;
  ManualExecutor main;
  ScriptedFnKeySource source;
  std::vector<std::string> logLines;
  std::vector<Report> reports;
  FnKeyMonitor monitor{source, clock, main, [this](std::string_view line) { logLines.emplace_back(line); }};
};

TEST_F(FnKeyMonitorTest, ChatterInsideTheWindowFromThePressReportsOnePressAndOneRelease) {
  monitor.start();
  key(true);
  advance(30ms);
  key(false);
  advance(20ms);
  key(true);
  advance(450ms);
  key(false);
  advance(200ms);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0)), released(t(0.5))}));
}

TEST_F(FnKeyMonitorTest, AHeldBackReleaseIsConfirmedWhenTheWindowEnds) {
  monitor.start();
  key(true);
  advance(30ms);
  key(false);
  advance(49ms);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0))})) << "still inside the 0.08 s window";
  advance(1ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].type, Report::Type::release);
  EXPECT_NEAR(reports[1].at, t(0.03), 1e-9) << "reported with the time of the physical edge";
}

TEST_F(FnKeyMonitorTest, APressBeforeTheConfirmationClosesThePendingReleaseFirst) {
  monitor.start();
  key(true);
  advance(30ms);
  key(false);
  clock.advance(90ms);  // the confirmation is due but has not run yet
  source.setKey(true, clock.uptime());
  main.runUntilIdle();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], pressed(t(0)));
  EXPECT_NEAR(reports[1].at, t(0.03), 1e-9);
  EXPECT_EQ(reports[1].type, Report::Type::release);
  EXPECT_NEAR(reports[2].at, t(0.12), 1e-9);
  EXPECT_EQ(reports[2].type, Report::Type::press);
}

TEST_F(FnKeyMonitorTest, AnEventWithoutATimeIsStampedWithTheCurrentUptimeAndCarriesThePermitOfItsEdge) {
  std::uint64_t epoch = 7;
  monitor.privacyPermitProvider = [&epoch]() -> std::optional<PrivacyEffectPermit> {
    if (epoch == 0) return std::nullopt;
    return PrivacyEffectPermit{epoch};
  };
  monitor.start();
  advance(2s);
  source.setKey(true);
  epoch = 0;  // the fence blocks before the release edge
  advance(1500ms);
  source.setKey(false);
  main.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<Report>{{Report::Type::press, t(2), MonitorOrigin::physical, PrivacyEffectPermit{7}},
                                          {Report::Type::release, t(3.5), MonitorOrigin::physical, std::nullopt}}));
}

// A shortcut made with the key: the other key is reported between the press and its release, which still comes;
// another key while the key is up, or while a press is only chatter, reports nothing.
TEST_F(FnKeyMonitorTest, AnotherKeyDuringAReportedHoldIsReportedInOrder) {
  monitor.start();
  main.runUntilIdle();
  source.pressOtherKey(clock.uptime());  // key up: typing, not a shortcut
  main.runUntilIdle();
  key(true);
  advance(20ms);
  source.pressOtherKey(clock.uptime());
  main.runUntilIdle();
  advance(20ms);
  key(false);
  advance(200ms);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0)), {Report::Type::combined, t(0.02), MonitorOrigin::physical, std::nullopt},
                                          released(t(0.04))}));
}

TEST_F(FnKeyMonitorTest, ATapCreatedWhileTheKeyIsHeldReportsNoEdge) {
  source.setKeySilently(true);
  monitor.start();
  main.runUntilIdle();
  key(false);
  advance(3s);
  EXPECT_TRUE(reports.empty()) << "no press was reported, so no release either";
  EXPECT_TRUE(logged("右 Ctrl 键监听已启动（按住说话或轻点切换持续录音）"));
}

TEST_F(FnKeyMonitorTest, TheWatchdogClosesAReleaseLostAcrossSleepWithinOneSecondAndAFifth) {
  monitor.start();
  key(true);
  advance(500ms);
  source.setKeySilently(false);  // released while the screen was locked
  advance(290ms);                 // 0.79 s: the first tick is due at 1.0 s after start
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0))}));
  advance(210ms);
  EXPECT_EQ(reports.size(), 1u) << "the tick gives the release's own edge a moment";
  advance(150ms);  // 1.15 s
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], released(t(1.0), MonitorOrigin::synthesizedResync));
  EXPECT_TRUE(logged("右 Ctrl 松开沿在锁屏/睡眠期间丢失；watchdog 已合成 release 收口本轮"));
  advance(5s);
  EXPECT_EQ(reports.size(), 2u) << "exactly one release per press";
}

// A busy machine: the key is already up at the server when the tick asks, and its release event arrives just
// after. The tap keeps its own release time, so it stays a tap.
TEST_F(FnKeyMonitorTest, AReleaseOnItsWayWhenTheWatchdogTicksKeepsItsOwnTime) {
  monitor.start();
  advance(800ms);
  key(true);
  advance(100ms);
  source.setKeySilently(false);  // 0.9 s: released; the event is still on its way
  advance(100ms);                // 1.0 s: the tick sees the key up
  advance(50ms);
  source.setKey(false, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t(0.9))));
  main.runUntilIdle();
  advance(2s);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0.8)), released(t(0.9))}));
  EXPECT_FALSE(logged("右 Ctrl 松开沿在锁屏/睡眠期间丢失；watchdog 已合成 release 收口本轮"));
}

// The grace a tick gives belongs to the hold it looked at. Here its edge arrived, and a quick second tap is under
// way when the grace runs out: that tap keeps its own release.
TEST_F(FnKeyMonitorTest, TheGraceOfOneHoldNeverClosesTheNext) {
  monitor.start();
  advance(960ms);
  key(true);
  advance(30ms);
  key(false);      // 0.99 s: held back inside the chatter window
  advance(10ms);   // 1.0 s: the tick sees the key up with the release pending
  advance(50ms);   // 1.05 s: the release was confirmed at 1.04 s
  key(true);       // the second tap
  advance(70ms);
  source.setKeySilently(false);  // 1.12 s: released; the event is still on its way when the grace ends
  advance(40ms);
  source.setKey(false, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t(1.12))));
  main.runUntilIdle();
  advance(2s);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0.96)), released(t(0.99)), pressed(t(1.05)), released(t(1.12))}));
  EXPECT_FALSE(logged("右 Ctrl 松开沿在锁屏/睡眠期间丢失；watchdog 已合成 release 收口本轮"));
}

TEST_F(FnKeyMonitorTest, DisabledByTimeoutWhileTheKeyIsUpSynthesizesTheReleaseBeforeReenabling) {
  for (const auto reason : {Kind::disabledByTimeout, Kind::disabledByUserInput}) {
    SCOPED_TRACE(static_cast<int>(reason));
    reports.clear();
    logLines.clear();
    FnKeyMonitor other{source, clock, main, [this](std::string_view line) { logLines.emplace_back(line); }};
    other.onFnRelease = monitor.onFnRelease;
    other.onFnPress = monitor.onFnPress;
    other.start();
    const double started = std::chrono::duration<double>(clock.uptime()).count();
    key(true);
    advance(300ms);
    source.setKeySilently(false);
    const int enables = source.enableCalls();
    source.disable(reason);
    main.runUntilIdle();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], released(started + 0.3, MonitorOrigin::synthesizedResync));
    EXPECT_TRUE(logged("右 Ctrl 监听不可用且物理键已松开；已先于修复监听合成 release 收口本轮"));
    EXPECT_TRUE(source.tapEnabled());
    EXPECT_GT(source.enableCalls(), enables);
  }
}

TEST_F(FnKeyMonitorTest, DisabledWhileTheKeyIsHeldKeepsThePressOpen) {
  monitor.start();
  key(true);
  advance(100ms);
  source.disable(Kind::disabledByTimeout);
  main.runUntilIdle();
  EXPECT_TRUE(source.tapEnabled());
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0))}));
  advance(500ms);
  key(false);
  EXPECT_EQ(reports, (std::vector<Report>{pressed(t(0)), released(t(0.6))}));
}

TEST_F(FnKeyMonitorTest, WatchdogRepairs) {
  struct RepairCase {
    const char* name;
    void (*breakIt)(ScriptedFnKeySource&);
    const char* expectedLine;
    int expectedCreations;  // after the first one at start
  };
  const std::vector<RepairCase> cases = {
      {"silently disabled", [](ScriptedFnKeySource& s) { s.disableSilently(); }, "event tap 已自动重新启用", 0},
      {"re-enabling does not take",
       [](ScriptedFnKeySource& s) {
         s.disableSilently();
         s.setReenableStuck(true);
       },
       "event tap 无法重新启用；正在原地重建键盘监听", 1},
      {"port invalid", [](ScriptedFnKeySource& s) { s.invalidatePort(); }, "event tap 已失效；正在原地重建键盘监听", 1},
  };
  for (const auto& repair : cases) {
    SCOPED_TRACE(repair.name);
    ScriptedFnKeySource broken;
    std::vector<std::string> lines;
    FnKeyMonitor watched{broken, clock, main, [&lines](std::string_view line) { lines.emplace_back(line); }};
    watched.start();
    repair.breakIt(broken);
    const int creations = broken.creationAttempts();
    advance(1s);
    EXPECT_NE(std::find(lines.begin(), lines.end(), repair.expectedLine), lines.end());
    EXPECT_EQ(broken.creationAttempts() - creations, repair.expectedCreations);
    EXPECT_TRUE(broken.tapEnabled());
  }
}

TEST_F(FnKeyMonitorTest, TapCreationFailureIsRetriedEverySecondAndLoggedOncePerRun) {
  source.setCreationRefused(true);
  monitor.start();
  advance(3s);
  EXPECT_EQ(source.creationAttempts(), 4);
  EXPECT_EQ(loggedCount("创建 event tap 失败（等待辅助功能/输入监控授权），将自动重试"), 1u);
  source.setCreationRefused(false);
  advance(1s);
  EXPECT_TRUE(source.tapEnabled());
  source.invalidatePort();
  source.setCreationRefused(true);
  advance(1s);
  EXPECT_EQ(loggedCount("创建 event tap 失败（等待辅助功能/输入监控授权），将自动重试"), 2u)
      << "a new run of failures logs again";
}

TEST_F(FnKeyMonitorTest, ALatchedCaptureIsStoppedWhileTheKeyCannotBeHeard) {
  bool latched = true;
  monitor.isLatchedCaptureActive = [&latched] { return latched; };
  monitor.start();
  source.discardTap();  // the tap vanished (permission withdrawn)
  source.setCreationRefused(true);
  advance(1s);
  // After the failed creation and again by the check after the repair.
  EXPECT_EQ(reports, (std::vector<Report>{controlLost(t(1)), controlLost(t(1))}));
  EXPECT_EQ(loggedCount("持续录音期间 右 Ctrl 监听不可用；正在安全收口麦克风"), 2u);
  latched = false;  // the application ended the capture
  advance(3s);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(FnKeyMonitorTest, ARepairDuringALatchedCaptureKeepsItRunning) {
  monitor.isLatchedCaptureActive = [] { return true; };
  monitor.start();
  source.disableSilently();
  advance(1s);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(logged("右 Ctrl 监听瞬断已原地修复；持续录音未中断"));
}

TEST_F(FnKeyMonitorTest, TheWatchdogRecoversTheSwallowedSecondPressOfALatchedCapture) {
  bool latched = false;
  monitor.isLatchedCaptureActive = [&latched] { return latched; };
  monitor.start();
  key(true);
  advance(100ms);
  key(false);  // a tap: the application latches
  advance(100ms);
  latched = true;
  source.setKeySilently(true);  // the second press never reached the tap
  advance(800ms);               // the tick at 1.0 s
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], pressed(t(1.0)));
  EXPECT_TRUE(logged("持续录音的第二次 右 Ctrl 按下被系统吞掉；watchdog 已恢复停止手势"));
  key(false);
  advance(100ms);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3], released(t(1.0)));
}

TEST_F(FnKeyMonitorTest, CallbacksNeverRunAfterTheMonitorIsGone) {
  auto doomed = std::make_unique<FnKeyMonitor>(source, clock, main, [](std::string_view) {});
  int calls = 0;
  doomed->onFnPress = [&calls](double, std::optional<PrivacyEffectPermit>) { ++calls; };
  doomed->start();
  source.setKey(true);
  doomed.reset();
  main.runUntilIdle();
  source.setKey(false);
  advance(2s);
  EXPECT_EQ(calls, 0);
}

TEST(MonotonicEventTimestampTest, ConvertsSecondsOfUptime) {
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(1.5), 1'500'000'000u);
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(0.0), 0u);
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(-0.001), std::nullopt);
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(MonotonicEventTimestamp::nanoseconds(18'446'744'073.709'551'616), std::nullopt);
}

}  // namespace
}  // namespace roridud
