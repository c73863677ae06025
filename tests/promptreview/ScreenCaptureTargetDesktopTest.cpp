// The capture target read from a real X server (Xvfb) through the production adapter. The test plays the window
// manager's part and publishes the EWMH root properties itself, so that which window is active, the stacking
// order and the workspaces are exactly what each step says.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "promptreview/ScreenCaptureTarget.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

// Windows of this process and the root properties a window manager keeps.
class EwmhDesk {
 public:
  explicit EwmhDesk(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~EwmhDesk() { xcb_disconnect(connection_); }
  EwmhDesk(const EwmhDesk&) = delete;
  EwmhDesk& operator=(const EwmhDesk&) = delete;

  // A window of this process ("PromptFixture") on workspace 0; `type` names its EWMH window type, if any.
  xcb_window_t window(std::string_view type = {}) {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 20, 20, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    words(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(::getpid())});
    words(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0});
    if (!type.empty()) words(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(type)});
    constexpr char wmClass[] = "prompt-fixture\0PromptFixture";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    xcb_map_window(connection_, window);
    return window;
  }

  // `stacking` bottom to top, as _NET_CLIENT_LIST_STACKING lists it.
  void publish(xcb_window_t active, const std::vector<std::uint32_t>& stacking, std::uint32_t currentDesktop = 0) {
    words(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {active});
    words(root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, stacking);
    words(root_, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {currentDesktop});
    // A round trip: everything above has reached the server before the adapter reads it.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
  }
  void words(xcb_window_t window, std::string_view name, xcb_atom_t type, const std::vector<std::uint32_t>& values) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
};

TEST(ScreenCaptureTargetDesktopTest, TheGestureWindowMatchesUntilTheUserMovesToAnotherWindowOrWorkspace) {
  testing::XvfbDisplay xvfb;
  if (xvfb.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb");
  EwmhDesk desk(xvfb.display());
  X11WindowServerSnapshot windowServer(xvfb.display());

  desk.publish(XCB_NONE, {});
  EXPECT_EQ(ScreenCaptureTargetFingerprint::capture(windowServer), std::nullopt);

  const xcb_window_t first = desk.window();
  const xcb_window_t second = desk.window();
  const xcb_window_t panel = desk.window("_NET_WM_WINDOW_TYPE_DOCK");
  desk.publish(first, {second, first, panel});
  const auto atGesture = ScreenCaptureTargetFingerprint::capture(windowServer);
  ASSERT_TRUE(atGesture);
  // The panel above it sits on another layer and is passed over.
  EXPECT_EQ(*atGesture, (ScreenCaptureTargetFingerprint{::getpid(), "PromptFixture", first}));
  EXPECT_TRUE(atGesture->matchesCurrent(windowServer));

  // Another window of the same program comes to the front: a capture now would read the wrong one.
  desk.publish(second, {first, second, panel});
  EXPECT_FALSE(atGesture->matchesCurrent(windowServer));
  desk.publish(first, {second, first, panel});
  EXPECT_TRUE(atGesture->matchesCurrent(windowServer));

  // The focus is the window manager's to say, not the stacking order: the active window below the other one of
  // the same program is the target, and focus moving between them without a raise is noticed.
  desk.publish(second, {second, first, panel});
  const auto focusedBelow = ScreenCaptureTargetFingerprint::capture(windowServer);
  ASSERT_TRUE(focusedBelow);
  EXPECT_EQ(focusedBelow->windowID, second);
  desk.publish(first, {second, first, panel});
  EXPECT_FALSE(focusedBelow->matchesCurrent(windowServer));

  // On another workspace no window of this program is on screen: a fingerprint without a window never matches.
  desk.publish(first, {second, first, panel}, 1);
  const auto elsewhere = ScreenCaptureTargetFingerprint::capture(windowServer);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->windowID, std::nullopt);
  EXPECT_FALSE(atGesture->matchesCurrent(windowServer));
}

}  // namespace
}  // namespace roridud
