// The private desktop's window manager as the desktop tests meet it: a window shown the moment the desktop says
// its manager is there is taken by the manager. Programs on a loaded machine start while openbox is still setting
// itself up, and a request that reaches it in the wrong moment of that start waited unseen, with no window ever
// shown, until some later event happened to wake it.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/CpuHogProcess.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"
#include "support/AccessibilitySession.hpp"

namespace roridud {
namespace {

// The map state of a plain top-level window mapped on `display` as soon as the connection is made.
class PlainWindow {
 public:
  explicit PlainWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }
  ~PlainWindow() { xcb_disconnect(connection_); }
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  // "viewable" once the window manager has framed and shown it; "unmapped" while its request waits.
  [[nodiscard]] std::string mapState() const {
    if (window_ == 0) return "no connection";
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window_), nullptr);
    const std::string state = reply == nullptr                             ? "unreadable"
                              : reply->map_state == XCB_MAP_STATE_VIEWABLE ? "viewable"
                              : reply->map_state == XCB_MAP_STATE_UNMAPPED ? "unmapped"
                                                                          : "unviewable";
    std::free(reply);
    return state;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
};

TEST(DesktopWindowManagerTest, AWindowShownAsSoonAsTheManagerIsReadyIsManagedBesideAProcessorHog) {
  testing::CpuHog hog;
  ASSERT_TRUE(hog.running());
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::XvfbDisplay display;
    ASSERT_FALSE(display.display().empty());
    testing::ChildProgram openbox(testing::windowManagerCommand(), {{"DISPLAY", display.display()}});
    ASSERT_TRUE(testing::waitUntilManaging(openbox, testing::processBudget)) << openbox.errorOutput();
    const PlainWindow window(display.display());
    std::string state;
    ASSERT_TRUE(testing::eventually([&] { return (state = window.mapState()) == "viewable"; }))
        << "the window stayed " << state << "; openbox said: " << openbox.errorOutput();
  }
}

}  // namespace
}  // namespace roridud
