// The island on a private desktop (Xvfb, openbox, AT-SPI) beside mousepad: it appears at the top centre without
// taking the focus from the editor, stays shown and on top across a workspace switch, names its controls over
// AT-SPI, and a real click on one of its buttons acts; Shift+Super+I gives its answer field the focus, and an
// answer or Escape gives it back to the editor. On an Xorg server of its own it follows the screens.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QDeadlineTimer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "island/AgentIslandGeometry.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandControls.hpp"
#include "island/view/AgentIslandController.hpp"
#include "island/view/AgentIslandTheme.hpp"
#include "app/LinuxAgentIsland.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "../island/IslandOutputs.hpp"
#include "platform/linux/x11/X11IndicatorWindow.hpp"
#include "platform/linux/x11/X11IslandFocus.hpp"
#include "support/XTestTyping.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/DummyXorgDisplay.hpp"
#include "support/ProcessBudget.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

void islandChildSay(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// In a re-executed child that `variable` names: runs `body` with the application and ends the process with the
// status it returns. Elsewhere nothing happens.
template <class Body>
int islandChild(const char* variable, Body body) {
  if (std::getenv(variable) == nullptr) return 0;
  int argc = 1;
  char name[] = "roridud-island";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const int status = body(app);
  std::_Exit(status);
}

// The re-executed child: the island with a question of two options, placed and declared as the application does.
// It reports its window and the option's centre on the screen, then each intent, and exits 0 once an answer came
// without its window ever taking the focus.
const int kIslandDesktopChild = islandChild("RORIDUD_ISLAND_DESKTOP_CHILD", [](QApplication& app) {
  int status = 1;
  {
    using namespace island_view_test;
    bool answered = false;
    bool focused = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app,
                     [&focused](QWindow* window) { focused = focused || window != nullptr; });
    auto shown = presentation(AgentIslandStateKind::question, {summary("run-1", AgentIslandRunPhase::question)});
    shown.interactionSchema = questionSchema({"main", "release"});
    shown.interactionTarget = authority("run-1", ProviderInteractionKind::question);
    AgentIslandContentView::Options options;
    options.presentation = shown;
    options.interactionActionable = true;
    options.intent = [&answered](const AgentIslandIntent& intent) {
      islandChildSay("intent: " + std::to_string(static_cast<int>(intent.kind)) + " " + intent.answer);
      answered = answered || intent.kind == AgentIslandIntent::Kind::answer;
    };
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const IslandRect frame = AgentIslandGeometry::frame(
        AgentIslandGeometry::Surface::question, IslandRect{0, 0, double(screen.width()), double(screen.height())}, 0);
    const QRect placed(screen.x() + int(frame.x), screen.y() + screen.height() - int(frame.y + frame.height),
                       int(frame.width), int(frame.height));
    AgentIslandPanel panel;
    panel.setGeometry(placed);
    auto* content = new AgentIslandContentView(placed.size(), options, &panel);
    content->move(0, 0);
    X11IndicatorWindow::declareOnEveryDesktop(static_cast<std::uint32_t>(panel.winId()));
    panel.show();
    QCoreApplication::processEvents();
    AgentIslandButton* option = nullptr;
    for (auto* button : content->findChildren<AgentIslandButton*>()) {
      if (button->text() == "main") option = button;
    }
    // Within the window: where the window is, the test reads from the X server when it clicks.
    const QPoint centre = option->mapTo(&panel, option->rect().center());
    islandChildSay("island visible " + std::to_string(panel.winId()) + " at " + std::to_string(placed.x()) + " " +
                   std::to_string(placed.y()) + " option " + std::to_string(centre.x()) + " " +
                   std::to_string(centre.y()));
    const QDeadlineTimer bound(testing::processBudget * 2);
    while (!answered && !bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
    islandChildSay(std::string("done, ever focused ") + (focused ? "1" : "0"));
    status = answered && !focused ? 0 : 1;
  }
  return status;
});

testing::AccessibilitySession& islandDesktop() {
  static auto* session = new testing::AccessibilitySession();
  return *session;
}

// A short X connection of the test's own.
class IslandX11 {
 public:
  explicit IslandX11(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~IslandX11() { xcb_disconnect(c_); }
  IslandX11(const IslandX11&) = delete;
  IslandX11& operator=(const IslandX11&) = delete;

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }
  std::vector<std::uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom(name), type, 0, 1024), nullptr);
    std::vector<std::uint32_t> values;
    if (reply != nullptr) {
      const auto* data = static_cast<std::uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
  }
  std::optional<std::uint32_t> activeWindowPid() {
    const auto active = property(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const auto pid = property(active[0], "_NET_WM_PID", XCB_ATOM_CARDINAL);
    return pid.empty() ? std::nullopt : std::optional<std::uint32_t>(pid[0]);
  }
  std::optional<std::uint32_t> currentDesktop() {
    const auto desktop = property(root_, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    return desktop.empty() ? std::nullopt : std::optional<std::uint32_t>(desktop[0]);
  }
  void switchToDesktop(std::uint32_t desktop) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = atom("_NET_CURRENT_DESKTOP");
    event.data.data32[0] = desktop;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }
  bool viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    const bool shown = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return shown;
  }
  // The managed window on top of the window manager's stacking order.
  std::optional<std::uint32_t> topmostClient() {
    const auto stacking = property(root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    return stacking.empty() ? std::nullopt : std::optional<std::uint32_t>(stacking.back());
  }
  std::optional<std::uint32_t> windowOfPid(std::uint32_t pid) {
    for (std::uint32_t window : property(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
      const auto owner = property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
      if (!owner.empty() && owner[0] == pid) return window;
    }
    return std::nullopt;
  }
  // The window's top-left corner on the root window, as the server has it now.
  std::optional<std::pair<int, int>> originOf(xcb_window_t window) {
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
    if (reply == nullptr) return std::nullopt;
    const std::pair<int, int> origin{reply->dst_x, reply->dst_y};
    std::free(reply);
    return origin;
  }
  std::optional<int> widthOf(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    const std::optional<int> width = geometry != nullptr ? std::optional<int>(geometry->width) : std::nullopt;
    std::free(geometry);
    return width;
  }
  std::optional<QSize> sizeOf(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    const std::optional<QSize> size =
        geometry != nullptr ? std::optional<QSize>(QSize(geometry->width, geometry->height)) : std::nullopt;
    std::free(geometry);
    return size;
  }
  // Whether `window`'s _NET_WM_STATE holds each of `states`.
  bool hasStates(xcb_window_t window, std::initializer_list<const char*> states) {
    const auto held = property(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::ranges::all_of(states, [&](const char* name) { return std::ranges::count(held, atom(name)) == 1; });
  }
  // From now on, counts the times `window` is unmapped.
  void watchUnmaps(xcb_window_t window) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  int unmapsSoFar() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      unmaps_ += (event->response_type & 0x7f) == XCB_UNMAP_NOTIFY ? 1 : 0;
      std::free(event);
    }
    return unmaps_;
  }
  // Paints the desktop itself (the root window, which openbox leaves alone) in `rgb`.
  void paintDesktop(std::uint32_t rgb) {
    xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // What the screen shows in `area` (clipped to the screen), as a picture.
  QImage screenshot(QRect area) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    area &= QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(area.x()),
                      static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0U),
        nullptr);
    QImage image;
    if (reply != nullptr && xcb_get_image_data_length(reply) == area.width() * area.height() * 4) {
      image = QImage(xcb_get_image_data(reply), area.width(), area.height(), QImage::Format_RGB32).copy();
    }
    std::free(reply);
    return image;
  }

  void click(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, 0, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, 30, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  int unmaps_ = 0;
};

