// The result slip on a private desktop (Xvfb, openbox, AT-SPI) beside the Qt test editor, as the application
// composes it: the slip controller with its Qt window, the delivery coordinator, the real delivery lane (AT-SPI,
// the snapshot helper, the X11 clipboard, XTest) and the explicit copy. The slip's controls are found and pressed
// through AT-SPI from this process; the editor keeps the focus throughout.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/PrivacyEffectFence.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "response/delivery/view/QtResultSlipPanel.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/surfaces/ExplicitClipboardCopy.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/DesktopDeliveryLane.hpp"
#include "support/ProcessBudget.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

constexpr char kSlipAnswer[] = "Friday at ten in room 4B";

// The desktop's accessibility adapter, switched on as the launch does, under the delivery lane.
struct SlipDesktopDelivery {
  AtspiAccessibilityBackend backend;
  bool trusted = backend.requestTrust();
  testing::DesktopDeliveryLane delivery{backend, RORIDUD_SNAPSHOT_HELPER};
};

void slipChildSay(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The re-executed child: the application side. It reopens one answer on the slip, says so with the window's id,
// then carries out what the presses through AT-SPI ask for, and exits 0 once the slip was dismissed.
const int kSlipDesktopChild = [] {
  if (std::getenv("RORIDUD_SLIP_DESKTOP_CHILD") == nullptr) return 0;
  int argc = 1;
  char name[] = "roridud-result-slip";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  int status = 1;
  {
    SlipDesktopDelivery desktop;
    testing::DesktopDeliveryLane& delivery = desktop.delivery;
    auto fence = std::make_shared<PrivacyEffectFence>();
    ExplicitClipboardCopy copier({fence, [] { return false; },
                                  [fence](PrivacyEffectPermit p) { return fence->acceptedEpoch(p).has_value(); },
                                  [&delivery]() -> TextDeliveryControlLane& { return delivery.lane(); },
                                  delivery.pasteboard()});
    auto ports = std::make_shared<AppResponseDeliveryPorts>();
    ports->onResultSlipPaste = [&delivery](const ResultSlipPasteProjection& paste) {
      delivery.lane().submit(paste.envelope.canonicalText(), StableRuntimeID<VoiceTurnIDScope>(paste.envelope.turnID()),
                             delivery.capture(), TextDeliveryGenerationFence{paste.envelope.turnID(), 1},
                             TextDeliveryMutationPolicy::fidelityArtifact, 1.5, [paste] { return paste.isAuthorized(); },
                             [](const TextDeliveryLaneOutcome& outcome) {
                               slipChildSay("paste: " + std::string(rawValue(outcome.injection.pasteResult)));
                             });
    };
    ports->onExplicitClipboard = [&copier](const SealedClipboardProjection& copy) {
      copier.copy(copy.envelope.canonicalText(), std::nullopt, [copy] { return copy.isAuthorized(); },
                  [](ExplicitClipboardCopyOutcome outcome) {
                    slipChildSay(outcome == ExplicitClipboardCopyOutcome::copied ? "copy: copied" : "copy: refused " + std::to_string(static_cast<int>(outcome)));
                  });
    };
    auto slip = std::make_shared<ResultSlipController>(QtResultSlipPanel::defaultTargetScreen, true, [] { return true; },
                                                       [](ResultSlipController& c) { return std::make_unique<QtResultSlipPanel>(c); });
    bool panelFocused = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app,
                     [&panelFocused](QWindow* window) { panelFocused = panelFocused || window != nullptr; });
    ResponseDeliveryCoordinator coordinator(slip, ports, [](std::uint64_t g) { return g == 1; });
    ResponseCompiler compiler(ResponseEnvelopeOpen("answer-t1-1", "t1", 1, "en", ResponseSensitivity::personal,
                                                   ResponseOutcome::artifact, {}, std::nullopt, {}, false,
                                                   ResponseDeliveryHint::text, ResponseTextMutationSource::fidelityArtifact,
                                                   std::nullopt));
    const ResponseDeliveryPlan plan{.text = ResponseTextProjection::resultSlip(), .modeGeneration = 1};
    (void)coordinator.deliver(compiler.seal(kSlipAnswer, std::nullopt, Date{787'000'000}), plan,
                              ResponseDeliveryInvocation::explicitReprojection);
    auto& panel = *static_cast<QtResultSlipPanel*>(slip->panel());
    if (slip->active() && panel.isVisible()) {
      slipChildSay("slip visible " + std::to_string(panel.window().winId()));
      const QDeadlineTimer bound(testing::processBudget);
      while (slip->active() && !bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
      // Let the last outcome lines out.
      const QDeadlineTimer settle(500ms);
      while (!settle.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
      slipChildSay(std::string("slip hidden, ever focused ") + (panelFocused ? "1" : "0"));
      status = !slip->active() && !panelFocused ? 0 : 1;
    }
  }
  std::_Exit(status);
}();

testing::AccessibilitySession& slipDesktop() {
  static auto* session = new testing::AccessibilitySession();
  return *session;
}

struct SlipAtspiRelease {
  void operator()(AtspiAccessible* object) const { g_object_unref(object); }
};
using SlipAtspiObject = std::unique_ptr<AtspiAccessible, SlipAtspiRelease>;

std::string slipAtspiText(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// Depth-first below `node`, the first object with `role` and `name` (any name when empty) in application `pid`.
SlipAtspiObject slipFind(AtspiAccessible* node, AtspiRole role, const std::string& name, int depth = 0) {
  if (depth > 24) return nullptr;
  if (atspi_accessible_get_role(node, nullptr) == role &&
      (name.empty() || slipAtspiText(atspi_accessible_get_name(node, nullptr)) == name)) {
    return SlipAtspiObject(static_cast<AtspiAccessible*>(g_object_ref(node)));
  }
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    SlipAtspiObject child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (SlipAtspiObject found = slipFind(child.get(), role, name, depth + 1)) return found;
  }
  return nullptr;
}

SlipAtspiObject slipFindInApplication(pid_t pid, AtspiRole role, const std::string& name) {
  SlipAtspiObject desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    SlipAtspiObject application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!application || atspi_accessible_get_process_id(application.get(), nullptr) != static_cast<guint>(pid)) continue;
    if (SlipAtspiObject found = slipFind(application.get(), role, name)) return found;
  }
  return nullptr;
}

