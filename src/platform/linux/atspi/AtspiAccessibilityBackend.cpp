#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"

#include "platform/linux/session/SdBusPollTimeout.hpp"
#include "platform/linux/session/SessionBusWatch.hpp"
#include "platform/linux/x11/XcbActiveWindow.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

#include <atspi/atspi.h>
#include <atspi/atspi-gmain.h>
#include <dlfcn.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Text.hpp"

namespace {

// The GLib context libatspi's connections are dispatched on from the library's first connection on; null until
// the library is first connected. Never GLib's default context: Qt's main loop runs that one on the main thread
// without the library's lock, and a connection it dispatches while another thread's call waits on the same
// connection frees that call's reply under it (a double free inside libdbus, or a fault, on a loaded machine).
// The focus-event thread, when one runs, dispatches it; without one, each blocking call reads its own answer.
std::atomic<GMainContext*> atspiConnectionsContext{nullptr};

GMainContext* atspiLibraryContext() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

}  // namespace

// libatspi opens a connection of its own to each application it meets (the peer-to-peer bus GTK applications
// offer) and attaches it to GLib's default context, whatever context the library was moved to. Qt's main loop
// runs that context on the main thread, without the library's lock: it read the answers other threads' calls were
// waiting for, and each such call waited out its timeout (a delivery into mousepad ran out of its deadline). The
// library attaches every connection through this exported function, called through its symbol table, so the
// program's own definition is the one it calls: it puts those connections where the library's own one is.
// The library also moves its own connection through here, asking for its bus afresh, and is given none once the
// bus has gone (a session's bus launcher that ended while the program ran): passed on, that aborts the process
// inside libdbus, so a connection that is not there is left alone.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
  if (connection == nullptr) return;
  using Setup = void (*)(DBusConnection*, GMainContext*);
  static const auto library = reinterpret_cast<Setup>(::dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
  GMainContext* const moved = atspiConnectionsContext.load();
  if (moved != nullptr && (context == nullptr || context == g_main_context_default())) context = moved;
  if (library != nullptr) library(connection, context);
}

namespace roridud {

namespace {

// libatspi keeps global state (its connection, caches, the GLib main context): one lock for every call.
std::mutex& atspiLibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Objects whose last reference was let go while another thread held the library's lock: the next holder unrefs
// them, so that a release (the main thread's among them) never waits for a call on the bus.
std::mutex& atspiReleasesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<gpointer>& atspiPendingReleases() {
  static std::vector<gpointer> pending;  // guarded by atspiReleasesMutex()
  return pending;
}

void atspiReleasePendingLocked() {
  std::vector<gpointer> pending;
  {
    std::lock_guard guard(atspiReleasesMutex());
    pending.swap(atspiPendingReleases());
  }
  for (gpointer object : pending) g_object_unref(object);
}

// The library's lock; on its way out it lets go of what others released meanwhile.
class AtspiLibraryLock {
 public:
  AtspiLibraryLock() : lock_(atspiLibraryMutex()) {}
  ~AtspiLibraryLock() { atspiReleasePendingLocked(); }
  AtspiLibraryLock(const AtspiLibraryLock&) = delete;
  AtspiLibraryLock& operator=(const AtspiLibraryLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Unrefs `object` now when the library's lock is free, else leaves it to the lock's holder.
void atspiRelease(gpointer object) {
  if (object == nullptr) return;
  std::unique_lock lock(atspiLibraryMutex(), std::try_to_lock);
  if (lock.owns_lock()) {
    g_object_unref(object);
    atspiReleasePendingLocked();
    return;
  }
  std::lock_guard guard(atspiReleasesMutex());
  atspiPendingReleases().push_back(object);
}

// Whether libatspi's connection was made: -1 not yet asked, 0 failed, 1 made.
std::atomic<int> libraryConnection{-1};

// Set once the process is quitting: a look at the focus goes no further, and the focus listeners are left to the
// process's end.
std::atomic<bool> quittingProcess{false};

// Readable once the process is quitting: the accessibility switch's calls on the session bus end then instead of
// waiting out their bound.
int quitWake() {
  static const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake;
}

// Whether the accessibility bus is watched (the program's case): then the library is connected only by the watch
// as the bus answers (`connectLibrary`), never by a call that needs it, which may be the main thread's, and until
// then nobody takes the library's lock, which that connection holds for as long as the bus takes to answer it.
bool accessibilityBusWatched() {
  return roridud::SessionBusWatch::state(roridud::SessionBusWatch::Bus::accessibility) !=
         roridud::SessionBusWatch::State::unwatched;
}

// Bounds every call the library makes from now on; the caller holds atspiLibraryMutex(). libatspi takes the bound
// given to atspi_set_timeout into its message layer only at its next call to an application: a call to the
// registry before one (the focus events' registration, a probe's first) would wait libdbus's 25 s on a registry
// that does not answer, and the quit with it. So the layer is handed the bound at once too, where the library
// exports it.
void boundLibraryCalls(std::chrono::milliseconds bound) {
  const int milliseconds = static_cast<int>(bound.count());
  atspi_set_timeout(milliseconds, milliseconds);
  using SetTimeout = void (*)(int);
  static const auto messageLayer = reinterpret_cast<SetTimeout>(::dlsym(RTLD_DEFAULT, "dbind_set_timeout"));
  if (messageLayer != nullptr) messageLayer(milliseconds);
}

// Connects the library with every connection it opens, its first included, on the library's own context. The
// caller holds atspiLibraryMutex(). 0: connected now, 1: already connected earlier in this process, 2: failed.
// Tried once: after a failure the library answers every later start as connected and then ends the process at its
// first call.
int connectLibraryLocked() {
  if (const int known = libraryConnection.load(std::memory_order_acquire); known >= 0) return known == 1 ? 1 : 2;
  atspiConnectionsContext.store(atspiLibraryContext());
  const int status = atspi_init();
  const bool made = status == 0 || status == 1;
  if (made) {
    atspi_set_main_context(atspiLibraryContext());
    boundLibraryCalls(roridud::AccessibilityBackend::kMessagingTimeout);
  }
  libraryConnection.store(made ? 1 : 0, std::memory_order_release);
  return status;
}

template <class T>
struct AtspiGObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using AtspiObjectPtr = std::unique_ptr<T, AtspiGObjectDeleter<T>>;

struct AtspiGFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using AtspiString = std::unique_ptr<gchar, AtspiGFreeDeleter>;

// Takes the error out so that a failed call answers "unavailable" and leaks nothing.
bool atspiFailed(GError*& error) {
  if (error == nullptr) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// The one table from AT-SPI roles to the role names the feature code compares.
std::string atspiRoleName(AtspiRole role, bool multiLine, AtspiAccessible* accessible) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "AXStaticText";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    default: {
      AtspiString name(atspi_accessible_get_role_name(accessible, nullptr));
      return name ? std::string("atspi:") + name.get() : std::string("atspi:unknown");
    }
  }
}

class AtspiElement final : public AccessibilityElement {
 public:
  // Takes over one reference.
  AtspiElement(AtspiAccessible* accessible, bool offsetsInUtf16)
      : accessible_(accessible), offsetsInUtf16_(offsetsInUtf16) {
    const AtspiObject* object = ATSPI_OBJECT(accessible);
    const std::string busName = object->app != nullptr && object->app->bus_name != nullptr ? object->app->bus_name : "";
    identity_ = busName + '\n' + (object->path != nullptr ? object->path : "");
    hash_ = static_cast<std::int64_t>(std::hash<std::string>{}(identity_));
  }
  ~AtspiElement() override { atspiRelease(accessible_); }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  std::int64_t identityHash() const override { return hash_; }
  bool isSameElement(const AccessibilityElement& other) const override {
    const auto* atspi = dynamic_cast<const AtspiElement*>(&other);
    return atspi != nullptr && atspi->identity_ == identity_;
  }
  AtspiAccessible* accessible() const { return accessible_; }
  // Qt's bridge counts text offsets in UTF-16 units; AT-SPI itself (and GTK) counts code points.
  bool offsetsInUtf16() const { return offsetsInUtf16_; }

