#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/LoginSessionSource.hpp"

namespace roridud {

class Executor;

// The login session from systemd-logind over D-Bus (sd-bus). The record comes from the session's properties:
// LockedHint (screen locked), Active (in front on its seat), State ("online" and "active" are logged in,
// "closing" is not, anything else is kept as text and so unreadable) and User (its uid). Events: the manager's
// PrepareForSleep signal (true: sleep, false: wake) and the session's property changes, reported when the
// session leaves or regains "in front, unlocked and not closing". When the bus connection drops (or could not be
// made at all, or logind leaves a read of the session unanswered within the call's bound), the session is reported
// unknown and the connection is made again, at growing intervals up to kMaximumReconnectDelay; once it is back the
// session is reported as it is then.
// Threading: `observe` once, which starts a thread of its own that makes its own connection, so that the caller
// never waits on the bus; the handlers are posted to `main`. The destructor stops that thread; `main` must outlive
// this object.
class LogindLoginSessionSource final : public LoginSessionSource {
 public:
  struct Options {
    // A D-Bus address; empty for the system bus.
    std::string busAddress;
    // The logind session identifier; empty takes $XDG_SESSION_ID, then logind's "auto" (the caller's session,
    // or its user's display session).
    std::string sessionID;
    // How long a read waits for logind's answer before the session counts as unreachable.
    std::chrono::milliseconds callBound{2000};
  };

  static constexpr std::chrono::milliseconds kFirstReconnectDelay{250};
  static constexpr std::chrono::milliseconds kMaximumReconnectDelay{4000};

  explicit LogindLoginSessionSource(Executor& main);
  LogindLoginSessionSource(Executor& main, Options options);
  ~LogindLoginSessionSource() override;
  LogindLoginSessionSource(const LogindLoginSessionSource&) = delete;
  LogindLoginSessionSource& operator=(const LogindLoginSessionSource&) = delete;

  void observe(Handlers handlers) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