bool slipPress(AtspiAccessible* button) {
  AtspiAction* action = atspi_accessible_get_action_iface(button);
  if (action == nullptr) return false;
  bool pressed = false;
  const gint actions = atspi_action_get_n_actions(action, nullptr);
  for (gint i = 0; i < actions && !pressed; ++i) {
    if (slipAtspiText(atspi_action_get_action_name(action, i, nullptr)) == "Press") {
      pressed = atspi_action_do_action(action, i, nullptr);
    }
  }
  g_object_unref(action);
  return pressed;
}

// The window manager's active window and its _NET_WM_PID, read afresh.
std::optional<std::uint32_t> slipActiveWindowPid(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::optional<std::uint32_t> pid;
  const auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  };
  const auto property = [c](xcb_window_t window, xcb_atom_t name, xcb_atom_t type) -> std::optional<std::uint32_t> {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
      value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  };
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (const auto active = property(root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW); active && *active != 0) {
      pid = property(*active, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    }
  }
  xcb_disconnect(c);
  return pid;
}

// The text of the editor's focused line, read as the delivery reads it.
std::string slipEditorText(pid_t editor) {
  static AtspiAccessibilityBackend backend;
  const auto element = backend.focusedElement(editor);
  const auto count = element ? backend.characterCount(*element) : std::nullopt;
  return count ? backend.stringForRange(*element, {0, *count}).value_or("(unreadable)") : "(no line)";
}

