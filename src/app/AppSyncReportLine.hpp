#pragma once

#include <string>

#include "sync/SyncEnvelope.hpp"

namespace roridud {

// The tray's status line after a completed sync pass: the counts, then what is still waiting and what to do.
[[nodiscard]] std::string syncReportLine(const sync::SyncReport& report);

}  // namespace roridud