struct IslandAtspiRelease {
  void operator()(AtspiAccessible* object) const { g_object_unref(object); }
};
using IslandAtspiObject = std::unique_ptr<AtspiAccessible, IslandAtspiRelease>;

std::string islandAtspiText(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

IslandAtspiObject islandFind(AtspiAccessible* node, const std::string& name, int depth = 0) {
  if (depth > 24) return nullptr;
  if (islandAtspiText(atspi_accessible_get_name(node, nullptr)) == name) {
    return IslandAtspiObject(static_cast<AtspiAccessible*>(g_object_ref(node)));
  }
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    IslandAtspiObject child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (IslandAtspiObject found = islandFind(child.get(), name, depth + 1)) return found;
  }
  return nullptr;
}

IslandAtspiObject islandFindInApplication(pid_t pid, const std::string& name) {
  IslandAtspiObject desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    IslandAtspiObject application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!application || atspi_accessible_get_process_id(application.get(), nullptr) != static_cast<guint>(pid)) continue;
    if (IslandAtspiObject found = islandFind(application.get(), name)) return found;
  }
  return nullptr;
}

// Mousepad on the island's desktop, with a document of its own named after `name`.
testing::ChildProgram islandEditor(testing::AccessibilitySession& desktop, const std::string& name) {
  const auto document = desktop.home() / (name + ".txt");
  std::ofstream(document) << name;
  return testing::ChildProgram({"/usr/bin/mousepad", document.string()}, desktop.childEnvironment());
}