 private:
  AtspiAccessible* accessible_;
  bool offsetsInUtf16_ = false;
  std::string identity_;
  std::int64_t hash_ = 0;
};

const AtspiElement* atspiElementOf(const AccessibilityElement& element) {
  return dynamic_cast<const AtspiElement*>(&element);
}

AtspiAccessible* atspiAccessibleOf(const AccessibilityElement& element) {
  const AtspiElement* atspi = atspiElementOf(element);
  return atspi != nullptr ? atspi->accessible() : nullptr;
}

bool atspiHasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
  return states && atspi_state_set_contains(states.get(), state);
}

// The element's whole text in UTF-8, or nullopt when it has no text interface or the read fails.
std::optional<std::string> atspiWholeText(AtspiAccessible* accessible) {
  AtspiObjectPtr<AtspiText> textInterface(atspi_accessible_get_text_iface(accessible));
  if (!textInterface) return std::nullopt;
  GError* error = nullptr;
  AtspiString contents(atspi_text_get_text(textInterface.get(), 0, -1, &error));
  if (atspiFailed(error) || !contents) return std::nullopt;
  return std::string(contents.get());
}

// Depth-first search below `node` for the element with keyboard focus, skipping subtrees that are not showing.
AtspiAccessible* atspiFindFocused(AtspiAccessible* node, int depth) {
  if (depth > 64 || quittingProcess.load()) return nullptr;
  AtspiObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  if (!states) return nullptr;
  if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return ATSPI_ACCESSIBLE(g_object_ref(node));
  if (depth > 0 && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(node, &error);
  if (atspiFailed(error)) return nullptr;
  for (gint index = 0; index < count; ++index) {
    AtspiObjectPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, index, &error));
    if (atspiFailed(error) || !child) continue;
    if (AtspiAccessible* found = atspiFindFocused(child.get(), depth + 1)) return found;
  }
  return nullptr;
}

std::optional<std::string> atspiDocumentAttribute(AtspiAccessible* accessible) {
  AtspiObjectPtr<AtspiDocument> documentInterface(atspi_accessible_get_document_iface(accessible));
  if (!documentInterface) return std::nullopt;
  for (const char* key : {"DocURL", "URI"}) {
    GError* error = nullptr;
    AtspiString value(atspi_document_get_document_attribute_value(documentInterface.get(), const_cast<gchar*>(key),
                                                                   &error));
    if (!atspiFailed(error) && value && *value.get() != '\0') return std::string(value.get());
  }
  return std::nullopt;
}

// The focus events a secure-input probe needs: the focused object changes, or its window stops or starts being
// the active one.
constexpr const char* kAtspiFocusEventTypes[] = {"object:state-changed:focused", "window:activate",
                                                 "window:deactivate"};

// The registry announces every application that joins the accessibility bus with a ChildrenChanged "add" from the
// desktop's root. An application whose bridge comes up after its window was activated and its field focused (Qt's
// switches on seconds after its start on a loaded machine) sends no focus event for that focus, so its joining is
// the only news of it. libatspi delivers children changes only to a listener it registers with the registry, and
// then every application sends every child it adds anywhere; a match of our own on a private connection to the
// accessibility bus asks the bus daemon for root-object "add" signals alone. The registry's name is left out of the
// rule, as sd-bus would compare it locally with each message's unique sender; the only other such signal is an
// application's root gaining a window, which applications send only while some client listens for children
// changes, and which is also a moment to look.
class AtspiApplicationJoinWatch {
 public:
  explicit AtspiApplicationJoinWatch(std::function<void()> onJoin) : onJoin_(std::move(onJoin)) {}

