#include "platform/linux/x11/XInputFnKeySource.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/FnKeyMonitor.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Origin = ModifierFlagsInterpreter::ReleaseOrigin;

// Keycodes of Xvfb's default (evdev) keyboard map.
constexpr std::uint8_t kRightControl = 105;
constexpr std::uint8_t kF9 = 75;
constexpr std::uint8_t kC = 54;
constexpr std::uint8_t kV = 55;
constexpr std::uint8_t kLeftShift = 50;
constexpr auto kBound = testing::processBudget;

// Plays the user's hand: XTest key events on the display, each batch flushed and acknowledged by the server.
class XTestKeyboard {
 public:
  explicit XTestKeyboard(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XTestKeyboard() { xcb_disconnect(connection_); }
  [[nodiscard]] bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  void send(std::initializer_list<std::pair<bool, std::uint8_t>> edges) {
    for (const auto& [down, keycode] : edges) {
      xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                          0, 0, 0);
    }
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_connection_t* connection_;
};

struct Report {
  bool press;
  double at;
  Origin origin;
  bool combined = false;  // another key went down while the key was held
};

// The real adapter and the monitor on a main sequence of their own, with the real clock (or, for the adapter,
// `sourceClock`).
class KeyHarness {
 public:
  KeyHarness(const std::string& display, const std::string& keysym, Clock& sourceClock = SystemClock::shared()) {
    main_.sync([&] {
      source_ = std::make_unique<XInputFnKeySource>(sourceClock, main_, keysym, display);
      monitor_ = std::make_unique<FnKeyMonitor>(*source_, SystemClock::shared(), main_, [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        logs_.emplace_back(line);
        changed_.notify_all();
      });
      monitor_->onFnPress = [this](double at, std::optional<PrivacyEffectPermit>) { add({true, at, Origin::physical}); };
      monitor_->onFnRelease = [this](double at, Origin origin, std::optional<PrivacyEffectPermit>) {
        add({false, at, origin});
      };
      monitor_->onFnCombined = [this](double at) { add({false, at, Origin::physical, true}); };
      monitor_->start();
    });
  }
  ~KeyHarness() {
    main_.sync([&] {
      monitor_.reset();
      source_.reset();
    });
  }

  bool waitForReports(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return reports_.size() >= count; });
  }
  bool waitForLog(std::string_view line, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::count(logs_.begin(), logs_.end(), line)) >= times;
    });
  }
  std::string logText() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : logs_) all += line + "\n";
    return all;
  }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool keyPhysicallyDown() {
    return main_.sync([&] { return source_->keyPhysicallyDown(); });
  }
  // Asks the server for the key's state on main, again and again, until the key is up after `released`.
  void untilKeyUp(const std::atomic<bool>& released) {
    main_.sync([&] {
      while (source_->keyPhysicallyDown() || !released) {
      }
    });
  }
  // Every job queued on main so far has run.
  void drain() {
    main_.sync([] {});
  }

 private:
  void add(Report report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }

  SerialQueue main_{"main"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::vector<std::string> logs_;
  std::unique_ptr<XInputFnKeySource> source_;
  std::unique_ptr<FnKeyMonitor> monitor_;
};

constexpr std::string_view kStarted = "右 Ctrl 键监听已启动（按住说话或轻点切换持续录音）";

class XInputFnKeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.emplace();
    if (xvfb_->display().empty()) {
      if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
      GTEST_SKIP() << "Xvfb did not start";
    }
    keyboard_.emplace(xvfb_->display());
    ASSERT_TRUE(keyboard_->ok());
  }

  std::optional<testing::XvfbDisplay> xvfb_;
  std::optional<XTestKeyboard> keyboard_;
};

