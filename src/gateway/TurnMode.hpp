#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/JsonFwd.hpp"

namespace roridud {

// What a voice turn is for. The raw strings travel on the wire and into the ledger file; the binary audio
// frame carries the case position plus one.
enum class TurnMode : std::uint8_t {
  dictate,
  agent,
};

[[nodiscard]] constexpr std::string_view rawValue(TurnMode mode) noexcept {
  return mode == TurnMode::dictate ? "dictate" : "agent";
}

[[nodiscard]] constexpr std::optional<TurnMode> turnModeFromRaw(std::string_view raw) noexcept {
  if (raw == "dictate") return TurnMode::dictate;
  if (raw == "agent") return TurnMode::agent;
  return std::nullopt;
}

// The raw string; throws json::JsonException for anything else.
[[nodiscard]] json::Value toJson(TurnMode mode);
[[nodiscard]] TurnMode turnModeFromJson(const json::Value& value);

// 1 for dictate, 2 for agent: the mode byte of the audio frame header.
[[nodiscard]] constexpr std::uint8_t wireByte(TurnMode mode) noexcept { return static_cast<std::uint8_t>(mode) + 1; }

}  // namespace roridud