template <class Condition>
bool islandWaitFor(testing::ChildProgram& child, Condition condition) {
  for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
       std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    (void)child.waitForLine("never written", 100ms);
  }
  return condition();
}

TEST(AgentIslandDesktopTest, TheIslandShowsOnEveryWorkspaceWithoutTakingFocusAndItsButtonsAct) {
  testing::AccessibilitySession& desktop = islandDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const std::string display = desktop.childEnvironment().at("DISPLAY").value_or("");
  IslandX11 x11(display);
  testing::ChildProgram editor = islandEditor(desktop, "notes");
  ASSERT_TRUE(islandWaitFor(editor, [&] { return x11.activeWindowPid() == std::uint32_t(editor.pid()); }))
      << editor.errorOutput();

  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_ISLAND_DESKTOP_CHILD"] = "1";
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("island visible", testing::processBudget)) << child.errorOutput();
  unsigned long window = 0;
  int x = 0;
  int y = 0;
  int optionX = 0;
  int optionY = 0;
  const std::string report = child.errorOutput();
  const auto at = report.find("island visible ");
  ASSERT_EQ(std::sscanf(report.c_str() + at, "island visible %lu at %d %d option %d %d", &window, &x, &y, &optionX,
                        &optionY),
            5);
  EXPECT_EQ(y, 0) << "attached to the top edge";
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.viewable(static_cast<xcb_window_t>(window)); }));
  EXPECT_EQ(x11.activeWindowPid(), std::uint32_t(editor.pid())) << "showing took no focus";
  EXPECT_EQ(x11.property(static_cast<xcb_window_t>(window), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
            std::vector<std::uint32_t>{0xFFFFFFFF});

  // Accessibility names of the island, read back from its process.
  ASSERT_EQ(atspi_init(), 0);
  IslandAtspiObject option;
  ASSERT_TRUE(islandWaitFor(child, [&] { return (option = islandFindInApplication(child.pid(), "main")) != nullptr; }))
      << child.errorOutput();
  EXPECT_EQ(atspi_accessible_get_role(option.get(), nullptr), ATSPI_ROLE_PUSH_BUTTON);
  EXPECT_EQ(islandAtspiText(atspi_accessible_get_description(option.get(), nullptr)), "Answer with exact option: main");
  EXPECT_TRUE(islandFindInApplication(child.pid(), "Roridud Agent Island"));
  EXPECT_TRUE(islandFindInApplication(child.pid(), "Show all sessions"));
  EXPECT_TRUE(islandFindInApplication(child.pid(), "Stop run"));
  // Qt 6.4 does not publish object names as AT-SPI identifiers: the labels are found by their text.
  EXPECT_TRUE(islandFindInApplication(child.pid(), "voice-app run-1"));
  EXPECT_TRUE(islandFindInApplication(child.pid(), "1 session"));

  // Another workspace: the editor goes, the island stays shown and on top.
  const auto editorWindow = x11.windowOfPid(std::uint32_t(editor.pid()));
  ASSERT_TRUE(editorWindow.has_value());
  x11.switchToDesktop(1);
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.currentDesktop() == 1U && !x11.viewable(*editorWindow); }))
      << "the window manager did not switch workspaces";
  EXPECT_TRUE(x11.viewable(static_cast<xcb_window_t>(window)));
  x11.switchToDesktop(0);
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.currentDesktop() == 0U && x11.viewable(*editorWindow); }));
  EXPECT_EQ(x11.topmostClient(), std::uint32_t(window));
  EXPECT_TRUE(islandWaitFor(child, [&] { return x11.activeWindowPid() == std::uint32_t(editor.pid()); }));

  // A real click on an option answers with it; the editor keeps the focus. The click goes where the server has
  // the window once its position held still over a few reads, since the window manager may still be moving it
  // after the workspace switch; a click that still missed is made again from a fresh read.
  const auto settledOrigin = [&]() -> std::optional<std::pair<int, int>> {
    std::optional<std::pair<int, int>> last;
    int steady = 0;
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         steady < 5 && std::chrono::steady_clock::now() < until;) {
      const auto origin = x11.originOf(static_cast<xcb_window_t>(window));
      steady = origin && origin == last ? steady + 1 : 0;
      last = origin;
      (void)child.waitForLine("never written", 50ms);
    }
    return steady >= 5 ? last : std::nullopt;
  };
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    const auto origin = settledOrigin();
    ASSERT_TRUE(origin.has_value()) << "the island kept moving";
    x11.click(origin->first + optionX, origin->second + optionY);
    answered = child.waitForLine("intent: 1 main", 20s);
  }
  ASSERT_TRUE(answered) << child.errorOutput();
  EXPECT_TRUE(child.waitForLine("done, ever focused 0", testing::processBudget)) << child.errorOutput();
  const std::optional<int> status = child.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.errorOutput();
  EXPECT_EQ(x11.activeWindowPid(), std::uint32_t(editor.pid())) << "the click took no focus";
}

