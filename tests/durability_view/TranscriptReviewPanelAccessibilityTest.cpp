/*
 * One test binary plays both sides here. With a marker variable in its environment, a static
 * initializer runs the application side and exits before GoogleTest can start; without it, the
 * test launches the same binary with the variable set. The parent then searches the accessible
 * tree over AT-SPI, invokes the button's Press action and follows the child through its standard
 * error lines and exit status. The printed wording is therefore a contract between the two halves.
 */
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "durability/TranscriptReviewController.hpp"
#include "durability/TranscriptReviewFlow.hpp"
#include "durability/TranscriptReviewTestHost.hpp"
#include "durability/view/QtTranscriptReviewPanel.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/ProcessBudget.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// The re-executed child: the application side on the private desktop. It presents one review through the real
// flow and Qt panel, says so on standard error, and exits 0 once the flow started the unified voice turn with
// the reading that a press through AT-SPI chose (1 when nothing arrives in time).
const int kReviewAccessibilityChild = [] {
  if (std::getenv("RORIDUD_REVIEW_ATSPI_CHILD") == nullptr) return 0;
  int argc = 1;
  char name[] = "roridud-review-panel";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Failure is the default; the status turns 0 only past every check in the block below.
  int status = 1;
  {
    ManualClock clock;
    ManualExecutor main;
    const TurnReference turn = testing::reviewTestTurn();
    testing::TranscriptReviewTestHost host(turn);
    TranscriptReviewController controller(QtTranscriptReviewPanel::defaultTargetScreen, true,
                                          [](TranscriptReviewController& c) {
                                            return std::make_unique<QtTranscriptReviewPanel>(c);
                                          });
    TranscriptReviewFlow flow(host, controller, clock, main);
    // The panel must never take the keyboard from the application the user dictates into.
    bool panelFocused = false;
    // Connected before the review is presented, so focus taken by the show itself counts too. The
    // flag is sticky: a later loss of focus, reported as a null window, does not clear it.
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app,
                     [&panelFocused](QWindow* window) { panelFocused = panelFocused || window != nullptr; });
    if (flow.presentTranscriptReview(testing::reviewTestResult(turn), turn)) {
      std::fprintf(stderr, "review visible\n");
      std::fflush(stderr);
      // The press arrives as an event in this process, so the loop must keep processing events
      // while it waits.
      const QDeadlineTimer bound(testing::processBudget);
      while (host.started.empty() && !bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
      const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
      // 280 is half the panel's width of 560, and 18 is the gap at the top. An available area 1920
      // wide at the origin gives 680,18.
      const QPoint expected(area.x() + area.width() / 2 - 280, area.y() + 18);
      const QWidget& window = static_cast<QtTranscriptReviewPanel*>(controller.panel())->window();
      std::fprintf(stderr, "panel at %d,%d (expected %d,%d), focused %d\n", window.x(), window.y(), expected.x(),
                   expected.y(), panelFocused ? 1 : 0);
      // One started turn alone is not enough: nothing may have been settled, no review may remain
      // pending, and the window must be unfocused and in place.
      if (host.started.size() == 1 && host.settled.empty() && !flow.pendingTranscriptReview() && !panelFocused &&
          window.pos() == expected) {
        const TurnFinalResult& chosen = host.started[0];
        std::fprintf(stderr, "voice turn started: %s: %s\n",
                     std::string(rawValue(*chosen.transcriptSource)).c_str(), chosen.finalText.c_str());
        status = 0;
      }
    }
  }
  std::fflush(stderr);
  // _Exit ends the process inside static initialization, so main never runs in the child. It need
  // not flush streams, hence the flush before it.
  std::_Exit(status);
}();

// Created on the first call and never deleted. The child exits before any test calls this, so it
// starts no session of its own.
testing::AccessibilitySession& reviewDesktop() {
  static auto* session = new testing::AccessibilitySession();
  return *session;
}

struct AtspiObjectRelease {
  void operator()(AtspiAccessible* object) const { g_object_unref(object); }
};
using AtspiObject = std::unique_ptr<AtspiAccessible, AtspiObjectRelease>;

