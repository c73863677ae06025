#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agentloop/model/AgentLoopRawValues.hpp"

namespace roridud {

// Which recognizer produced a transcript: the live stream or the whole-utterance second pass.
enum class AgentLoopTranscriptSource : std::uint8_t {
  streaming,
  challenger,
};

template <>
struct AgentLoopRawValues<AgentLoopTranscriptSource> {
  static constexpr RawValueTable<AgentLoopTranscriptSource, 2> table{{
      {AgentLoopTranscriptSource::streaming, "streaming"},
      {AgentLoopTranscriptSource::challenger, "challenger"},
  }};
};

[[nodiscard]] constexpr std::optional<AgentLoopTranscriptSource> transcriptSourceFromRaw(
    std::string_view raw) noexcept {
  return fromRawValue<AgentLoopTranscriptSource>(raw);
}

}  // namespace roridud
