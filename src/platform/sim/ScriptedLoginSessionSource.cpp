#include "platform/sim/ScriptedLoginSessionSource.hpp"

namespace roridud {

void ScriptedLoginSessionSource::observe(Handlers handlers) {
  // Kept even when unreachable: like the real adapter, the test may bring the session manager back later.
  handlers_ = std::move(handlers);
  observed_ = reachable_;
  if (handlers_.initialRecord) handlers_.initialRecord(reachable_ ? record_ : std::nullopt);
}

void ScriptedLoginSessionSource::loseSessionManager() {
  if (handlers_.sessionUnknown) handlers_.sessionUnknown();
}

void ScriptedLoginSessionSource::sleep() {
  if (handlers_.willSleep) handlers_.willSleep();
}

void ScriptedLoginSessionSource::wake() {
  if (handlers_.didWake) handlers_.didWake();
}

void ScriptedLoginSessionSource::resignActive() {
  if (handlers_.sessionDidResignActive) handlers_.sessionDidResignActive();
}

void ScriptedLoginSessionSource::becomeActive() {
  if (handlers_.sessionDidBecomeActive) handlers_.sessionDidBecomeActive();
}

}  // namespace roridud
