#pragma once

#include <span>
#include <string>
#include <string_view>

// How spoken text is matched against the names of agent sessions (identifiers, titles, directory names).
// Both sides are folded first, then a name is searched literally. A "bounded" occurrence is one that does not
// touch an ASCII lower-case letter or digit on either side: the regular expression
// (?<![a-z0-9])NAME(?![a-z0-9]) with NAME escaped. The searches here are those expressions, written out, so
// that routing against hundreds of sessions compiles no pattern per session; "\s" in them is Unicode White_Space.
namespace roridud::session_text {

// Case- and diacritic-insensitive folding (combining marks of the decomposed text dropped), trimmed, then
// lower-cased.
[[nodiscard]] std::string folded(std::string_view text);

// Whether `name` occurs in `text` not touching [a-z0-9] on either side. An empty name never occurs.
[[nodiscard]] bool containsBounded(std::string_view text, std::string_view name);

// Whether some occurrence of `name` in `text` satisfies `accept(begin, end)` (byte offsets of the occurrence).
template <class Accept>
[[nodiscard]] bool anyOccurrence(std::string_view text, std::string_view name, Accept accept) {
  if (name.empty()) return false;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (accept(at, at + name.size())) return true;
  }
  return false;
}

[[nodiscard]] bool isAsciiLowerAlphanumeric(char c);
// No [a-z0-9] right before `begin` / at `end`.
[[nodiscard]] bool boundedLeft(std::string_view text, std::size_t begin);
[[nodiscard]] bool boundedRight(std::string_view text, std::size_t end);

// Where the white space that ends `text[0, end)` begins (== end when there is none).
[[nodiscard]] std::size_t skipSpaceBackward(std::string_view text, std::size_t end);
// Where the white space that starts at `begin` ends.
[[nodiscard]] std::size_t skipSpaceForward(std::string_view text, std::size_t begin);

// One of `words` ends exactly at `end`.
[[nodiscard]] bool endsWithAny(std::string_view text, std::size_t end, std::span<const std::string_view> words);
// The length of the first of `words` that starts exactly at `begin`, or 0.
[[nodiscard]] std::size_t startsWithAny(std::string_view text, std::size_t begin,
                                        std::span<const std::string_view> words);

// A scalar of the CJK ideographs (U+3400..U+4DBF, U+4E00..U+9FFF), kana (U+3040..U+30FF) or Hangul syllables
// (U+AC00..U+D7AF).
[[nodiscard]] bool holdsCJKScalar(std::string_view text);
// Made only of ASCII letters, digits, "_", "-" and " ".
[[nodiscard]] bool isPlainAsciiName(std::string_view text);

}  // namespace roridud::session_text
