#pragma once

#include <cstddef>
#include <cstdint>

#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"

// The single decision point of bounded sessions.
namespace roridud::BoundedSessionArbiter {

inline constexpr std::uint64_t conversationIdleLimitMilliseconds = 120'000;
inline constexpr std::uint64_t conversationHardLimitMilliseconds = 900'000;
inline constexpr std::uint64_t recordingIdleLimitMilliseconds = 1'800'000;
inline constexpr std::uint64_t recordingHardLimitMilliseconds = 10'800'000;
inline constexpr std::size_t retainedRecordingArchiveLimit = 16;
// A conversation issues at most this many turn identifiers, the first included.
inline constexpr std::size_t conversationTurnBudget = 2'048;
// The last ordinal a checkpoint continues from: a recording holds at most 64 segments through checkpoints.
inline constexpr std::uint32_t lastContinuingSegmentOrdinal = 62;

// The next state, the ordered effects and at most one rejection for one event at `now`. Pure: it reads no clock,
// keeps nothing and never throws on any input; a rejection returns `state` unchanged with no effects. The state
// is taken by value so that a caller that is done with its copy can move it in.
[[nodiscard]] Transition reduce(State state, const Event& event, Instant now);

}  // namespace roridud::BoundedSessionArbiter