// The island as the application puts it together on X (makeLinuxAgentIsland): its controller takes the window
// that had focus from the active-window property and hands focus back through the window manager, and the global
// Shift+Super+I grabbed on the root window focuses its answer field. Each answer and log line is reported; the
// child runs until it is killed. With RORIDUD_ISLAND_FOCUS_CHILD=approval it shows an approval instead; with
// "settings" it reports how the desktop's settings shape the island.
const int kIslandFocusChild = islandChild("RORIDUD_ISLAND_FOCUS_CHILD", [](QApplication&) -> int {
  {
    std::unique_ptr<AgentIslandController> island =
        makeLinuxAgentIsland([](const std::string& line) { islandChildSay("log: " + line); });
    island->onAction = [](const AgentIslandAction& action) { islandChildSay("action: answer " + action.response); };
    island_test::OutputMaker outputs;
    const std::string mode = std::getenv("RORIDUD_ISLAND_FOCUS_CHILD");
    const RuntimeOutput asked =
        mode == "approval"
            ? outputs.asking("run-1", RuntimeOutputKind::approval, island_test::OutputMaker::approvalSchema())
            : outputs.asking("run-1", RuntimeOutputKind::question, island_test::OutputMaker::freeQuestion());
    island->consume(asked, false);
    // The island's content as the desktop's settings shape it, reported at each change: whether it is drawn for
    // high contrast and, once the question is settled and the run works again, whether its glyph moves. The
    // question is settled, animated unless motion is reduced, once high contrast has come.
    QTimer settingsReport;
    std::string reported;
    bool settled = false;
    QObject::connect(&settingsReport, &QTimer::timeout, [&] {
      const AgentIslandContentView* content = island->content();
      if (content == nullptr) return;
      std::string now = std::string("settings contrast=") + (content->highContrast ? "1" : "0");
      if (!content->workingGlyphViews().empty()) {
        now += std::string(" moving=") + (content->workingGlyphViews().front()->phase != 0 ? "1" : "0");
      }
      if (now != reported) islandChildSay(reported = now);
      if (settled || !content->highContrast) return;
      settled = true;
      island->consume(outputs.settling(asked, RuntimeOutputKind::interactionResolved), true);
      islandChildSay(std::string("settled, resizing ") +
                     (island->panel()->resizeDurationOverride.has_value() ? "animated" : "at once"));
    });
    if (mode == "settings") settingsReport.start(50);
    QCoreApplication::processEvents();
    islandChildSay("island ready " + std::to_string(island->panel() != nullptr ? island->panel()->winId() : 0));
    const QDeadlineTimer bound(testing::processBudget * 6);
    while (!bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return 0;
});

bool islandKey(const std::string& display, std::uint32_t keysym) {
  return testing::sendKeyEvents(display.c_str(), keysym, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
}

// Shift+Super+I with a lock key (Caps Lock, Num Lock) toggled on around it, when one is given: the grab ignores
// both.
void islandShortcut(const std::string& display, std::optional<std::uint32_t> lock) {
  if (lock) {
    ASSERT_TRUE(islandKey(display, *lock));
  }
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffe1, {{XCB_KEY_PRESS}}));  // Shift_L
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffeb, {{XCB_KEY_PRESS}}));  // Super_L
  ASSERT_TRUE(islandKey(display, 'i'));
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffeb, {{XCB_KEY_RELEASE}}));
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffe1, {{XCB_KEY_RELEASE}}));
  if (lock) {
    ASSERT_TRUE(islandKey(display, *lock));
  }
}

