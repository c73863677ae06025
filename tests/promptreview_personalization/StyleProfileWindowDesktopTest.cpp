// The style-profile window on a private desktop (Xvfb): shown three times by the status menu's action, its Close,
// 重新蒸馏 and 清空画像 buttons clicked through XTest as a user's mouse would, each with its effect on the
// status line, the loopback gateway and the stored profile.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "promptreview/personalization/view/StyleProfileWindow.hpp"
#include "promptreview_personalization/PersonalizationFixtures.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using personalization_test::answer;
using personalization_test::LoopbackGateway;
using personalization_test::MemoryJournalStorage;

// Clicks through the real profile window using two processes of the same test binary. The child,
// recognized by an environment variable while its globals are being initialized, shows the window
// three times and writes its button positions and then the outcome to stderr. The parent waits for
// each "buttons" line, clicks the wanted label through the X server and waits for the matching
// "done" line before the next round. Both sides depend on the exact wording of these lines and on
// the same round numbers.
void profileChildSay(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The re-executed child: a journal with a profile and one long turn, the window shown three times; each time it
// is on screen it reports where its buttons are, and after each it reports the status line.
const int kStyleProfileWindowChild = [] {
  // One variable does two jobs: its presence makes this process the child, and its value is the
  // address of the parent's gateway.
  const char* gatewayURL = std::getenv("RORIDUD_STYLE_PROFILE_WINDOW_CHILD");
  // In an ordinary run the initializer ends here and the tests start as usual.
  if (gatewayURL == nullptr) return 0;
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  int argc = 1;
  char name[] = "style-profile";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  {
    // The inner block destroys the window, the timer and the journal while the application object
    // still exists.
    ManualExecutor main;
    ManualClock clock{Date{800'000'000}};
    auto storage = std::make_shared<MemoryJournalStorage>();
    std::string lastState = "none";
    auto journal = StyleProfileJournal::make(StyleProfileJournal::Dependencies{
        .main = main,
        .clock = clock,
        .syntheticQAActive = [] { return false; },
        .openJournal = [&] { return std::make_shared<TurnJournal>(OwnerID("owner-1"), storage, clock); },
        .gatewayConfig = LoopbackGateway::configFor(gatewayURL),
        .allowsRemotePersonalContextEgress = [] { return true; },
        .http = std::make_shared<BeastHttpClient>(),
        .appNameAtStart = [] { return std::string("Editor"); },
        .setState = [&](AppState, const std::string& detail) { lastState = detail; },
        .log = [](std::string_view) {}});
    // Gives the second round a sample long enough to distil by hand; the profile stored next makes
    // all three buttons appear from the first round on.
    journal->journalTurn("agent", "", std::string(300, 'z'));
    (void)journal->journal()->commitDistilled(TurnJournalDistillationBatch{},
                                              StyleProfilePayload{"- 旧画像", clock.wallNow(), 12});
    StyleProfileWindow window;
    int round = 0;
    bool reported = false;
    QTimer poll;
    // showStyleProfile blocks until a button is pressed, so the positions can only be reported
    // from inside the window's own event loop, which this timer runs in.
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Waits until the window is really exposed, since a position taken earlier might not be
      // where the button ends up. The flag keeps it to one report a round.
      if (reported || box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed()) return;
      reported = true;
      std::string line = "buttons " + std::to_string(round);
      for (QAbstractButton* button : box->buttons()) {
        // Screen coordinates, which the parent hands to the pointer unchanged.
        const QPoint centre = button->mapToGlobal(button->rect().center());
        line += " " + button->text().toStdString() + "=" + std::to_string(centre.x()) + "," + std::to_string(centre.y());
      }
      profileChildSay(line);
    });
    poll.start(50);
    for (round = 1; round <= 3; ++round) {
      // Must be reset before the window opens, or the timer would stay silent and the parent would
      // wait in vain.
      reported = false;
      journal->showStyleProfile(window);
      // Entered in the round that distils: the journal's executor and Qt's events both have to be
      // turned by hand until the answer is in. After Close or the clearing nothing is in flight
      // and the loop is skipped.
      while (journal->styleDistillInFlight()) {
        main.runUntilIdle();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      const auto profile = journal->journal()->styleProfile();
      // The state carries over from round to round, so "none" after the first round shows that
      // Close reported nothing.
      profileChildSay("done " + std::to_string(round) + " state=" + lastState +
                      " profile=" + (profile && !profile->markdown.empty() ? profile->markdown : "empty"));
    }
  }
  // Ends the child before main() can run the tests in it, and skips the destructors of globals.
  std::_Exit(0);
}();