  ~AtspiApplicationJoinWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    sd_bus_slot_unref(match_);
    sdBusCloseWithoutFlush(bus_);
  }
  AtspiApplicationJoinWatch(const AtspiApplicationJoinWatch&) = delete;
  AtspiApplicationJoinWatch& operator=(const AtspiApplicationJoinWatch&) = delete;

  // Connects and adds the match before it returns, so an application that joins afterwards is never missed.
  bool start() {
    const std::string address = AtspiAccessibilityBackend::accessibilityBusAddress();
    if (address.empty()) return false;
    // The match below would wait for the greeting up to sd-bus's 90 s, whatever the call timeout.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || !sdBusAwaitReady(bus_, -1, 2'000)) {
      return false;
    }
    (void)sd_bus_set_method_call_timeout(bus_, 2'000'000);
    constexpr const char* rule =
        "type='signal',path='/org/a11y/atspi/accessible/root',interface='org.a11y.atspi.Event.Object',"
        "member='ChildrenChanged',arg0='add'";
    if (sd_bus_add_match(bus_, &match_, rule, &AtspiApplicationJoinWatch::onSignal, this) < 0) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  static int onSignal(sd_bus_message* /*message*/, void* self, sd_bus_error* /*error*/) {
    static_cast<AtspiApplicationJoinWatch*>(self)->onJoin_();
    return 0;
  }

