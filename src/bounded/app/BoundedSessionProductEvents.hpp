#pragma once

#include <optional>
#include <string_view>

#include "bounded/core/BoundedSessionRecords.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"

namespace roridud {

// The trace's code of a bounded session's end reason, for "session.stopped": "explicit_stop", "sleep",
// "conversation_idle_ttl", ...
[[nodiscard]] std::string_view signedAppObserverV2SessionEndReason(BoundedSessionArbiter::SessionEndReason reason);

// One product event of a bounded session of `kind`: its kind and success, and for "session.stopped" its end reason,
// which may also land in a process scenario.
void recordBoundedSessionEvent(const SignedAppObserverV2ProductEvents& events, SignedAppObserverV2EventName name,
                               BoundedSessionArbiter::SessionKind kind,
                               std::optional<BoundedSessionArbiter::SessionEndReason> endReason = std::nullopt);

}  // namespace roridud
