#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// The provider family of an agent session: "codex" or "claude".
enum class AgentSource : std::uint8_t { codex, claude };

template <>
struct RawValues<AgentSource> {
  static constexpr std::string_view typeName = "AgentSource";
  static constexpr std::pair<AgentSource, std::string_view> entries[] = {
      {AgentSource::codex, "codex"},
      {AgentSource::claude, "claude"},
  };
};

}  // namespace roridud