  void run() {
    while (true) {
      int processed = 0;
      while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
      }
      // The bus went away: nothing more will come.
      if (processed < 0) return;
      std::array<pollfd, 2> fds{pollfd{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                                pollfd{wake_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), sdBusPollMilliseconds(bus_, INT_MAX)) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  std::function<void()> onJoin_;
  sd_bus* bus_ = nullptr;  // used by the watch's thread once it runs
  sd_bus_slot* match_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
};

// A thread that dispatches libatspi's bus connection on a GLib context of its own. Every step that touches the
// library (prepare, query, check, dispatch) holds the library's lock; the wait between them does not, so other
// threads' calls go on meanwhile, and a message one of them leaves queued wakes the context.
// What a focus event sets, set by whichever thread dispatches it, and the context to wake: the listener's own, so
// that a listener left registered never reaches a watch that has gone.
struct AtspiFocusFlag {
  std::atomic<bool> changed;
  GMainContext* context;
};

class AtspiFocusEventThread final : public AtspiAccessibilityBackend::FocusWatch {
 public:
  explicit AtspiFocusEventThread(std::function<void()> onChange)
      : onChange_(std::move(onChange)), context_(atspiLibraryContext()), flag_(new AtspiFocusFlag{{false}, context_}) {}

  ~AtspiFocusEventThread() override {
    joins_.reset();
    stopping_.store(true);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    if (listener_ == nullptr) {
      delete flag_;
      return;
    }
    // Each deregistration is a call to the registry, waited for up to the call's bound: at the quit the listener
    // is left registered, with the flag it sets, to the process's end, whose connection ends it.
    if (quittingProcess.load()) return;
    AtspiLibraryLock lock;
    for (const char* type : kAtspiFocusEventTypes) (void)atspi_event_listener_deregister(listener_, type, nullptr);
    g_object_unref(listener_);
    // No dispatch reaches the listener once it is deregistered, and the library never frees what it was given.
    delete flag_;
  }
  AtspiFocusEventThread(const AtspiFocusEventThread&) = delete;
  AtspiFocusEventThread& operator=(const AtspiFocusEventThread&) = delete;

  bool start() {
    {
      AtspiLibraryLock lock;
      // Without an accessibility bus there is nothing to follow.
      if (atspi_get_a11y_bus() == nullptr) return false;
      listener_ = atspi_event_listener_new(&AtspiFocusEventThread::onEvent, flag_, nullptr);
      for (const char* type : kAtspiFocusEventTypes) {
        GError* error = nullptr;
        if (atspi_event_listener_register(listener_, type, &error) != TRUE || atspiFailed(error)) return false;
      }
    }
    // Without it the focus events still come; only a late-joining application's focus waits for its next move.
    joins_ = std::make_unique<AtspiApplicationJoinWatch>([flag = flag_] {
      flag->changed.store(true);
      g_main_context_wakeup(flag->context);
    });
    if (!joins_->start()) joins_.reset();
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  // Usually runs on the event thread, inside its dispatch; but another thread's blocking AT-SPI call can dispatch
  // events too (under the library lock), so the flag is atomic and the event thread is woken to report it.
  static void onEvent(AtspiEvent* event, void* flag) {
    auto* focus = static_cast<AtspiFocusFlag*>(flag);
    focus->changed.store(true);
    g_main_context_wakeup(focus->context);
    g_boxed_free(atspi_event_get_type(), event);
  }

  void run() {
    if (g_main_context_acquire(context_) != TRUE) return;
    std::vector<GPollFD> fds(8);
    while (!stopping_.load()) {
      gint priority = 0;
      gint timeout = -1;
      gint count = 0;
      {
        AtspiLibraryLock lock;
        (void)g_main_context_prepare(context_, &priority);
        while ((count = g_main_context_query(context_, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
               static_cast<gint>(fds.size())) {
          fds.resize(static_cast<std::size_t>(count));
        }
      }
      (void)g_poll(fds.data(), static_cast<guint>(count), timeout);
      {
        AtspiLibraryLock lock;
        if (g_main_context_check(context_, priority, fds.data(), count) == TRUE) g_main_context_dispatch(context_);
      }
      if (flag_->changed.exchange(false)) onChange_();
    }
    g_main_context_release(context_);
  }

  std::function<void()> onChange_;
  GMainContext* context_;
  // Freed with the watch, or left with a listener left registered at the quit.
  AtspiFocusFlag* flag_;
  AtspiEventListener* listener_ = nullptr;  // guarded by atspiLibraryMutex()
  std::atomic<bool> stopping_{false};
  std::unique_ptr<AtspiApplicationJoinWatch> joins_;  // its thread wakes this one's context; stopped first
  std::thread thread_;
};

}  // namespace

// Where the focus was found last: asked first next time, since walking the tree costs a bus round trip per node.
struct AtspiFocusHint {
  std::int32_t pid = 0;
  AtspiObjectPtr<AtspiAccessible> application;
  AtspiObjectPtr<AtspiAccessible> window;
  AtspiObjectPtr<AtspiAccessible> element;
  bool qtOffsets = false;
};

struct AtspiAccessibilityBackend::Impl {
  Impl(std::string display, std::chrono::milliseconds messagingTimeout, std::function<void(std::string_view)> log)
      : xcb(std::move(display)), messagingTimeout(messagingTimeout), log(std::move(log)) {}
  std::mutex xcbMutex;
  XcbActiveWindow xcb;  // guarded by xcbMutex
  const std::chrono::milliseconds messagingTimeout;
  const std::function<void(std::string_view)> log;
  // Whether the library connected: -1 until the first call that needs it has tried, then 1 or 0.
  std::atomic<int> initialization{-1};
  std::optional<AtspiFocusHint> focusHint;  // guarded by atspiLibraryMutex()

  // Connects the library at the first call that needs it rather than when the backend is built: the launch builds
  // it on the main thread while the preparation may still be connecting the library on its own. The caller holds
  // atspiLibraryMutex().
  bool initializedLocked() {
    if (const int known = initialization.load(std::memory_order_acquire); known >= 0) return known == 1;
    if (accessibilityBusWatched()) {
      if (libraryConnection.load(std::memory_order_acquire) != 1) return false;
      boundLibraryCalls(messagingTimeout);
      initialization.store(1, std::memory_order_release);
      return true;
    }
    // libatspi finds the accessibility bus through the session bus and waits 25 s on either for a greeting that
    // may never come: until both answer, accessibility is off, and asked again at the next call.
    if (!SessionBusWatch::usable() || !SessionBusWatch::usable(SessionBusWatch::Bus::accessibility)) return false;
    // libatspi opens the display to read the accessibility bus's address from it.
    auto opening = lockXDisplayOpening();
    // 0: initialized now, 1: already initialized earlier in this process; both are usable.
    const int status = connectLibraryLocked();
    if (opening.owns_lock()) opening.unlock();
    boundLibraryCalls(messagingTimeout);
    const bool usable = status == 0 || status == 1;
    initialization.store(usable ? 1 : 0, std::memory_order_release);
    return usable;
  }

  // The same from any thread; once known, without the library's lock, which a look at the focus may hold
  // through its round trips.
  bool initialized() {
    if (const int known = initialization.load(std::memory_order_acquire); known >= 0) return known == 1;
    if (accessibilityBusWatched() && libraryConnection.load(std::memory_order_acquire) != 1) return false;
    AtspiLibraryLock lock;
    return initializedLocked();
  }

  // The hinted element, when it still has the focus in its application's active window: the same answer the
  // walk would give, since other windows' stale focus states are never trusted without their window's.
  // The application's process is not asked again: its object lives on its own bus connection, which one process
  // owns for as long as it lasts. Every round trip counts, since an editor starved of processor time answers each
  // one late.
  AtspiAccessible* hintedFocus(std::int32_t pid) {
    if (!focusHint || focusHint->pid != pid) return nullptr;
    const auto holds = [this] {
      return atspiHasState(focusHint->window.get(), ATSPI_STATE_ACTIVE) &&
             atspiHasState(focusHint->element.get(), ATSPI_STATE_FOCUSED);
    };
    // Asked twice before the walk: a starved application's state read now and then comes back without the state
    // it has (measured: the active window read as inactive between two reads that said it was active), and the
    // walk costs a round trip per node, seconds at such times. A focus that really moved answers the same twice.
    if (!holds() && !holds()) {
      focusHint.reset();
      return nullptr;
    }
    return ATSPI_ACCESSIBLE(g_object_ref(focusHint->element.get()));
  }
};

AtspiAccessibilityBackend::AtspiAccessibilityBackend(std::string display, std::chrono::milliseconds messagingTimeout,
                                                     std::function<void(std::string_view)> log)
    : impl_(std::make_unique<Impl>(std::move(display), messagingTimeout, std::move(log))) {}

// As libatspi finds it: the environment's address first, else the bus launcher's answer on the session bus.
std::string AtspiAccessibilityBackend::accessibilityBusAddress() {
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') return given;
  return sessionBusNamedAccessibilityBus();
}

std::string AtspiAccessibilityBackend::sessionBusNamedAccessibilityBus() {
  sd_bus* session = nullptr;
  if (sd_bus_open_user(&session) < 0) return {};
  if (!sdBusAwaitReady(session, -1, 2'000)) {
    sdBusCloseWithoutFlush(session);
    return {};
  }
  (void)sd_bus_set_method_call_timeout(session, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string address;
  if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error, &reply,
                         "") >= 0) {
    const char* value = nullptr;
    if (sd_bus_message_read(reply, "s", &value) >= 0 && value != nullptr) address = value;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sdBusCloseWithoutFlush(session);
  return address;
}

void AtspiAccessibilityBackend::prepareLibrary() {
  if (!SessionBusWatch::usable(SessionBusWatch::Bus::accessibility)) return;
  connectLibrary();
}

bool AtspiAccessibilityBackend::connectLibrary() {
  if (!SessionBusWatch::usable()) return false;
  AtspiLibraryLock lock;
  const auto opening = lockXDisplayOpening();
  return connectLibraryLocked() != 2;
}

bool AtspiAccessibilityBackend::awaitRegistry(const std::string& address) {
  constexpr int boundMilliseconds = 2'000;
  constexpr int pauseMilliseconds = 1'000;
  // Peer.Ping, which the registry's bus library answers itself, and which starts a registry not yet running.
  const auto answers = [&address] {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    const std::unique_ptr<sd_bus, void (*)(sd_bus*)> closing(bus, &sdBusCloseWithoutFlush);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      return false;
    }
    if (!sdBusAwaitReady(bus, quitWake(), boundMilliseconds)) return false;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                       "org.freedesktop.DBus.Peer", "Ping") < 0) {
      return false;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called =
        sdBusCallUnlessWoken(bus, call, quitWake(), std::uint64_t{boundMilliseconds} * 1000, &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    if (reply != nullptr) sd_bus_message_unref(reply);
    return called >= 0;
  };
  while (!quittingProcess.load()) {
    if (answers()) return true;
    pollfd wake{quitWake(), POLLIN, 0};
    (void)::poll(&wake, wake.fd >= 0 ? 1 : 0, pauseMilliseconds);
  }
  return false;
}

bool AtspiAccessibilityBackend::quitting() { return quittingProcess.load(); }

void AtspiAccessibilityBackend::stopLookingForQuit() {
  quittingProcess.store(true);
  if (const int wake = quitWake(); wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
}

AtspiAccessibilityBackend::~AtspiAccessibilityBackend() {
  // Never waits for the library's lock: the hint's objects go with its next holder when it is held.
  if (auto& hint = impl_->focusHint) {
    atspiRelease(hint->element.release());
    atspiRelease(hint->window.release());
    atspiRelease(hint->application.release());
  }
}

bool AtspiAccessibilityBackend::isTrusted() {
  // Asked on the main thread too, which never waits for the library's lock: where the bus is watched the answer is
  // whether the watch connected the library.
  if (const int known = impl_->initialization.load(std::memory_order_acquire); known >= 0) return known == 1;
  if (accessibilityBusWatched()) return libraryConnection.load(std::memory_order_acquire) == 1;
  return impl_->initialized();
}

bool AtspiAccessibilityBackend::requestTrust() {
  // sd-bus waits for the bus's greeting without the call's timeout.
  if (!SessionBusWatch::usable() || quittingProcess.load()) return false;
  sd_bus* bus = nullptr;
  // The session bus of $DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus), where the accessibility bus
  // launcher answers and, on most desktops, is started on the first call.
  if (sd_bus_open_user(&bus) < 0) return false;
  const std::unique_ptr<sd_bus, void (*)(sd_bus*)> closing(bus, &sdBusCloseWithoutFlush);
  // Each step bounded, and ended by the quit: a bus that answered once and then stopped holds neither the caller
  // nor the quit that waits for it.
  constexpr int boundMilliseconds = 2'000;
  if (!sdBusAwaitReady(bus, quitWake(), boundMilliseconds)) return false;
  constexpr const char* service = "org.a11y.Bus";
  constexpr const char* path = "/org/a11y/bus";
  constexpr const char* interface = "org.a11y.Status";
  const auto ask = [&](const char* member, const auto& append) -> sd_bus_message* {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, service, path, "org.freedesktop.DBus.Properties", member) < 0) {
      return nullptr;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (append(call) >= 0) {
      (void)sdBusCallUnlessWoken(bus, call, quitWake(), std::uint64_t{boundMilliseconds} * 1000, &error, &reply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    return reply;
  };
  sd_bus_message* set = ask("Set", [&](sd_bus_message* call) {
    return sd_bus_message_append(call, "ssv", interface, "IsEnabled", "b", 1);
  });
  if (set == nullptr) return false;
  sd_bus_message_unref(set);
  sd_bus_message* got = ask("Get", [&](sd_bus_message* call) {
    return sd_bus_message_append(call, "ss", interface, "IsEnabled");
  });
  if (got == nullptr) return false;
  int enabled = 0;
  const int read = sd_bus_message_read(got, "v", "b", &enabled);
  sd_bus_message_unref(got);
  return read > 0 && enabled != 0 && isTrusted();
}

std::unique_ptr<AtspiAccessibilityBackend::FocusWatch> AtspiAccessibilityBackend::watchFocusChanges(
    std::function<void()> onChange) {
  // Through the backend's own connection, whose bound its registration's round trips then keep.
  if (!isTrusted() || !impl_->initialized()) return nullptr;
  auto watch = std::make_unique<AtspiFocusEventThread>(std::move(onChange));
  if (!watch->start()) return nullptr;
  return watch;
}

std::optional<AccessibilityApplication> AtspiAccessibilityBackend::frontmostApplication() {
  std::lock_guard lock(impl_->xcbMutex);
  if (!impl_->xcb.connect()) return std::nullopt;
  const auto active = impl_->xcb.activeWindow();
  if (!active) return std::nullopt;
  const auto pid = impl_->xcb.pidOf(*active);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  AccessibilityApplication application;
  application.pid = static_cast<std::int32_t>(*pid);
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
  if (!error) application.bundleID = executable.string();
  return application;
}

AccessibilityElementRef AtspiAccessibilityBackend::focusedElement(std::int32_t pid) {
  if (pid <= 0 || quittingProcess.load() || !impl_->initialized()) return nullptr;
  AtspiLibraryLock lock;
  if (AtspiAccessible* hinted = impl_->hintedFocus(pid)) {
    return std::make_shared<AtspiElement>(hinted, impl_->focusHint->qtOffsets);
  }
  AtspiObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), &error);
  if (atspiFailed(error)) return nullptr;
  for (gint index = 0; index < count && !quittingProcess.load(); ++index) {
    AtspiObjectPtr<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), index, &error));
    if (atspiFailed(error) || !application) continue;
    const guint applicationPid = atspi_accessible_get_process_id(application.get(), &error);
    if (atspiFailed(error) || applicationPid != static_cast<guint>(pid)) continue;
    // Only the active window's tree holds the keyboard focus; other windows keep stale FOCUSED states.
    const gint windows = atspi_accessible_get_child_count(application.get(), &error);
    if (atspiFailed(error)) return nullptr;
    for (gint windowIndex = 0; windowIndex < windows && !quittingProcess.load(); ++windowIndex) {
      AtspiObjectPtr<AtspiAccessible> window(atspi_accessible_get_child_at_index(application.get(), windowIndex, &error));
      if (atspiFailed(error) || !window || !atspiHasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
      if (AtspiAccessible* focused = atspiFindFocused(window.get(), 0)) {
      // Read from the application object: libatspi only fills the toolkit name in from there. An application that
      // left the bus meanwhile has lost its connection object, which libatspi's getter dereferences unchecked.
      if (ATSPI_OBJECT(application.get())->app == nullptr) {
        g_object_unref(focused);
        return nullptr;
      }
      AtspiString toolkit(atspi_accessible_get_toolkit_name(application.get(), &error));
      const bool qtOffsets = !atspiFailed(error) && toolkit && std::string_view(toolkit.get()) == "Qt";
      impl_->focusHint = AtspiFocusHint{pid, AtspiObjectPtr<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(application.get()))),
                                        AtspiObjectPtr<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(window.get()))),
                                        AtspiObjectPtr<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(focused))),
                                        qtOffsets};
      return std::make_shared<AtspiElement>(focused, qtOffsets);
    }
    }
    return nullptr;
  }
  return nullptr;
}

