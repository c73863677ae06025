/*
 * Checks when the key injector sends a paste chord and when it must send no key. Two tests start a
 * private Xvfb display, where KeyInjectorDesktop owns the windows, names the active one and reads
 * back the key events that arrive. It talks to the server over its own connection, so activate and
 * setClass end with a round trip, and the injector, asked next, finds the new state in place. The
 * remaining test runs a real xterm in the shared desktop session and judges by the first byte the
 * program inside it reads.
 */
#include "platform/linux/x11/XTestKeyInjector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <filesystem>
#include <future>
#include <utility>

#include "LinuxDesktop.hpp"
#include "delivery/SystemTextPasteEventPoster.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XTestTyping.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Two top-level windows on a private display with no window manager: the test plays the manager by setting
// _NET_ACTIVE_WINDOW and the input focus itself.
class KeyInjectorDesktop {
 public:
  explicit KeyInjectorDesktop(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    active_ = atom("_NET_ACTIVE_WINDOW");
    pid_ = atom("_NET_WM_PID");
    for (xcb_window_t* window : {&editor_, &other_}) {
      *window = xcb_generate_id(c_);
      // Both windows select key events and lastPressState does not look at which one an event
      // names, so its nullopt means that neither window got a key.
      const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, *window, root_, 0, 0, 200, 100, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
      // The server refuses to focus a window that is not viewable, so activate depends on this.
      // With no window manager to redirect the request, mapping takes effect at once.
      xcb_map_window(c_, *window);
    }
    // The editor claims this process and the other window a different pid, so a paste aimed at
    // this process matches the editor alone. setPid does not wait for the server; the setClass
    // call below does.
    setPid(editor_, static_cast<std::uint32_t>(::getpid()));
    setPid(other_, static_cast<std::uint32_t>(::getpid()) + 1);
    setClass("editor\0Editor\0");
  }
  ~KeyInjectorDesktop() { xcb_disconnect(c_); }

  void activate(bool editor) {
    const xcb_window_t window = editor ? editor_ : other_;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, active_, XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
  }
  void setClass(std::string_view names) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, editor_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(names.size()), names.data());
    sync();
  }
  // The modifier state of the last key press the editor received once every key is up again; nullopt when it
  // received no key at all by the time the server answered a round trip.
  std::optional<std::uint16_t> lastPressState(bool expectKeys) {
    sync();
    std::optional<std::uint16_t> state;
    int held = 0;
    bool sawKey = false;
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < bound) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (event == nullptr) {
        // An empty queue ends the wait at once when no key is expected. Otherwise a whole chord
        // must have been seen: two keys take held through 1, 2, 1, 0, and stopping at 1 would
        // leave releases behind for the next call to miscount.
        if (!expectKeys || (sawKey && held == 0)) break;
        std::this_thread::yield();
        continue;
      }
      // The top bit only marks events sent by another client with SendEvent; without the mask such
      // a key would match neither type.
      const auto type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        // X reports the modifiers as they were just before the event, so the first key of a chord
        // shows none of the chord's own. Overwriting on each press leaves the state seen by the
        // last key, which has the full set.
        state = reinterpret_cast<xcb_key_press_event_t*>(event)->state;
        ++held;
        sawKey = true;
      } else if (type == XCB_KEY_RELEASE) {
        --held;
      }
      std::free(event);
    }
    return state;
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    // The 0 asks the server to create the atom if it does not exist, as on a fresh display where
    // no window manager has used the name yet.
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }
  void setPid(xcb_window_t window, std::uint32_t pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, pid_, XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // The server handles one connection's requests in order, so a reply to this cheap question
  // proves that the earlier ones were carried out. Events sent before the reply can then be
  // polled.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t editor_ = XCB_NONE;
  xcb_window_t other_ = XCB_NONE;
  xcb_atom_t active_ = XCB_ATOM_NONE;
  xcb_atom_t pid_ = XCB_ATOM_NONE;
};

TEST(XTestKeyInjectorTest, PastesIntoTheActiveWindowOfTheTargetOnlyWithTheChordItsClassBinds) {
  testing::XvfbDisplay xvfb;
  if (xvfb.display().empty()) {
    if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start";
  }
  KeyInjectorDesktop desktop(xvfb.display());
  XTestKeyInjector injector(xvfb.display());
  SystemTextPasteEventPoster poster(injector);
  const auto pid = static_cast<std::int32_t>(::getpid());

  desktop.activate(true);
  ASSERT_TRUE(poster.postPaste(pid));
  EXPECT_EQ(desktop.lastPressState(true), XCB_MOD_MASK_CONTROL);

  desktop.setClass("gnome-terminal-server\0Gnome-terminal\0");
  ASSERT_TRUE(poster.postPaste(pid));
  EXPECT_EQ(desktop.lastPressState(true), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);

  // Terminals that bind no key to the CLIPBOARD, and terminals of unknown binding, get no key at all.
  for (std::string_view names : {std::string_view("xterm\0XTerm\0", 12), std::string_view("xterm\0UXTerm\0", 13),
                                 std::string_view("urxvt\0URxvt\0", 12),
                                 std::string_view("cool-retro-term\0cool-retro-term\0", 32)}) {
    desktop.setClass(names);
    // The message is cut at the first NUL, so a failure prints just "xterm" or "urxvt".
    EXPECT_FALSE(poster.postPaste(pid)) << names.substr(0, names.find('\0'));
    EXPECT_EQ(desktop.lastPressState(false), std::nullopt);
  }
  // Back to the class that accepted a paste above, so the refusals below can come only from the
  // window or the pid.
  desktop.setClass("editor\0Editor\0");

  desktop.activate(false);  // the focus moved to another process's window
  EXPECT_FALSE(poster.postPaste(pid));
  EXPECT_FALSE(poster.postPaste(0));
  desktop.activate(true);
  // The editor is active again, but the pid asked for is not the one it carries.
  EXPECT_FALSE(poster.postPaste(pid + 1));
  EXPECT_EQ(desktop.lastPressState(false), std::nullopt);
}