TEST(AgentIslandDesktopTest, TheFocusShortcutFocusesTheAnswerAndFocusGoesBackToTheEditor) {
  testing::AccessibilitySession& desktop = islandDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const std::string display = desktop.childEnvironment().at("DISPLAY").value_or("");
  IslandX11 x11(display);
  testing::ChildProgram editor = islandEditor(desktop, "focus");
  const auto editorActive = [&] { return x11.activeWindowPid() == std::uint32_t(editor.pid()); };
  ASSERT_TRUE(islandWaitFor(editor, editorActive)) << editor.errorOutput();

  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_ISLAND_FOCUS_CHILD"] = "1";
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("island ready", testing::processBudget)) << child.errorOutput();
  ASSERT_EQ(child.errorOutput().find("log: "), std::string::npos) << "the shortcut was grabbed\n"
                                                                  << child.errorOutput();
  const auto islandActive = [&] { return x11.activeWindowPid() == std::uint32_t(child.pid()); };
  unsigned long window = 0;
  const std::string report = child.errorOutput();
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("island ready "), "island ready %lu", &window), 1);
  ASSERT_NE(window, 0UL);
  // The window manager asked to activate a window it does not manage yet ignores the request: the shortcut is
  // pressed once the island is on screen.
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.viewable(static_cast<xcb_window_t>(window)); }));
  EXPECT_TRUE(editorActive()) << "showing the island took no focus";

  const auto key = [&](std::uint32_t keysym) { return islandKey(display, keysym); };
  const auto shortcut = [&](std::optional<std::uint32_t> lock) { islandShortcut(display, lock); };
  constexpr std::uint32_t capsLock = 0xffe5;
  constexpr std::uint32_t numLock = 0xff7f;

  // The shortcut gives the island focus; an answer typed there is sent, and focus goes back to the editor.
  shortcut(std::nullopt);
  ASSERT_TRUE(islandWaitFor(child, islandActive)) << child.errorOutput();
  for (const char c : std::string("main")) ASSERT_TRUE(key(static_cast<std::uint32_t>(c)));
  ASSERT_TRUE(key(0xff0d));  // Return
  ASSERT_TRUE(child.waitForLine("action: answer main", testing::processBudget)) << child.errorOutput();
  EXPECT_TRUE(islandWaitFor(child, editorActive)) << "the answer handed focus back";

  // Again with Caps Lock on, then with Num Lock on; each time Escape ends the lease and the editor is active again.
  for (const std::uint32_t lock : {capsLock, numLock}) {
    SCOPED_TRACE(lock == capsLock ? "Caps Lock" : "Num Lock");
    shortcut(lock);
    ASSERT_TRUE(islandWaitFor(child, islandActive)) << child.errorOutput();
    ASSERT_TRUE(key(0xff1b));  // Escape
    EXPECT_TRUE(islandWaitFor(child, editorActive)) << "Escape handed focus back\n" << child.errorOutput();
  }
  EXPECT_EQ(child.errorOutput().find("action: answer main", child.errorOutput().find("action: answer main") + 1),
            std::string::npos)
      << "one answer only";
}