std::optional<std::string> AtspiAccessibilityBackend::role(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return std::nullopt;
  AtspiLibraryLock lock;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(accessible, &error);
  if (atspiFailed(error)) return std::nullopt;
  // Only a text role's name turns on its lines: other roles skip that round trip.
  const bool text = role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PARAGRAPH ||
                    role == ATSPI_ROLE_DOCUMENT_TEXT;
  return atspiRoleName(role, text && atspiHasState(accessible, ATSPI_STATE_MULTI_LINE), accessible);
}

std::optional<AccessibilityTextRange> AtspiAccessibilityBackend::selectedTextRange(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return std::nullopt;
  AtspiLibraryLock lock;
  AtspiObjectPtr<AtspiText> textInterface(atspi_accessible_get_text_iface(accessible));
  if (!textInterface) return std::nullopt;
  GError* error = nullptr;
  gint start = 0;
  gint end = 0;
  const gint selections = atspi_text_get_n_selections(textInterface.get(), &error);
  if (atspiFailed(error)) return std::nullopt;
  if (selections > 0) {
    AtspiRange* range = atspi_text_get_selection(textInterface.get(), 0, &error);
    if (atspiFailed(error) || range == nullptr) return std::nullopt;
    start = std::min(range->start_offset, range->end_offset);
    end = std::max(range->start_offset, range->end_offset);
    g_free(range);
  } else {
    start = end = atspi_text_get_caret_offset(textInterface.get(), &error);
    if (atspiFailed(error)) return std::nullopt;
  }
  if (start < 0 || end < 0 || atspiElementOf(element)->offsetsInUtf16()) {
    return AccessibilityTextRange{start, end - start};
  }
  // Offsets are code points: count the UTF-16 units of the text before them.
  AtspiString prefix(atspi_text_get_text(textInterface.get(), 0, end, &error));
  if (atspiFailed(error) || !prefix) return std::nullopt;
  const std::string_view before(prefix.get());
  const auto startBytes = text::byteOffsetFromCodePointOffset(before, static_cast<std::size_t>(start));
  if (!startBytes) return std::nullopt;
  const auto location = static_cast<std::int64_t>(text::utf16Length(before.substr(0, *startBytes)));
  const auto total = static_cast<std::int64_t>(text::utf16Length(before));
  return AccessibilityTextRange{location, total - location};
}

