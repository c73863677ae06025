/*
 * Puts a bounded session's kind and end reason into the trace's words and records them as one
 * product event. The event's name comes from the caller and is not checked against whether an end
 * reason was given.
 */
#include "bounded/app/BoundedSessionProductEvents.hpp"

#include <string>

namespace roridud {

std::string_view signedAppObserverV2SessionEndReason(BoundedSessionArbiter::SessionEndReason reason) {
  using R = BoundedSessionArbiter::SessionEndReason;
  // The codes are written out because they do not all follow the enumerator names: systemSleep
  // becomes "sleep", for example. Renaming an enumerator therefore leaves the trace unchanged.
  switch (reason) {
    case R::explicit_: return "explicit_stop";
    case R::conversationIdleTTL: return "conversation_idle_ttl";
    case R::conversationHardLimit: return "conversation_hard_limit";
    case R::recordingIdleTTL: return "recording_idle_ttl";
    case R::recordingHardLimit: return "recording_hard_limit";
    case R::screenLocked: return "screen_locked";
    case R::systemSleep: return "sleep";
    case R::secureInput: return "secure_input";
    case R::microphonePermissionRevoked: return "microphone_permission_revoked";
    case R::ownerChanged: return "owner_changed";
    case R::generationRevoked: return "generation_revoked";
    case R::mediaPersistenceFailed: return "media_persistence_failed";
    case R::processRestarted: return "process_restarted";
  }
  return "explicit_stop";
}

void recordBoundedSessionEvent(const SignedAppObserverV2ProductEvents& events, SignedAppObserverV2EventName name,
                               BoundedSessionArbiter::SessionKind kind,
                               std::optional<BoundedSessionArbiter::SessionEndReason> endReason) {
  // With no product events loaded, the call ends here without building any attributes.
  if (!events.loaded()) return;
  SignedAppObserverV2Attributes attributes;
  if (endReason) attributes.reason = std::string(signedAppObserverV2SessionEndReason(*endReason));
  attributes.sessionKind = kind == BoundedSessionArbiter::SessionKind::conversation ? "conversation" : "recording";
  attributes.success = true;
  // The last argument is true exactly when an end reason was given, so an event without one is not
  // offered to a process scenario.
  events.record(name, std::nullopt, attributes, endReason.has_value());
}

}  // namespace roridud