// Takes ownership of `text` and frees it; null becomes an empty string.
std::string atspiText(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// Depth-first through the accessible tree below `node`, the first object with `role` and `name`.
AtspiObject findAccessible(AtspiAccessible* node, AtspiRole role, const std::string& name, int depth = 0) {
  // Bounds the recursion: the start node is depth 0, and nodes down to depth 24 are still
  // examined.
  if (depth > 24) return nullptr;
  if (atspi_accessible_get_role(node, nullptr) == role &&
      atspiText(atspi_accessible_get_name(node, nullptr)) == name) {
    // `node` is borrowed from the caller, whose handle drops its own reference, so the result
    // needs one more.
    return AtspiObject(static_cast<AtspiAccessible*>(g_object_ref(node)));
  }
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiObject child(atspi_accessible_get_child_at_index(node, i, nullptr));
    // A child can disappear between the count and this call, so a null is skipped.
    if (!child) continue;
    if (AtspiObject found = findAccessible(child.get(), role, name, depth + 1)) return found;
  }
  return nullptr;
}

AtspiObject findOnDesktop(AtspiRole role, const std::string& name) {
  AtspiObject desktop(atspi_get_desktop(0));
  return desktop ? findAccessible(desktop.get(), role, name) : nullptr;
}

TEST(TranscriptReviewPanelAccessibilityTest, ACandidateButtonPressedThroughAtspiReachesTheFlow) {
  testing::AccessibilitySession& desktop = reviewDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_REVIEW_ATSPI_CHILD"] = "1";
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("review visible", testing::processBudget)) << child.errorOutput();
  // atspi_init returns 0 for a first successful initialization and 1 if the library is already
  // initialized, so this expects no earlier call in the process.
  ASSERT_EQ(atspi_init(), 0);

  // The window registers its accessible tree with the registry shortly after it is shown; look again each time
  // the child writes or a short wait passes, within a bound.
  AtspiObject live;
  AtspiObject whole;
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  // A child that has exited ends the search at once instead of using up the whole budget.
  while (!(live && whole) && std::chrono::steady_clock::now() < deadline && child.running()) {
    live = findOnDesktop(ATSPI_ROLE_PUSH_BUTTON, "Use live transcript");
    whole = findOnDesktop(ATSPI_ROLE_PUSH_BUTTON, "Use whole recording transcript");
    if (!(live && whole)) (void)child.waitForLine("never written", 200ms);
  }
  ASSERT_TRUE(live && whole) << child.errorOutput();
  EXPECT_EQ(atspiText(atspi_accessible_get_description(live.get(), nullptr)),
            QtTranscriptReviewPanel::kGroupHelp);
  EXPECT_TRUE(findOnDesktop(ATSPI_ROLE_PUSH_BUTTON, "Dismiss transcript choices"));
  EXPECT_TRUE(findOnDesktop(ATSPI_ROLE_LABEL, "Which transcript did you say?"));

  // This returns a new reference, released by the g_object_unref after the press.
  AtspiAction* action = atspi_accessible_get_action_iface(live.get());
  ASSERT_NE(action, nullptr);
  gint press = -1;
  const gint actions = atspi_action_get_n_actions(action, nullptr);
  // The action is looked up by name, so its index may change; -1 remains if there is none.
  for (gint i = 0; i < actions; ++i) {
    if (atspiText(atspi_action_get_action_name(action, i, nullptr)) == "Press") press = i;
  }
  ASSERT_GE(press, 0);
  GError* error = nullptr;
  EXPECT_TRUE(atspi_action_do_action(action, press, &error));
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(action);

  // The child prints this line only after its own checks passed, and "streaming" shows that the
  // live button's reading was chosen.
  EXPECT_TRUE(child.waitForLine("voice turn started: streaming: transfer 50 to Ann", testing::processBudget)) << child.errorOutput();
  const std::optional<int> status = child.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value());
  // The exit code has meaning only for a normal exit, so WIFEXITED comes first.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.errorOutput();
}

}  // namespace
}  // namespace roridud