AccessibilityElementRef AtspiAccessibilityBackend::window(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return nullptr;
  AtspiLibraryLock lock;
  // The focused element's window was found on the way down to it: the ancestor walk would cost two round trips
  // per level.
  if (const auto& hint = impl_->focusHint; hint && hint->element.get() == accessible) {
    if (hint->window.get() == accessible) return nullptr;
    return std::make_shared<AtspiElement>(ATSPI_ACCESSIBLE(g_object_ref(hint->window.get())),
                                          atspiElementOf(element)->offsetsInUtf16());
  }
  GError* error = nullptr;
  // The window is the ancestor whose parent is the application.
  AtspiObjectPtr<AtspiAccessible> current(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
  for (int depth = 0; depth < 128; ++depth) {
    AtspiObjectPtr<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), &error));
    if (atspiFailed(error) || !parent) return nullptr;
    const AtspiRole parentRole = atspi_accessible_get_role(parent.get(), &error);
    if (atspiFailed(error)) return nullptr;
    if (parentRole == ATSPI_ROLE_APPLICATION) {
      if (current.get() == accessible) return nullptr;  // the element is itself a top-level window
      return std::make_shared<AtspiElement>(current.release(), atspiElementOf(element)->offsetsInUtf16());
    }
    current = std::move(parent);
  }
  return nullptr;
}

