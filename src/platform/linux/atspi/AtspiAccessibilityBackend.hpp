#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/AccessibilityBackend.hpp"

namespace roridud {

// The accessibility port over AT-SPI2, with the active window read from the X server (EWMH _NET_ACTIVE_WINDOW
// and _NET_WM_PID over xcb). The application identifier is the resolved path of the process's executable.
// AT-SPI counts text offsets in code points; the port's ranges are UTF-16 units, converted here both ways
// against the element's text. Every D-Bus call is bounded by the port's 0.4-second messaging timeout.
// Threading: any thread; libatspi is not thread-safe, so one process-wide lock serializes every call into it
// (element handles released while another thread holds it are let go by that thread). `isTrusted` and a release
// never wait for that lock, so the main thread may call them.
class AtspiAccessibilityBackend final : public AccessibilityBackend {
 public:
  // `display` is the X display name; empty takes $DISPLAY. AT-SPI finds its bus through the session bus.
  // `messagingTimeout` bounds every call (process-wide, as libatspi keeps one); only tests of something else than
  // that bound raise it, so that a loaded machine's slow answers cannot fail them. `log` takes the port's own
  // lines (which step of a write failed and when, never text); without one they go to standard error.
  explicit AtspiAccessibilityBackend(std::string display = {},
                                     std::chrono::milliseconds messagingTimeout = kMessagingTimeout,
                                     std::function<void(std::string_view)> log = {});
  ~AtspiAccessibilityBackend() override;
  AtspiAccessibilityBackend(const AtspiAccessibilityBackend&) = delete;

  // Connects libatspi to the accessibility bus now, on the calling thread, once that bus has answered: a backend's
  // first call that needs the library finds it ready instead of waiting for the bus's round trips itself (the
  // backend connects it then, not when it is built). Any thread, any number of times.
  static void prepareLibrary();
  // The same as the accessibility bus's watch sees it answer: where that bus is watched, only this connects the
  // library, and until it has, no call takes the library's lock, which it holds for as long as the bus takes to
  // answer its connection (for ever, on a bus that answered the watch and takes no new connection). Whether the
  // library is connected; it is tried once in the process. Any thread but the main one.
  static bool connectLibrary();
  // Waits until the registry on the accessibility bus at `address` answers, each ask bounded and the next a second
  // later: Qt's accessibility bridge registers the application with it on the main thread and waits libdbus's
  // 25 s, so Qt is given the bus only once its registry answers. False when the quit came first. Any thread but
  // the main one.
  static bool awaitRegistry(const std::string& address);
  // The process is quitting: a look at the focus in progress goes no further than its current call, and the
  // focus watches leave their listeners registered to the process's end. Any thread.
  static void stopLookingForQuit();
  // Whether `stopLookingForQuit` was called. Any thread.
  [[nodiscard]] static bool quitting();
  // The accessibility bus's address as libatspi finds it: the environment's first, else the bus launcher's answer
  // on the session bus (a call of at most 2 s); empty when neither names one. Any thread.
  [[nodiscard]] static std::string accessibilityBusAddress();
  // The bus launcher's answer alone.
  [[nodiscard]] static std::string sessionBusNamedAccessibilityBus();
  AtspiAccessibilityBackend& operator=(const AtspiAccessibilityBackend&) = delete;

  bool isTrusted() override;
  // Switches the desktop's accessibility on (org.a11y.Status IsEnabled on the session bus), which is what makes
  // toolkits that expose no tree by default (Qt among them) start exposing one, also in applications already
  // running. ScreenReaderEnabled is left alone: the bus keeps it as the desktop's screen-reader setting, and on
  // GNOME setting it starts a screen reader that speaks to the user.
  // Each of its steps waits at most 2 s on the bus, and none once the process is quitting. Any thread.
  bool requestTrust() override;
  std::optional<AccessibilityApplication> frontmostApplication() override;
  AccessibilityElementRef focusedElement(std::int32_t pid) override;
  std::optional<std::string> role(const AccessibilityElement& element) override;
  std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& element) override;
  AccessibilityElementRef window(const AccessibilityElement& element) override;
  std::optional<std::string> document(const AccessibilityElement& element) override;
  std::optional<std::string> title(const AccessibilityElement& element) override;
  std::optional<std::int64_t> characterCount(const AccessibilityElement& element) override;
  std::optional<std::string> stringForRange(const AccessibilityElement& element, AccessibilityTextRange range) override;
  bool setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) override;
  bool isSelectedTextSettable(const AccessibilityElement& element) override;
  // EditableText has no replace: the selection is deleted, the element re-checked, then the text inserted.
  // A target that changed between the two calls answers false, so the caller never counts it as success. The
  // caret is left where the editor's insert put it (the editors move it past the text): the caller's read-back
  // reads it anyway and places it only if it is elsewhere, one round trip fewer on a starved editor.
  bool replaceSelectedText(const AccessibilityElement& element, std::string_view text) override;

  // Follows the desktop's focus events (an object gaining or losing keyboard focus, a window activated or
  // deactivated, an application joining the accessibility bus, whose focus was set before it could send an event)
  // on a thread of its own and calls `onChange` there after each, outside the library's lock, until the returned
  // watch is destroyed. The joins come over a second, private connection to the bus with a thread of its own. Null when the accessibility bus offers no events. One watch at a time: it
  // moves the dispatch of libatspi's bus connection from GLib's default context (which a Qt main loop would run,
  // outside the library's lock) to a context of its own, dispatched under the lock.
  class FocusWatch {
   public:
    virtual ~FocusWatch() = default;
  };
  [[nodiscard]] std::unique_ptr<FocusWatch> watchFocusChanges(std::function<void()> onChange);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
