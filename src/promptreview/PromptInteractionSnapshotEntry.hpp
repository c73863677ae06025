#pragma once

#include <optional>
#include <string>

#include "foundation/PendingInteractionRecord.hpp"

namespace roridud {

// One pending interaction as a snapshot of its binding lists it: "id|run|generation|kind|state|action digest",
// or "id|unreadable" when its record could not be read, so that a snapshot with an unreadable record differs from
// every earlier one.
[[nodiscard]] std::string promptInteractionSnapshotEntry(const std::string& interactionID,
                                                         const std::optional<PendingInteractionRecord>& record);

}  // namespace roridud