std::optional<std::string> AtspiAccessibilityBackend::document(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return std::nullopt;
  AtspiLibraryLock lock;
  return atspiDocumentAttribute(accessible);
}

std::optional<std::string> AtspiAccessibilityBackend::title(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return std::nullopt;
  AtspiLibraryLock lock;
  GError* error = nullptr;
  AtspiString name(atspi_accessible_get_name(accessible, &error));
  if (atspiFailed(error) || !name || *name.get() == '\0') return std::nullopt;
  return std::string(name.get());
}

std::optional<std::int64_t> AtspiAccessibilityBackend::characterCount(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return std::nullopt;
  AtspiLibraryLock lock;
  const auto contents = atspiWholeText(accessible);
  if (!contents) return std::nullopt;
  return static_cast<std::int64_t>(text::utf16Length(*contents));
}

std::optional<std::string> AtspiAccessibilityBackend::stringForRange(const AccessibilityElement& element,
                                                                     AccessibilityTextRange range) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr || range.location < 0 || range.length < 0) return std::nullopt;
  AtspiLibraryLock lock;
  const auto contents = atspiWholeText(accessible);
  if (!contents) return std::nullopt;
  const std::u16string units = text::toUtf16(*contents);
  const auto end = static_cast<std::size_t>(range.location) + static_cast<std::size_t>(range.length);
  if (end > units.size()) return std::nullopt;
  // A range that cuts a surrogate pair is not a string.
  return text::fromUtf16(std::u16string_view(units).substr(static_cast<std::size_t>(range.location),
                                                           static_cast<std::size_t>(range.length)));
}