// The program's own island with an approval waiting: declared on every workspace, above others and out of the
// task bar and pager; a focus round trip (Shift+Super+I, then Escape) keeps its window mapped, and the approval
// is then on the screen of every workspace, drawn in the island's shape on a desktop without a compositing manager.
TEST(AgentIslandDesktopTest, AWaitingApprovalStaysOnEveryWorkspaceThroughAFocusRoundTrip) {
  testing::AccessibilitySession& desktop = islandDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const std::string display = desktop.childEnvironment().at("DISPLAY").value_or("");
  IslandX11 x11(display);
  testing::ChildProgram editor = islandEditor(desktop, "approval");
  const auto editorActive = [&] { return x11.activeWindowPid() == std::uint32_t(editor.pid()); };
  ASSERT_TRUE(islandWaitFor(editor, editorActive)) << editor.errorOutput();
  const QRect top(0, 0, 1280, 240);
  // The desktop itself (on every workspace) is light grey from now on.
  constexpr QRgb desktopGrey = 0xC8C8C8;
  x11.paintDesktop(desktopGrey);

  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_ISLAND_FOCUS_CHILD"] = "approval";
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("island ready", testing::processBudget)) << child.errorOutput();
  unsigned long id = 0;
  const std::string report = child.errorOutput();
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("island ready "), "island ready %lu", &id), 1);
  const auto window = static_cast<xcb_window_t>(id);
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.viewable(window); }));
  EXPECT_EQ(x11.property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<std::uint32_t>{0xFFFFFFFF});
  // Openbox keeps no sticky state of its own: every desktop is its way of saying it.
  EXPECT_TRUE(x11.hasStates(window, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}));

  x11.watchUnmaps(window);
  islandShortcut(display, std::nullopt);
  ASSERT_TRUE(islandWaitFor(child, [&] { return x11.activeWindowPid() == std::uint32_t(child.pid()); }))
      << child.errorOutput();
  ASSERT_TRUE(islandKey(display, 0xff1b));  // Escape
  ASSERT_TRUE(islandWaitFor(child, editorActive)) << "Escape handed focus back";
  EXPECT_EQ(x11.unmapsSoFar(), 0) << "the focus round trip kept the window mapped";
  EXPECT_EQ(x11.property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<std::uint32_t>{0xFFFFFFFF});

  for (const std::uint32_t workspace : {1U, 2U, 3U, 0U}) {
    SCOPED_TRACE("workspace " + std::to_string(workspace));
    x11.switchToDesktop(workspace);
    ASSERT_TRUE(islandWaitFor(child, [&] { return x11.currentDesktop() == workspace; }));
    EXPECT_TRUE(islandWaitFor(child, [&] { return x11.viewable(window); }));
    if (workspace == 3) {
      // No compositing manager runs here, so the island is cut to its outline: below its rounded lower corners
      // the desktop shows, not black squares, while its body is the island's colour. (Until then, whatever an
      // earlier test showed there may still be going.)
      EXPECT_FALSE(X11IndicatorWindow::compositingManagerRunning(display));
      const auto origin = x11.originOf(window);
      const auto size = x11.sizeOf(window);
      ASSERT_TRUE(origin && size);
      const int bottom = origin->second + size->height() - 1;
      const auto block = [](const QImage& image, QPoint corner) {
        std::vector<QRgb> pixels;
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 3; ++dx) pixels.push_back(image.pixel(corner + QPoint(dx, -dy)) & 0xFFFFFF);
        }
        return pixels;
      };
      const QPoint corners[] = {QPoint(origin->first, bottom), QPoint(origin->first + size->width() - 3, bottom)};
      const QPoint body(origin->first + size->width() / 2, bottom - 4);
      QImage shown;
      EXPECT_TRUE(islandWaitFor(child, [&] {
        shown = x11.screenshot(top);
        return std::ranges::all_of(corners, [&](QPoint corner) {
                 return block(shown, corner) == std::vector<QRgb>(9, desktopGrey);
               }) &&
               QColor(shown.pixel(body)).rgb() == AgentIslandTheme::silhouette().rgb();
      })) << "corners " << std::hex << block(shown, corners[0])[0] << " " << block(shown, corners[1])[0] << " body "
          << shown.pixel(body);
      QDir().mkpath(QString::fromUtf8(RORIDUD_ISLAND_RENDERS));
      shown.save(QString::fromUtf8(RORIDUD_ISLAND_RENDERS) + QStringLiteral("/desktop-approval.png"));
    }
  }
  EXPECT_TRUE(child.running()) << child.errorOutput();
}

