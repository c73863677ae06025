// The speaking indicator's window as the application makes it, on a real X server with a window manager
// (Xvfb and openbox): clicks at its centre reach the window below, it stays on screen when the desktop changes,
// and without a compositing manager it is drawn as an opaque capsule rather than a black box.

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/LinuxAppPorts.hpp"
#include "audio/SpeakingIndicatorMode.hpp"
#include "audio/view/QtSpeakingIndicatorPanel.hpp"
#include "platform/linux/x11/X11IndicatorWindow.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/Eventually.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// The re-executed child: the application's panel, shown resting (level 0), its native window announced on
// standard error; it then keeps drawing until the test ends it.
const int kIndicatorWindowChild = [] {
  if (std::getenv("RORIDUD_INDICATOR_WINDOW_CHILD") == nullptr) return 0;
  int argc = 1;
  char name[] = "indicator-window";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  auto panel = LinuxAppPorts::makeSpeakingIndicatorPanel();
  auto& qt = static_cast<QtSpeakingIndicatorPanel&>(*panel);
  panel->applyPalette(speakingIndicatorPalette(SpeakingIndicatorMode::dictation));
  panel->setFrameState({0.0F, false, 0.0, SpeakingWaveStyle::wave});
  panel->placeAndFadeIn(100ms);
  const QDeadlineTimer shown(testing::processBudget);
  while (!shown.hasExpired() && !qt.window().isVisible()) QApplication::processEvents(QEventLoop::AllEvents, 20);
  std::fprintf(stderr, "shown %lu\n", static_cast<unsigned long>(qt.window().winId()));
  std::fflush(stderr);
  const QDeadlineTimer end(testing::processBudget * 2);
  while (!end.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
  std::_Exit(0);
}();

// The test's own X connection: the window below, the pointer and the desktop switches.
class Desk {
 public:
  explicit Desk(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desk() { xcb_disconnect(c_); }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  [[nodiscard]] xcb_connection_t* connection() const { return c_; }
  [[nodiscard]] xcb_window_t root() const { return root_; }

  // A white window over the whole screen that listens for clicks.
  xcb_window_t mapWindowBelow() {
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {0xFFFFFF, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1280, 800, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    map(window);
    return window;
  }
  void map(xcb_window_t window) {
    xcb_map_window(c_, window);
    xcb_flush(c_);
  }

  [[nodiscard]] std::optional<xcb_get_window_attributes_reply_t> attributes(xcb_window_t window) {
    auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    if (reply == nullptr) return std::nullopt;
    const auto copy = *reply;
    std::free(reply);
    return copy;
  }
  bool viewable(xcb_window_t window) {
    const auto found = attributes(window);
    return found && found->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // The screen's colour at one point, as 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    auto* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 1, 1, 0xFFFFFFFF),
        nullptr);
    std::uint32_t rgb = 0xFF000000;  // not a colour: no image
    if (image != nullptr && xcb_get_image_data_length(image) >= 3) {
      const std::uint8_t* bgr = xcb_get_image_data(image);
      rgb = (std::uint32_t{bgr[2]} << 16) | (std::uint32_t{bgr[1]} << 8) | bgr[0];
    }
    std::free(image);
    return rgb;
  }

  std::pair<int, int> origin(xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
    std::pair<int, int> at{-1, -1};
    if (reply != nullptr) at = {reply->dst_x, reply->dst_y};
    std::free(reply);
    return at;
  }

  void click(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
  }

  // Waits for a button press on `window`, woken by the connection.
  bool waitForButtonPress(xcb_window_t window, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        const bool hit = (event->response_type & 0x7f) == XCB_BUTTON_PRESS &&
                         reinterpret_cast<xcb_button_press_event_t*>(event)->event == window;
        std::free(event);
        if (hit) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    }
  }

  // Asks the window manager, as a pager would, for `count` desktops and to show desktop `index`.
  void switchDesktop(std::uint32_t count, std::uint32_t index) {
    sendToRoot("_NET_NUMBER_OF_DESKTOPS", count);
    sendToRoot("_NET_CURRENT_DESKTOP", index);
    xcb_flush(c_);
  }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  }

 private:
  void sendToRoot(const std::string& message, std::uint32_t value) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = atom(message);
    event.data.data32[0] = value;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// The server and the window manager answer on their own schedule.
using testing::eventually;

class SpeakingIndicatorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and GLib are not instrumented; the window runs under the other builds";
#endif
    if (xvfb_.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb (scripts/install-deps installs it)");
  }

  testing::XvfbDisplay xvfb_;
};

