#pragma once

#include <optional>
#include <string_view>

#include "dictation/SessionArbiter.hpp"

namespace roridud {

// Why a privacy boundary was raised: the session arbiter's own reason, carried unchanged; only the boundary
// controller's handling differs per reason.
using PrivacyReason = SessionArbiter::PrivacyReason;

// The reasons a bounded session (conversation or recording) understands; a boundary of any other reason stops
// the bounded session explicitly instead.
enum class BoundedSessionPrivacyBoundaryReason { systemSleep, screenLocked, microphonePermissionRevoked, secureInput };

// The case name, as logged ("systemSleep").
[[nodiscard]] std::string_view privacyReasonName(PrivacyReason reason);
[[nodiscard]] std::optional<BoundedSessionPrivacyBoundaryReason> boundedSessionPrivacyReason(PrivacyReason reason);

}  // namespace roridud
