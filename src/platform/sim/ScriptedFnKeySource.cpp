/*
 * Key events reach the handler only through a tap that exists, has a valid port and is enabled, so
 * createTap must be followed by enableTap before a key press is heard.
 */
#include "platform/sim/ScriptedFnKeySource.hpp"

namespace roridud {

bool ScriptedFnKeySource::createTap(EventHandler handler) {
  ++creationAttempts_;
  if (creationRefused_) return false;
  handler_ = std::move(handler);
  exists_ = true;
  portValid_ = true;
  enabled_ = false;  // the monitor enables it once it has resynchronized
  reenableStuck_ = false;
  return true;
}

void ScriptedFnKeySource::discardTap() {
  handler_ = nullptr;
  exists_ = false;
  portValid_ = false;
  enabled_ = false;
}

void ScriptedFnKeySource::enableTap() {
  ++enableCalls_;
  if (exists_ && portValid_ && !reenableStuck_) enabled_ = true;
}

void ScriptedFnKeySource::setKey(bool down, std::chrono::nanoseconds uptime) {
  // Set before the handler runs, and even when no tap listens, so keyPhysicallyDown already agrees
  // with the event.
  physicallyDown_ = down;
  if (handler_ && exists_ && portValid_ && enabled_) {
    handler_(Event{Event::Kind::keyChanged, down, uptime});
  }
}

void ScriptedFnKeySource::pressOtherKey(std::chrono::nanoseconds uptime) {
  if (handler_ && exists_ && portValid_ && enabled_ && physicallyDown_) {
    handler_(Event{Event::Kind::otherKeyPressed, true, uptime});
  }
}

void ScriptedFnKeySource::disable(FnKeySource::Event::Kind reason) {
  // Cleared first, so a handler that answers by calling enableTap leaves the tap enabled.
  enabled_ = false;
  if (handler_ && exists_ && portValid_) handler_(Event{reason, physicallyDown_, std::chrono::nanoseconds{0}});
}

}  // namespace roridud
