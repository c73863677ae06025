// The island's global Shift+Super+I on a bare X server: a grab another client holds in any lock state is given up
// whole (no lock state is left swallowing the key), the root window is still watched, and the application's island
// says so in one log line and lets go of its grab when it goes.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinuxAgentIsland.hpp"
#include "island/view/AgentIslandController.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "platform/linux/x11/X11IslandFocus.hpp"
#include "support/ProcessBudget.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

constexpr std::uint16_t shiftSuper = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
// Caps Lock is Lock and Num Lock is Mod2 on Xvfb's keymap.
constexpr std::uint16_t lockStates[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Another client on the display: grabs keys on the root window and sets its properties.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr)), keyI_(testing::XTestKey(display.c_str(), 'i').code()) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // Whether the server gave this client Shift+Super+I with `locks` held.
  bool grab(std::uint16_t locks) {
    xcb_generic_error_t* error = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 1, root_, static_cast<std::uint16_t>(shiftSuper | locks), keyI_.value_or(0),
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(error);
    return error == nullptr;
  }
  void ungrab(std::uint16_t locks) {
    xcb_ungrab_key(c_, keyI_.value_or(0), root_, static_cast<std::uint16_t>(shiftSuper | locks));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void setRootCardinal(const char* name, std::uint32_t value) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    std::free(atom);
    xcb_flush(c_);
  }
  [[nodiscard]] bool hasKeyI() const { return keyI_.has_value(); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::optional<xcb_keycode_t> keyI_;
};

TEST(AgentIslandShortcutGrabTest, AGrabHeldElsewhereInAnyLockStateIsGivenUpWholeAndTheDesktopIsStillWatched) {
  testing::XvfbDisplay server;
  if (server.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb did not start");
  // One client stays connected throughout: Xvfb resets when its last client leaves, dropping whoever connects then.
  OtherClient other(server.display());
  ASSERT_TRUE(other.hasKeyI());
  for (const std::uint16_t held : lockStates) {
    SCOPED_TRACE("held with locks " + std::to_string(held));
    ASSERT_TRUE(other.grab(held));
    std::atomic<int> workspaceChanges = 0;
    std::atomic<int> activeWindowChanges = 0;
    {
      X11IslandFocus focus(server.display());
      EXPECT_EQ(focus.grabShortcut([] {},
                                   [&](X11IslandFocus::DesktopChange change) {
                                     ++(change == X11IslandFocus::DesktopChange::workspace ? workspaceChanges
                                                                                           : activeWindowChanges);
                                   }),
                X11IslandFocus::ShortcutGrab::refused);
      // Every other lock state is free again for anyone: none of ours was kept.
      for (const std::uint16_t locks : lockStates) {
        if (locks == held) continue;
        EXPECT_TRUE(other.grab(locks)) << "locks " << locks << " still grabbed";
        other.ungrab(locks);
      }
      other.setRootCardinal("_NET_CURRENT_DESKTOP", 1);
      other.setRootCardinal("_NET_ACTIVE_WINDOW", 0);
      const auto until = std::chrono::steady_clock::now() + testing::processBudget;
      while ((workspaceChanges == 0 || activeWindowChanges == 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GT(workspaceChanges, 0);
      EXPECT_GT(activeWindowChanges, 0);
    }
    other.ungrab(held);
  }
}

TEST(AgentIslandShortcutGrabTest, TheApplicationsIslandLogsARefusedGrabOnceAndLetsGoOfItsGrabWhenItGoes) {
  island_view_test::offscreenApp();
  testing::XvfbDisplay server;
  if (server.display().empty()) RORIDUD_SKIP_UNLESS_STARTED("Xvfb did not start");
  OtherClient other(server.display());
  ASSERT_TRUE(other.grab(0));
  {
    std::vector<std::string> lines;
    auto island = makeLinuxAgentIsland([&lines](const std::string& line) { lines.push_back(line); }, server.display());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("Shift+Super+I"), std::string::npos) << lines[0];
    // The island's own key handling still answers the shortcut.
    EXPECT_TRUE(AgentIslandController::isFocusShortcut(Qt::Key_I, Qt::ShiftModifier | Qt::MetaModifier));
  }
  other.ungrab(0);
  {
    std::vector<std::string> lines;
    auto island = makeLinuxAgentIsland([&lines](const std::string& line) { lines.push_back(line); }, server.display());
    EXPECT_TRUE(lines.empty());
    for (const std::uint16_t locks : lockStates) EXPECT_FALSE(other.grab(locks)) << "locks " << locks;
  }
  for (const std::uint16_t locks : lockStates) EXPECT_TRUE(other.grab(locks)) << "locks " << locks;
}

}  // namespace
}  // namespace roridud
