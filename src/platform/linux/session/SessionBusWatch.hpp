#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace roridud {

// The session bus as the whole process meets it. A bus that accepts a connection and then never answers (a wedged
// daemon, a hung proxy) blocks every library that connects to it synchronously, Qt's and libsecret's without end;
// a bus that is missing makes libdbus launch one of its own for the display. So the process names its bus once at
// entry, and one connection, made on a thread of the watch's own and never waited for, says when the bus answers;
// the parts that need the bus (the tray, the keyring, accessibility) start only then.
//
// AT-SPI's accessibility bus, a bus of its own that the session bus names, is watched the same way: libatspi and
// Qt's bridge connect to it synchronously and wait 25 s for a greeting that never comes.
//
// Threading: `settleAddress` and `awaitAccessibilityBus` at process entry before any other thread; `state` from any
// thread; a watch is made and destroyed on one thread, its callbacks run on its own.
class SessionBusWatch {
 public:
  enum class Bus { session, accessibility };

  enum class State {
    unwatched,  // nobody settled the address (a part built alone): the bus is used as found
    waiting,    // not yet answered
    answered,   // it completed the connection's greeting
    absent,     // the process has no session bus: nothing connects to one
  };

  // Sets DBUS_SESSION_BUS_ADDRESS for every library of the process and its children: the given one, else the
  // per-user bus in $XDG_RUNTIME_DIR, else an address that refuses at once, so that no library ever launches a bus
  // of its own. Returns the address found, none when the process has no bus. Call before any thread runs.
  static std::optional<std::string> settleAddress();
  // From now on the accessibility bus counts as not answered until a watch of it says it did.
  static void awaitAccessibilityBus();
  [[nodiscard]] static State state(Bus bus = Bus::session);
  // Whether a part may connect to the bus now without waiting on it: it answered, or nobody watches it.
  [[nodiscard]] static bool usable(Bus bus = Bus::session);

  struct Callbacks {
    // The bus has not answered within `patience`: called once, and never once it has answered.
    std::function<void()> silent;
    // The bus answered (after `silent` or not), before `usable` says so: what must be ready before any part
    // connects (the process's own first connection, say). It runs on a thread of its own, as long as it takes:
    // until it returns the bus counts as not answered (its silence told as above), and a watch ended meanwhile
    // leaves it running, so what it touches lasts to the process's end. It says whether the bus answered its own
    // connection too: a bus that answered the watch may refuse or fail the next one, and then the watch is done
    // with the bus silent (told so, if not yet) and never answered.
    std::function<bool()> answering;
    // Then, once `usable` says so; the watch is done.
    std::function<void()> answered;
    // There is no bus; the watch is done.
    std::function<void()> absent;
  };
  // Connects to `address` (none: no bus) until it answers, trying again a second after a refusal.
  SessionBusWatch(std::optional<std::string> address, int patienceMilliseconds, Callbacks callbacks,
                  Bus bus = Bus::session);
  // Ends the watch at once, whatever its connection or `answering` waits for; no callback starts afterwards.
  ~SessionBusWatch();
  SessionBusWatch(const SessionBusWatch&) = delete;
  SessionBusWatch& operator=(const SessionBusWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
