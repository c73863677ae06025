#pragma once

#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>

namespace roridud {

// The raw strings of an enumeration whose values are written to disk and wire as those strings. An enumeration
// opts in by specializing `RawValues` next to its declaration:
//
//   template <> struct RawValues<Colour> {
//     static constexpr std::string_view typeName = "Colour";
//     static constexpr std::pair<Colour, std::string_view> entries[] = {{Colour::red, "red"}, ...};
//   };
//
// One table keeps each case and its text side by side, so that writing and reading can never disagree.
template <class E>
struct RawValues;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
  { RawValues<E>::typeName } -> std::convertible_to<std::string_view>;
  RawValues<E>::entries;
};

template <RawValueEnum E>
[[nodiscard]] constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, raw] : RawValues<E>::entries) {
    if (candidate == value) return raw;
  }
  return {};
}

// Exact, case-sensitive match, no trimming; nothing for any other string.
template <RawValueEnum E>
[[nodiscard]] constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& [candidate, text] : RawValues<E>::entries) {
    if (text == raw) return candidate;
  }
  return std::nullopt;
}

}  // namespace roridud
