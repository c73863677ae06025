#pragma once

#include <string_view>

namespace roridud {

// Whether it is unclear if a spoken text is meant to be written or acted on: empty, a host control or a per-turn
// override, a question, or a text that opens or closes like a request, a command, a task, a memory change or a
// rewrite. A reply that may be either never goes to an agent unreviewed.
// Threading: pure; any thread.
namespace VoiceTurnFallbackAuthorityPolicy {
[[nodiscard]] bool writeVersusNonWriteIsAmbiguous(std::string_view text);
}

}  // namespace roridud
