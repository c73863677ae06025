#pragma once

#include <cstdint>
#include <optional>

#include "gateway/TurnReference.hpp"

namespace roridud {

// Which end-of-speech instant a reply's first-talk latency sample is measured from.
namespace FirstTalkMeasurementAnchor {

// The commit time of the committed turn, only when the reply speaks, that turn is the answered one in all three
// parts (the same UUID, generation and mode), and the time is known and not zero: a reply to an older turn, or
// one that is not spoken, has no end of speech to be measured from.
[[nodiscard]] inline std::optional<std::uint64_t> endOfSpeechNanoseconds(
    bool speaks, const std::optional<TurnReference>& committedTurn, std::optional<std::uint64_t> committedAtNanoseconds,
    const TurnReference& answering) {
  if (!speaks || !committedTurn || *committedTurn != answering) return std::nullopt;
  if (!committedAtNanoseconds || *committedAtNanoseconds == 0) return std::nullopt;
  return committedAtNanoseconds;
}

}  // namespace FirstTalkMeasurementAnchor
}  // namespace roridud
