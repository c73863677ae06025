#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace roridud {

// One value of the login session record, in the kinds the desktop reports; the reader decides what it accepts.
using LoginSessionValue = std::variant<bool, std::int64_t, double, std::string>;

// The login session of this process as a record of four keys, each present only when the desktop answered it:
//   "CGSSessionScreenIsLocked"  the screen is locked (Boolean)
//   "kCGSSessionOnConsoleKey"   the session is the one in front on its seat (Boolean)
//   "kCGSessionLoginDoneKey"    the login has finished and the session is not closing (Boolean)
//   "kCGSSessionUserIDKey"      the user the session belongs to (number)
// A value the adapter could read but not understand is kept in its raw form, so that the strict reader refuses it.
using LoginSessionRecord = std::map<std::string, LoginSessionValue>;

// The login session's record, sleep, wake and the session coming to the front and leaving it, from the desktop's
// session manager. Threading: `observe` once, from the thread that owns `handlers`' executor; the handlers run on
// the executor the adapter was given, never inside a call of this port.
class LoginSessionSource {
 public:
  struct Handlers {
    // The session record as observing begins, before any other handler runs: nullopt when the session manager or
    // this process's session could not be reached then.
    std::function<void(const std::optional<LoginSessionRecord>&)> initialRecord;
    std::function<void()> willSleep;
    std::function<void()> didWake;
    // The session is no longer available to its user in front: locked, switched away from, or closing.
    std::function<void()> sessionDidResignActive;
    // The session is in front and unlocked again.
    std::function<void()> sessionDidBecomeActive;
    // The session manager can no longer be heard (the bus connection dropped): the session's state is unknown
    // until it is reached again, when sessionDidBecomeActive or sessionDidResignActive tells what it is.
    std::function<void()> sessionUnknown;
  };

  LoginSessionSource() = default;
  LoginSessionSource(const LoginSessionSource&) = delete;
  LoginSessionSource& operator=(const LoginSessionSource&) = delete;
  virtual ~LoginSessionSource() = default;

  // Starts delivering the events, beginning with the initial record; reaching the session manager is the
  // adapter's own work, off the caller's thread. An adapter that cannot reach it may keep trying and then reports
  // the session as it finds it.
  virtual void observe(Handlers handlers) = 0;
};

}  // namespace roridud