// The program's island follows the desktop's settings while it shows a question: the user's settings panel (here,
// GSettings' keyfile, rewritten as a whole) turns animations off and high contrast on, then back.
TEST(AgentIslandDesktopTest, TheDesktopsReduceMotionAndHighContrastReachTheShownQuestion) {
  testing::AccessibilitySession& desktop = islandDesktop();
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const auto configuration = desktop.home() / "settings-config";
  const auto keyfile = configuration / "glib-2.0" / "settings" / "keyfile";
  std::filesystem::create_directories(keyfile.parent_path());
  const auto setDesktop = [&](bool animations, bool contrast) {
    const auto written = keyfile.string() + ".new";
    std::ofstream(written) << "[org/gnome/desktop/interface]\nenable-animations=" << (animations ? "true" : "false")
                           << "\n\n[org/gnome/desktop/a11y/interface]\nhigh-contrast=" << (contrast ? "true" : "false")
                           << "\n";
    std::filesystem::rename(written, keyfile);
  };
  setDesktop(true, false);

  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_ISLAND_FOCUS_CHILD"] = "settings";
  environment["GSETTINGS_BACKEND"] = "keyfile";
  environment["XDG_CONFIG_HOME"] = configuration.string();
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ASSERT_TRUE(child.waitForLine("settings contrast=0", testing::processBudget)) << child.errorOutput();
  setDesktop(false, true);
  ASSERT_TRUE(child.waitForLine("settings contrast=1", testing::processBudget)) << child.errorOutput();
  ASSERT_TRUE(child.waitForLine("settled, resizing", testing::processBudget)) << child.errorOutput();
  EXPECT_TRUE(child.waitForLine("settled, resizing at once", 0ms)) << child.errorOutput();
  EXPECT_TRUE(child.waitForLine("settings contrast=1 moving=0", testing::processBudget)) << child.errorOutput();
  setDesktop(true, false);
  EXPECT_TRUE(child.waitForLine("settings contrast=0 moving=1", testing::processBudget)) << child.errorOutput();
}