TEST_F(XInputFnKeySourceTest, RightControlPressAndReleaseReachTheMonitor) {
  KeyHarness harness(xvfb_->display(), "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  keyboard_->send({{true, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(1));
  EXPECT_TRUE(harness.keyPhysicallyDown()) << "read from the server's key state";
  keyboard_->send({{false, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(2));
  const auto reports = harness.reports();
  EXPECT_TRUE(reports[0].press);
  EXPECT_FALSE(reports[1].press);
  EXPECT_EQ(reports[1].origin, Origin::physical);
  EXPECT_GE(reports[1].at, reports[0].at);
  EXPECT_FALSE(harness.keyPhysicallyDown());
}

// An edge the reader takes in late (a busy machine; here the adapter's clock moves on an hour after the press was
// read) is placed at the key's own time: the tap's release is reported where the key went up, a fraction of a
// second after its press, so the gesture is classified by the key and never by when the reader ran.
TEST_F(XInputFnKeySourceTest, AReleaseReadLateIsPlacedAtTheKeysOwnTime) {
  ManualClock late;
  KeyHarness harness(xvfb_->display(), "Control_R", late);
  ASSERT_TRUE(harness.waitForLog(kStarted));
  keyboard_->send({{true, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(1));
  late.advance(1h);
  std::this_thread::sleep_for(200ms);  // longer than a bouncing key's chatter
  keyboard_->send({{false, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(2));
  const auto reports = harness.reports();
  ASSERT_FALSE(reports[1].press);
  EXPECT_EQ(reports[1].origin, Origin::physical);
  EXPECT_GE(reports[1].at, reports[0].at);
  EXPECT_LT(reports[1].at - reports[0].at, 60.0) << "placed where the reader read it, not where the key went up";
}

// The watchdog asks the server for the key's state on the connection that carries the edges. When its reply is
// read, the release that came before it is read too; the reader must still deliver that release, not leave it
// queued until the watchdog gives up on it and synthesizes one.
TEST_F(XInputFnKeySourceTest, AReleaseReadWhileTheKeyStateIsAskedStillArrives) {
  KeyHarness harness(xvfb_->display(), "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    keyboard_->send({{true, kRightControl}});
    ASSERT_TRUE(harness.waitForReports(2 * round + 1)) << "round " << round;
    std::atomic<bool> released{false};
    std::thread hand([&] {
      keyboard_->send({{false, kRightControl}});
      released = true;
    });
    // Main asks for the key state without pause until the server says it is up: its reads race the reader's.
    harness.untilKeyUp(released);
    hand.join();
    ASSERT_TRUE(harness.waitForReports(2 * round + 2)) << "round " << round;
    const auto reports = harness.reports();
    ASSERT_EQ(reports.back().origin, Origin::physical) << "round " << round << "\n" << harness.logText();
  }
}

TEST_F(XInputFnKeySourceTest, ChatterInsideTheWindowIsOnePressAndOneRelease) {
  KeyHarness harness(xvfb_->display(), "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  // A bouncing key: down, up, down within a few milliseconds, well inside the 0.08 s window.
  keyboard_->send({{true, kRightControl}, {false, kRightControl}, {true, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(1));
  keyboard_->send({{false, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(2));
  harness.drain();
  const auto reports = harness.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].press);
  EXPECT_FALSE(reports[1].press);
  EXPECT_EQ(reports[1].origin, Origin::physical);
}

TEST_F(XInputFnKeySourceTest, TheKeysymNamesTheKeyAndOtherKeysAreIgnored) {
  KeyHarness harness(xvfb_->display(), "F9");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  keyboard_->send({{true, kRightControl}, {false, kRightControl}, {true, kF9}});
  ASSERT_TRUE(harness.waitForReports(1));
  keyboard_->send({{false, kF9}});
  ASSERT_TRUE(harness.waitForReports(2));
  harness.drain();
  EXPECT_EQ(harness.reports().size(), 2u) << "Right Control reported nothing";
}

// What the monitor hears of shortcuts made with the key: one "combined" report between the press and its release,
// however many other keys join; a plain tap has none.
TEST_F(XInputFnKeySourceTest, AnotherKeyDuringAHoldIsReportedOnceBetweenPressAndRelease) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> others;
    bool combined;
  };
  const Case cases[] = {
      {"Right Ctrl+C", {kC}, true},
      {"Right Ctrl+Shift+V", {kLeftShift, kV}, true},
      {"plain tap", {}, false},
  };
  KeyHarness harness(xvfb_->display(), "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  std::size_t expected = 0;
  for (const Case& c : cases) {
    keyboard_->send({{true, kRightControl}});
    for (const std::uint8_t key : c.others) keyboard_->send({{true, key}});
    for (auto key = c.others.rbegin(); key != c.others.rend(); ++key) keyboard_->send({{false, *key}});
    keyboard_->send({{false, kRightControl}});
    const std::size_t first = expected;
    expected += c.combined ? 3 : 2;
    ASSERT_TRUE(harness.waitForReports(expected)) << c.name;
    harness.drain();
    const auto reports = harness.reports();
    ASSERT_EQ(reports.size(), expected) << c.name;
    EXPECT_TRUE(reports[first].press) << c.name;
    if (c.combined) {
      EXPECT_TRUE(reports[first + 1].combined) << c.name;
      EXPECT_GE(reports[first + 1].at, reports[first].at) << c.name;
    }
    EXPECT_FALSE(reports[expected - 1].press || reports[expected - 1].combined) << c.name << ": the release comes last";
  }
}

TEST_F(XInputFnKeySourceTest, AKeyIsUsableOnlyWhenAKeyCarriesItOnItsFirstLevel) {
  using Problem = XInputFnKeySource::KeyProblem;
  struct Case {
    const char* keysym;
    Problem problem;
  };
  const Case cases[] = {
      {"Control_R", Problem::none},      {"F9", Problem::none},
      {"exclam", Problem::shiftedLevel},  // Shift+1
      {"Contrl_R", Problem::unknownName}, {"Greek_alpha", Problem::notOnKeyboard},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XInputFnKeySource::examineKey(c.keysym, xvfb_->display()), c.problem) << c.keysym;
  }
  // A shifted keysym never becomes a tap on its unshifted key.
  KeyHarness harness(xvfb_->display(), "exclam");
  EXPECT_TRUE(harness.waitForLog("创建 event tap 失败（等待辅助功能/输入监控授权），将自动重试"));
}

TEST_F(XInputFnKeySourceTest, AKeyHeldWhenTheTapStartsReportsNoEdge) {
  keyboard_->send({{true, kRightControl}});
  KeyHarness harness(xvfb_->display(), "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  EXPECT_TRUE(harness.keyPhysicallyDown());
  keyboard_->send({{false, kRightControl}, {true, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(1));
  const auto reports = harness.reports();
  EXPECT_TRUE(reports[0].press) << "the first report is the new press, not a release of the unreported one";
}

TEST_F(XInputFnKeySourceTest, AnUnknownKeysymFailsTapCreationAndIsLogged) {
  KeyHarness harness(xvfb_->display(), "NoSuchKeysym");
  EXPECT_TRUE(harness.waitForLog("创建 event tap 失败（等待辅助功能/输入监控授权），将自动重试"));
}

TEST_F(XInputFnKeySourceTest, TheWatchdogClosesAHeldKeyWhenTheServerGoesAndRebuildsWhenItReturns) {
  // A display number of this test's own, away from the low numbers that other programs' servers pick, so that
  // the same number is still free when the server comes back.
  std::string display;
  std::unique_ptr<testing::XvfbDisplay> server;
  for (int attempt = 0; attempt < 20 && (!server || server->display().empty()); ++attempt) {
    display = ":" + std::to_string(400 + (::getpid() + attempt * 37) % 3000);
    server = std::make_unique<testing::XvfbDisplay>(display);
  }
  ASSERT_EQ(server->display(), display);
  auto keyboard = std::make_unique<XTestKeyboard>(display);
  ASSERT_TRUE(keyboard->ok());
  KeyHarness harness(display, "Control_R");
  ASSERT_TRUE(harness.waitForLog(kStarted));
  keyboard->send({{true, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(1));

  keyboard.reset();
  server.reset();  // the X server goes away with the key held: its release can never arrive
  ASSERT_TRUE(harness.waitForReports(2)) << "the watchdog closes the press within about a second";
  const auto closed = harness.reports();
  EXPECT_FALSE(closed[1].press);
  EXPECT_EQ(closed[1].origin, Origin::synthesizedResync);
  EXPECT_TRUE(harness.waitForLog("event tap 已失效；正在原地重建键盘监听"));
  EXPECT_TRUE(harness.waitForLog("右 Ctrl 监听不可用且物理键已松开；已先于修复监听合成 release 收口本轮"));

  testing::XvfbDisplay back(display);
  ASSERT_EQ(back.display(), display);
  ASSERT_TRUE(harness.waitForLog(kStarted, 2)) << "the watchdog installs a fresh tap on the returned server\n"
                                               << harness.logText();
  XTestKeyboard again(display);
  ASSERT_TRUE(again.ok());
  again.send({{true, kRightControl}});
  again.send({{false, kRightControl}});
  ASSERT_TRUE(harness.waitForReports(4));
  const auto reports = harness.reports();
  EXPECT_TRUE(reports[2].press);
  EXPECT_FALSE(reports[3].press);
}

}  // namespace
}  // namespace roridud