TEST(XTestKeyInjectorTest, AStockXtermGetsNoKeyAndItsProgramReadsNoControlCharacter) {
  RORIDUD_REQUIRE_LINUX_DESKTOP();
  const auto folder = testing::linuxDesktop().session.home();
  const auto ready = folder / "xterm-ready";
  const auto input = folder / "xterm-input";
  testing::ChildProgram xterm({"/usr/bin/xterm", "-e", "/bin/sh", "-c", testing::rawFirstByteReader(ready, input)},
                              testing::linuxDesktop().session.childEnvironment());
  AtspiAccessibilityBackend& backend = *testing::linuxDesktop().backend;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget; std::chrono::steady_clock::now() < bound;) {
    const auto application = backend.frontmostApplication();
    // Both conditions matter: the window can be in front before the shell inside it is ready to
    // read.
    if (application && application->pid == xterm.pid() && std::filesystem::exists(ready)) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << xterm.errorOutput();
  ASSERT_EQ(backend.frontmostApplication()->pid, xterm.pid());

  XTestKeyInjector injector;
  // The refused paste comes before the typed key. Had it sent a chord, the resulting control
  // character would be the first byte read, ahead of "z".
  EXPECT_FALSE(injector.postPaste(xterm.pid()));
  testing::typeKeyIntoTheFocusedWindow('z');
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       testing::readWholeFile(input).empty() && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(testing::readWholeFile(input), "z") << "the first key the program read is the user's, not a paste chord";
}

// A client that grabs the server stops it answering every other client for as long as it likes. The program asks
// the server on its main thread (the frontmost application) and while it pastes: each question must give up within
// its own bound, and work again once the grab ends.
TEST(XTestKeyInjectorTest, AServerGrabbedByAnotherClientNeverHoldsTheAskingThread) {
  testing::XvfbDisplay xvfb;
  if (xvfb.display().empty()) {
    if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start";
  }
  KeyInjectorDesktop desktop(xvfb.display());
  desktop.activate(true);
  X11WindowServerSnapshot snapshot(xvfb.display());
  XTestKeyInjector injector(xvfb.display());
  const auto pid = static_cast<std::int32_t>(::getpid());
  // The connections open before the grab: a connection's setup waits for the server like any request.
  ASSERT_TRUE(snapshot.frontmostApplication().has_value());
  // Shows that both objects work before the grab, so the failures below are due to it.
  ASSERT_TRUE(injector.postPaste(pid));
  ASSERT_EQ(desktop.lastPressState(true), XCB_MOD_MASK_CONTROL);

  xcb_connection_t* grabber = xcb_connect(xvfb.display().c_str(), nullptr);
  xcb_grab_server(grabber);
  // The grab request may still sit in the client's buffer; this round trip makes sure it is in
  // force before the asker starts.
  std::free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));

  std::promise<std::pair<bool, bool>> answered;
  std::future<std::pair<bool, bool>> answer = answered.get_future();
  // The questions run on their own thread so that the test can time out even if one of them
  // blocks.
  std::thread asker([&] {
    const bool frontmost = snapshot.frontmostApplication().has_value();
    answered.set_value({frontmost, injector.postPaste(pid)});
  });
  const bool returned = answer.wait_for(testing::processBudget) == std::future_status::ready;
  // The grab ends before the join, since a question still stuck on the server could otherwise keep
  // the join from returning. The assertion waits until after the join because leaving the test
  // with a joinable thread would terminate the process.
  xcb_ungrab_server(grabber);
  xcb_disconnect(grabber);
  asker.join();
  ASSERT_TRUE(returned) << "a question to the server waited for the grabbing client";
  const auto [frontmost, pasted] = answer.get();
  EXPECT_FALSE(frontmost);
  EXPECT_FALSE(pasted);
  (void)desktop.lastPressState(false);  // keys the server took after the grab ended, if any

  // The same snapshot and injector are asked again, so this also shows that giving up did not
  // leave their connections unusable.
  EXPECT_TRUE(snapshot.frontmostApplication().has_value());
  EXPECT_TRUE(injector.postPaste(pid));
  EXPECT_EQ(desktop.lastPressState(true), XCB_MOD_MASK_CONTROL);
}

}  // namespace
}  // namespace roridud