TEST_F(SpeakingIndicatorWindowTest, UnderAWindowManagerItLetsClicksThroughStaysOnEveryDesktopAndIsOpaque) {
  testing::ChildProgram openbox({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", xvfb_.display()}});
  if (!testing::waitForWindowManager(xvfb_.display(), testing::processBudget)) RORIDUD_SKIP_UNLESS_STARTED("openbox");
  Desk desk(xvfb_.display());
  const xcb_window_t below = desk.mapWindowBelow();
  // Openbox loses a map request that arrives while it is still starting: ask again until it is shown.
  ASSERT_TRUE(eventually([&] {
    if (desk.viewable(below)) return true;
    desk.map(below);
    return false;
  })) << "the window below was never shown";
  EXPECT_FALSE(X11IndicatorWindow::compositingManagerRunning(xvfb_.display()));

  testing::ChildProgram child({"/proc/self/exe", "--gtest_filter=-*"},
                              {{"RORIDUD_INDICATOR_WINDOW_CHILD", "1"}, {"DISPLAY", xvfb_.display()},
                               {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(child.waitForLine("shown ", testing::processBudget)) << child.errorOutput();
  const std::string output = child.errorOutput();
  const auto panel = static_cast<xcb_window_t>(std::stoul(output.substr(output.find("shown ") + 6)));
  ASSERT_TRUE(eventually([&] { return desk.viewable(panel); }));
  const auto attributes = desk.attributes(panel);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->override_redirect, 1) << "no window manager frame around it";

  const auto [x, y] = desk.origin(panel);
  // Opaque where nothing is drawn yet (above the resting wave), and shaped: the capsule's corner shows the
  // white window below, not a black box.
  EXPECT_TRUE(eventually([&] { return desk.pixel(x + 116, y + 4) == QtSpeakingIndicatorPanel::kOpaqueBackground; }))
      << std::hex << desk.pixel(x + 116, y + 4);
  EXPECT_EQ(desk.pixel(x + 1, y + 1), 0xFFFFFFu);

  desk.click(x + 116, y + 24);
  EXPECT_TRUE(desk.waitForButtonPress(below, testing::processBudget))
      << "the click at the panel's centre did not reach the window below";

  desk.switchDesktop(2, 1);
  ASSERT_TRUE(eventually([&] { return !desk.viewable(below); })) << "the window manager did not change desktops";
  EXPECT_TRUE(desk.viewable(panel)) << "the panel stayed on the first desktop";
}

// The compositing manager is the owner of _NET_WM_CM_S0; the panel is translucent only while one runs.
TEST_F(SpeakingIndicatorWindowTest, ACompositingManagerIsTheOwnerOfItsSelection) {
  Desk desk(xvfb_.display());
  EXPECT_FALSE(X11IndicatorWindow::compositingManagerRunning(xvfb_.display()));
  const xcb_window_t owner = xcb_generate_id(desk.connection());
  xcb_create_window(desk.connection(), XCB_COPY_FROM_PARENT, owner, desk.root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(desk.connection(), owner, desk.atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(desk.connection(), xcb_get_input_focus(desk.connection()), nullptr));
  EXPECT_TRUE(X11IndicatorWindow::compositingManagerRunning(xvfb_.display()));
}

}  // namespace
}  // namespace roridud
