#pragma once

#include <cstddef>

// Bounds on what a turn's result carries, one set for every reader of it: the HTTP replies, the stream's
// messages, the transcript review and the ledger.
namespace roridud::turn_result_limits {

inline constexpr std::size_t maximumResultIDBytes = 256;
inline constexpr std::size_t maximumRiskFlags = 32;
inline constexpr std::size_t maximumRiskFlagBytes = 128;
inline constexpr std::size_t maximumCandidateBytes = 65'536;

}  // namespace roridud::turn_result_limits