bool AtspiAccessibilityBackend::setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr || range.location < 0 || range.length < 0) return false;
  AtspiLibraryLock lock;
  const auto contents = atspiWholeText(accessible);
  if (!contents) return false;
  const auto utf16Start = static_cast<std::size_t>(range.location);
  const auto utf16End = utf16Start + static_cast<std::size_t>(range.length);
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  if (atspiElementOf(element)->offsetsInUtf16()) {
    // Still refuse offsets past the end or inside a surrogate pair.
    if (text::codePointOffsetFromUtf16Offset(*contents, utf16Start) &&
        text::codePointOffsetFromUtf16Offset(*contents, utf16End)) {
      start = utf16Start;
      end = utf16End;
    }
  } else {
    start = text::codePointOffsetFromUtf16Offset(*contents, utf16Start);
    end = text::codePointOffsetFromUtf16Offset(*contents, utf16End);
  }
  if (!start || !end || *end > static_cast<std::size_t>(INT_MAX)) return false;
  AtspiObjectPtr<AtspiText> textInterface(atspi_accessible_get_text_iface(accessible));
  if (!textInterface) return false;
  GError* error = nullptr;
  gboolean done = FALSE;
  if (range.length == 0) {
    const gint selections = atspi_text_get_n_selections(textInterface.get(), &error);
    if (atspiFailed(error)) return false;
    for (gint index = selections - 1; index >= 0; --index) {
      atspi_text_remove_selection(textInterface.get(), index, &error);
      if (atspiFailed(error)) return false;
    }
    done = atspi_text_set_caret_offset(textInterface.get(), static_cast<gint>(*start), &error);
  } else {
    const gint selections = atspi_text_get_n_selections(textInterface.get(), &error);
    if (atspiFailed(error)) return false;
    done = selections > 0
               ? atspi_text_set_selection(textInterface.get(), 0, static_cast<gint>(*start), static_cast<gint>(*end), &error)
               : atspi_text_add_selection(textInterface.get(), static_cast<gint>(*start), static_cast<gint>(*end), &error);
  }
  return !atspiFailed(error) && done == TRUE;
}

bool AtspiAccessibilityBackend::isSelectedTextSettable(const AccessibilityElement& element) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr) return false;
  AtspiLibraryLock lock;
  AtspiObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
  AtspiObjectPtr<AtspiText> textInterface(atspi_accessible_get_text_iface(accessible));
  return editable && textInterface && atspiHasState(accessible, ATSPI_STATE_EDITABLE);
}

bool AtspiAccessibilityBackend::replaceSelectedText(const AccessibilityElement& element, std::string_view text) {
  AtspiAccessible* accessible = atspiAccessibleOf(element);
  if (accessible == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  AtspiLibraryLock lock;
  AtspiObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
  AtspiObjectPtr<AtspiText> textInterface(atspi_accessible_get_text_iface(accessible));
  if (!editable || !textInterface) return false;
  // Which step failed and when, never the text: a write whose insert went out but whose answer did not come in
  // time is told apart from one never sent.
  const auto started = std::chrono::steady_clock::now();
  GError* error = nullptr;
  const auto failed = [&](const char* step, bool answeredNo = false) {
    const bool errored = error != nullptr;
    std::string line = "accessible text write: ";
    line += step;
    line += errored ? " failed" : answeredNo ? " answered no" : " failed";
    if (errored) line += " (" + std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + ")";
    line += " after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                               .count()) +
            " ms";
    if (impl_->log) {
      impl_->log(line);
    } else {
      std::cerr << "Roridud: " + line + "\n" << std::flush;
    }
    (void)atspiFailed(error);
    return false;
  };
  gint start = 0;
  gint end = 0;
  const gint selections = atspi_text_get_n_selections(textInterface.get(), &error);
  if (error != nullptr) return failed("selection count, nothing sent");
  if (selections > 0) {
    AtspiRange* range = atspi_text_get_selection(textInterface.get(), 0, &error);
    if (error != nullptr || range == nullptr) return failed("selection, nothing sent");
    start = std::min(range->start_offset, range->end_offset);
    end = std::max(range->start_offset, range->end_offset);
    g_free(range);
  } else {
    start = end = atspi_text_get_caret_offset(textInterface.get(), &error);
    if (error != nullptr) return failed("caret, nothing sent");
  }
  if (start < 0) return false;
  const gint countBefore = atspi_text_get_character_count(textInterface.get(), &error);
  if (error != nullptr) return failed("character count, nothing sent");
  if (end > start) {
    const gboolean deleted = atspi_editable_text_delete_text(editable.get(), start, end, &error);
    if (error != nullptr || deleted != TRUE) return failed("delete", true);
    // The two calls are not atomic: insert only into the text the deletion left behind.
    const gint countAfter = atspi_text_get_character_count(textInterface.get(), &error);
    if (error != nullptr) return failed("character count after the delete");
    if (countAfter != countBefore - (end - start)) return false;
  }
  const std::string owned(text);
  const gboolean inserted = atspi_editable_text_insert_text(editable.get(), start, owned.c_str(),
                                                           static_cast<gint>(owned.size()), &error);
  if (error != nullptr || inserted != TRUE) return failed("insert", true);
  return true;
}

}  // namespace roridud

