#pragma once

#include <chrono>
#include <functional>

namespace roridud {

// The one physical key that drives dictation, watched globally whatever window has focus, as the key monitor
// sees it: a "tap" that reports the key's edges while it is installed and enabled, can fail to be created, can be
// disabled by the system or lose its connection, and the key's current physical state read without an event.
//
// Contract: every method is called on the main sequence; the handler is called there too, never inside a method
// of this port. An event's `uptime` is when the edge happened on the Clock's uptime scale, or zero when the
// source does not know (the monitor then stamps it with the current uptime).
// Threading: implementations belong to the main sequence; their own reader threads only post to it.
class FnKeySource {
 public:
  struct Event {
    enum class Kind {
      keyChanged,           // the key went down or up
      disabledByTimeout,    // the system switched the tap off because a callback took too long
      disabledByUserInput,  // the system switched the tap off because of user input
      otherKeyPressed,      // another key went down while the key was held: the press is part of a shortcut
    };
    Kind kind = Kind::keyChanged;
    bool keyDown = false;
    std::chrono::nanoseconds uptime{0};
  };
  using EventHandler = std::function<void(const Event&)>;

  FnKeySource() = default;
  FnKeySource(const FnKeySource&) = delete;
  FnKeySource& operator=(const FnKeySource&) = delete;
  virtual ~FnKeySource() = default;

  // Creates a tap that will report to `handler` once enabled (the monitor first resynchronizes from the key's
  // physical state, then enables it); false when it cannot be made (no permission, no display). A tap made
  // earlier must have been discarded first.
  virtual bool createTap(EventHandler handler) = 0;
  // Drops the tap; no event of it reaches its handler afterwards.
  virtual void discardTap() = 0;
  [[nodiscard]] virtual bool tapExists() const = 0;
  // False once the tap's connection is gone for good; it must then be rebuilt.
  [[nodiscard]] virtual bool tapPortValid() const = 0;
  [[nodiscard]] virtual bool tapEnabled() const = 0;
  virtual void enableTap() = 0;
  // Whether the key is physically down now, from the session's key state rather than from events; false when the
  // state cannot be read.
  [[nodiscard]] virtual bool keyPhysicallyDown() = 0;
};

}  // namespace roridud
