#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

// How much the system may say and sound: everything, speech only under a per-turn permit, or nothing audible.
// The raw values are the spelling of the response-mode file ("fullySilent"); the agent loop's wire and the host
// controls spell the same modes as `AgentLoopResponseMode` ("fully_silent"). Convert only through the two
// functions below, which share one table.
enum class ResponseMode { automatic, silent, fullySilent };

template <>
struct RawValues<ResponseMode> {
  static constexpr std::string_view typeName = "ResponseMode";
  static constexpr std::pair<ResponseMode, std::string_view> entries[] = {
      {ResponseMode::automatic, "auto"},
      {ResponseMode::silent, "silent"},
      {ResponseMode::fullySilent, "fullySilent"},
  };
};

[[nodiscard]] AgentLoopResponseMode agentLoopResponseMode(ResponseMode mode) noexcept;
[[nodiscard]] ResponseMode responseMode(AgentLoopResponseMode mode) noexcept;

// The mode with the generation that moves forward on every change; plans and leases are bound to it.
struct ResponseModeSnapshot {
  ResponseMode mode = ResponseMode::automatic;
  std::uint64_t generation = 0;

  friend bool operator==(const ResponseModeSnapshot&, const ResponseModeSnapshot&) = default;
};

}  // namespace roridud
