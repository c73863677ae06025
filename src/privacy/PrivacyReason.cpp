/*
 * Maps a privacy reason to its log name and to the narrower set of reasons a bounded session
 * accepts. Both switches have no default label, and the return after each one covers a value
 * outside the listed cases.
 */
#include "privacy/PrivacyReason.hpp"

namespace roridud {

std::string_view privacyReasonName(PrivacyReason reason) {
  switch (reason) {
    case PrivacyReason::systemSleep: return "systemSleep";
    case PrivacyReason::screenLocked: return "screenLocked";
    case PrivacyReason::permissionRevoked: return "permissionRevoked";
    case PrivacyReason::user: return "user";
    case PrivacyReason::routeChanged: return "routeChanged";
    case PrivacyReason::detectorUnavailable: return "detectorUnavailable";
    case PrivacyReason::secureInput: return "secureInput";
  }
  return "unknown";
}

std::optional<BoundedSessionPrivacyBoundaryReason> boundedSessionPrivacyReason(PrivacyReason reason) {
  switch (reason) {
    case PrivacyReason::systemSleep: return BoundedSessionPrivacyBoundaryReason::systemSleep;
    case PrivacyReason::screenLocked: return BoundedSessionPrivacyBoundaryReason::screenLocked;
    // The one reason that changes its name on the way across.
    case PrivacyReason::permissionRevoked: return BoundedSessionPrivacyBoundaryReason::microphonePermissionRevoked;
    case PrivacyReason::secureInput: return BoundedSessionPrivacyBoundaryReason::secureInput;
    // These share one empty result, so a caller has to test the optional before using it.
    case PrivacyReason::user:
    case PrivacyReason::routeChanged:
    case PrivacyReason::detectorUnavailable: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace roridud