TEST(ResultSlipDesktopTest, TheEditorKeepsFocusWhileTheSlipPastesAndCopies) {
  testing::AccessibilitySession& desktop = slipDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const std::string display = desktop.childEnvironment().at("DISPLAY").value_or("");
  testing::ChildProgram editor({RORIDUD_TEST_EDITOR, "line", "said: ", "6"}, desktop.childEnvironment());
  ASSERT_TRUE(editor.waitForLine("ready", testing::processBudget)) << editor.errorOutput();
  ASSERT_EQ(slipActiveWindowPid(display), static_cast<std::uint32_t>(editor.pid()));

  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_SLIP_DESKTOP_CHILD"] = "1";
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("slip visible", testing::processBudget)) << child.errorOutput();
  ASSERT_EQ(atspi_init(), 0);

  SlipAtspiObject paste;
  SlipAtspiObject copy;
  SlipAtspiObject dismiss;
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  while (!(paste && copy && dismiss) && std::chrono::steady_clock::now() < deadline && child.running()) {
    paste = slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Paste full result");
    copy = slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Copy full result");
    dismiss = slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Dismiss result");
    if (!(paste && copy && dismiss)) (void)child.waitForLine("never written", 200ms);
  }
  ASSERT_TRUE(paste && copy && dismiss) << child.errorOutput();
  EXPECT_TRUE(slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Show full result"));
  EXPECT_EQ(slipActiveWindowPid(display), static_cast<std::uint32_t>(editor.pid())) << "showing took no focus";

  ASSERT_TRUE(slipPress(copy.get()));
  ASSERT_TRUE(child.waitForLine("copy: ", testing::processBudget)) << child.errorOutput();
  EXPECT_TRUE(child.waitForLine("copy: copied", 0ms)) << child.errorOutput();
  {
    X11Pasteboard clipboard(display);
    EXPECT_EQ(clipboard.string(Pasteboard::kPlainTextType), kSlipAnswer);
  }

  // The copy expanded the slip and rebuilt it: its controls are new objects.
  paste = nullptr;
  while (!paste && std::chrono::steady_clock::now() < deadline) {
    paste = slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Paste full result");
    if (!paste) (void)child.waitForLine("never written", 200ms);
  }
  ASSERT_TRUE(paste);
  ASSERT_TRUE(slipPress(paste.get()));
  ASSERT_TRUE(child.waitForLine("paste: ", testing::processBudget)) << child.errorOutput();
  // The read-back that proves the arrival has a fixed bound: on a loaded machine it may end unproven.
  EXPECT_TRUE(child.waitForLine("paste: sent", 0ms) || child.waitForLine("paste: deliveryUnverified", 0ms))
      << child.errorOutput();
  std::string text;
  for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
       std::chrono::steady_clock::now() < until && text != std::string("said: ") + kSlipAnswer;) {
    text = slipEditorText(editor.pid());
    if (text != std::string("said: ") + kSlipAnswer) (void)child.waitForLine("never written", 100ms);
  }
  EXPECT_EQ(text, std::string("said: ") + kSlipAnswer) << child.errorOutput();
  EXPECT_EQ(slipActiveWindowPid(display), static_cast<std::uint32_t>(editor.pid())) << "pasting took no focus";

  dismiss = slipFindInApplication(child.pid(), ATSPI_ROLE_PUSH_BUTTON, "Dismiss result");
  ASSERT_TRUE(dismiss);
  ASSERT_TRUE(slipPress(dismiss.get()));
  EXPECT_TRUE(child.waitForLine("slip hidden, ever focused 0", testing::processBudget)) << child.errorOutput();
  const std::optional<int> status = child.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.errorOutput();
  EXPECT_EQ(slipActiveWindowPid(display), static_cast<std::uint32_t>(editor.pid())) << "hiding gave focus back to nobody else";
}

}  // namespace
}  // namespace roridud
