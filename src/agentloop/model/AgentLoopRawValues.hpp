#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace roridud {

// The wire strings of a closed enumeration. Each enumeration specializes AgentLoopRawValues with a table of its
// cases in declaration order; the raw value is compared exactly (case-sensitive, no trimming), so a case's own
// C++ name where it differs from its raw value ("fullySilent" for "fully_silent") names no case.
template <class E, std::size_t N>
using RawValueTable = std::array<std::pair<E, std::string_view>, N>;

template <class E>
struct AgentLoopRawValues;

template <class E>
concept RawValueEnumeration = requires { AgentLoopRawValues<E>::table; };

template <RawValueEnumeration E>
[[nodiscard]] constexpr std::string_view rawValue(E value) noexcept {
  for (const auto& [candidate, raw] : AgentLoopRawValues<E>::table) {
    if (candidate == value) return raw;
  }
  return {};
}

template <RawValueEnumeration E>
[[nodiscard]] constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
  for (const auto& [candidate, text] : AgentLoopRawValues<E>::table) {
    if (text == raw) return candidate;
  }
  return std::nullopt;
}

}  // namespace roridud
