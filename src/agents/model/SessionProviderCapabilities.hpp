#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/JsonFwd.hpp"

namespace roridud {

// What a provider supports, as a set of flags over one 16-bit value. Bits without a member name stay set when
// they are given: 0x200 is declared by every built-in provider and tested by nothing.
struct SessionProviderCapabilities {
  std::uint16_t rawValue = 0;

  static constexpr std::uint16_t discover = 0x001;
  static constexpr std::uint16_t create = 0x002;
  static constexpr std::uint16_t resume = 0x004;
  static constexpr std::uint16_t dispatch = 0x008;
  static constexpr std::uint16_t steer = 0x010;
  static constexpr std::uint16_t answer = 0x020;
  static constexpr std::uint16_t approve = 0x040;
  static constexpr std::uint16_t interrupt = 0x080;
  static constexpr std::uint16_t subscribe = 0x100;

  // The flags or-ed together.
  [[nodiscard]] static constexpr SessionProviderCapabilities of(std::initializer_list<std::uint16_t> flags) {
    std::uint16_t raw = 0;
    for (const std::uint16_t flag : flags) raw = static_cast<std::uint16_t>(raw | flag);
    return {raw};
  }

  // True when every flag of `flags` is set.
  [[nodiscard]] constexpr bool contains(std::uint16_t flags) const { return (rawValue & flags) == flags; }
  [[nodiscard]] constexpr SessionProviderCapabilities united(SessionProviderCapabilities other) const {
    return {static_cast<std::uint16_t>(rawValue | other.rawValue)};
  }
  [[nodiscard]] constexpr SessionProviderCapabilities intersected(SessionProviderCapabilities other) const {
    return {static_cast<std::uint16_t>(rawValue & other.rawValue)};
  }

  // The bare integer; decoding takes any integer from 0 to 65,535 and keeps every bit.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SessionProviderCapabilities fromJson(const json::Value& value);

  friend constexpr bool operator==(SessionProviderCapabilities, SessionProviderCapabilities) = default;
};

}  // namespace roridud