// The island as screens come and go, on an X server whose monitors change under it (Xorg's dummy driver driven
// with xrandr): it stays on the primary screen when another one is plugged in, follows the primary to the new
// screen, and moves back when the screen it is on is unplugged. The child reports its window, then the number of
// screens after each change once the controller has handled it.
const int kIslandScreensChild = islandChild("RORIDUD_ISLAND_SCREENS_CHILD", [](QApplication& app) {
  AgentIslandController island{AgentIslandModel(AgentIslandModel::Configuration{})};
  island_test::OutputMaker outputs;
  island.consume(outputs.asking("run-1", RuntimeOutputKind::question, island_test::OutputMaker::freeQuestion()),
                 false);
  // Queued behind the controller's own relocation, which it posts from the same signals.
  const auto report = [&app] {
    QMetaObject::invokeMethod(
        &app, [] { islandChildSay("screens " + std::to_string(QGuiApplication::screens().size())); },
        Qt::QueuedConnection);
  };
  QObject::connect(&app, &QGuiApplication::screenAdded, &app, report);
  QObject::connect(&app, &QGuiApplication::screenRemoved, &app, report);
  QCoreApplication::processEvents();
  islandChildSay("island window " + std::to_string(island.panel() != nullptr ? island.panel()->winId() : 0));
  const QDeadlineTimer bound(testing::processBudget * 6);
  while (!bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
  return 0;
});

TEST(AgentIslandSecondScreenTest, TheIslandFollowsThePrimaryScreenAsScreensAreAddedAndRemoved) {
  testing::DummyXorgDisplay server;
  if (server.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xorg with the dummy driver did not start");
  testing::ChildProgram child({"/proc/self/exe"}, {{"RORIDUD_ISLAND_SCREENS_CHILD", "1"},
                                                   {"DISPLAY", server.display()},
                                                   {"QT_QPA_PLATFORM", "xcb"},
                                                   {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(child.waitForLine("island window ", testing::processBudget)) << child.errorOutput();
  unsigned long window = 0;
  const std::string report = child.errorOutput();
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("island window "), "island window %lu", &window), 1);
  ASSERT_NE(window, 0UL);

  IslandX11 x11(server.display());
  // Until the island sits at the top of the screen whose left edge is `left` (1024 wide), centred.
  const auto placedOn = [&](int left) {
    std::optional<std::pair<int, int>> origin;
    std::optional<int> width;
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         std::chrono::steady_clock::now() < until;) {
      origin = x11.viewable(xcb_window_t(window)) ? x11.originOf(xcb_window_t(window)) : std::nullopt;
      width = x11.widthOf(xcb_window_t(window));
      if (origin && width && std::abs(origin->first + *width / 2 - (left + 512)) <= 1 && origin->second <= 0) {
        return ::testing::AssertionSuccess();
      }
      (void)child.waitForLine("never written", 100ms);
    }
    return ::testing::AssertionFailure() << "island at " << (origin ? std::to_string(origin->first) : "nowhere")
                                       << " wide " << width.value_or(0) << "\n" << child.errorOutput();
  };

  EXPECT_TRUE(placedOn(0));

  // A second screen to the right, not primary: the island stays where it is.
  ASSERT_TRUE(server.plugIn("DUMMY1", 1024, false));
  ASSERT_TRUE(child.waitForLine("screens 2", testing::processBudget)) << child.errorOutput();
  EXPECT_TRUE(placedOn(0));

  // The new screen becomes primary: the island goes with it.
  ASSERT_TRUE(server.xrandr({"--output", "DUMMY1", "--primary"}));
  EXPECT_TRUE(placedOn(1024));

  // Unplugging the screen the island is on brings it back to the one left.
  ASSERT_TRUE(server.xrandr({"--output", "DUMMY1", "--off"}));
  ASSERT_TRUE(child.waitForLine("screens 1", testing::processBudget)) << child.errorOutput();
  EXPECT_TRUE(placedOn(0));

  // Plugged in again as primary from the start, it takes the island at once.
  ASSERT_TRUE(server.plugIn("DUMMY1", 1024, true));
  EXPECT_TRUE(placedOn(1024));
  EXPECT_TRUE(child.running()) << child.errorOutput();
}

}  // namespace
}  // namespace roridud