// A mouse on its own connection to the X server, so the clicks reach the window as input events
// and not as Qt calls.
class Pointer {
 public:
  explicit Pointer(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Pointer() { xcb_disconnect(c_); }
  void click(int x, int y) {
    // The zero after the event type makes the coordinates absolute, measured from the root window.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Requests are buffered by the client. Asking for a reply sends them and returns once the
    // server has dealt with the ones before it; the reply itself is of no interest and is freed.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Where the child said `label` is in its report of `round`.
std::optional<std::pair<int, int>> buttonCentre(const std::string& output, int round, const std::string& label) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The space after the number keeps round 1 from matching a line of round 10.
    if (line.rfind("buttons " + std::to_string(round) + " ", 0) != 0) continue;
    const auto at = line.find(" " + label + "=");
    if (at == std::string::npos) return std::nullopt;
    int x = 0;
    int y = 0;
    // Skips the space, the label and the equals sign: for "Close" that is 5 + 2 = 7 bytes from the
    // match to the first digit.
    if (std::sscanf(line.c_str() + at + label.size() + 2, "%d,%d", &x, &y) != 2) return std::nullopt;
    return std::make_pair(x, y);
  }
  return std::nullopt;
}

TEST(StyleProfileWindowDesktop, CloseDistilAgainAndClearAreClickedInTurn) {
  testing::XvfbDisplay xvfb;
  if (xvfb.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb");
  LoopbackGateway gateway(answer("markdown", "- 新画像"));
  // Starts this same executable again, so the child's code is always the one built with this test.
  testing::ChildProgram child({std::filesystem::read_symlink("/proc/self/exe").string()},
                              {{"RORIDUD_STYLE_PROFILE_WINDOW_CHILD", gateway.url()},
                               {"DISPLAY", xvfb.display()},
                               {"QT_QPA_PLATFORM", "xcb"}});
  Pointer pointer(xvfb.display());
  // The order matters: Close must leave the old profile, distilling replaces it, and clearing then
  // has the new one to remove.
  const std::vector<std::pair<int, std::string>> clicks = {{1, "Close"}, {2, "重新蒸馏"}, {3, "清空画像"}};
  for (const auto& [round, label] : clicks) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(child.waitForLine("buttons " + std::to_string(round) + " ", testing::processBudget))
        << child.errorOutput();
    const auto centre = buttonCentre(child.errorOutput(), round, label);
    ASSERT_TRUE(centre) << child.errorOutput();
    pointer.click(centre->first, centre->second);
    // Without this wait the next round could start while the effect of the click is still under
    // way.
    ASSERT_TRUE(child.waitForLine("done " + std::to_string(round) + " ", testing::processBudget))
        << child.errorOutput();
  }
  const std::string output = child.errorOutput();
  EXPECT_NE(output.find("done 1 state=none profile=- 旧画像"), std::string::npos) << output;
  EXPECT_NE(output.find("done 2 state=风格画像已更新 profile=- 新画像"), std::string::npos) << output;
  EXPECT_NE(output.find("done 3 state=风格画像已清空 profile=empty"), std::string::npos) << output;
  // Of the three clicks only the distilling one may reach the gateway.
  EXPECT_EQ(gateway.requests().size(), 1u);
}

}  // namespace
}  // namespace roridud
