#include "platform/sim/ScriptedLoginSessionSource.hpp"

namespace roridud {

bool ScriptedLoginSessionSource::observe(Handlers handlers) {
  if (!reachable_) return false;
  handlers_ = std::move(handlers);
  observed_ = true;
  return true;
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
