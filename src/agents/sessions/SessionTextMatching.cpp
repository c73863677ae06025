/*
 * Provides the folding and the byte-offset searches that session names are matched with. `folded`
 * prepares both sides; the boundary, space and word helpers then test what surrounds an occurrence
 * found by `anyOccurrence`. Offsets passed between them should lie on scalar boundaries. The
 * boundary helpers know lower-case ASCII only, so they give the intended answer on folded text.
 */
#include "agents/sessions/SessionTextMatching.hpp"

#include <unicode/uchar.h>

#include <optional>

#include "base/Text.hpp"

namespace roridud::session_text {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The scalar that starts at `at`, and its length in bytes; nothing for ill-formed text.
std::optional<std::pair<char32_t, std::size_t>> scalarAt(std::string_view text, std::size_t at) {
  // Takes in the continuation bytes after the first byte: an ideographic space, E3 80 80, gives a
  // length of 3. `at` must lie inside the text.
  std::size_t length = 1;
  while (at + length < text.size() && isContinuationByte(text[at + length])) ++length;
  const std::optional<std::u32string> decoded = text::decodeUtf8(text.substr(at, length));
  if (!decoded || decoded->size() != 1) return std::nullopt;
  return std::pair{(*decoded)[0], length};
}

}  // namespace

std::string folded(std::string_view input) {
  // ASCII has no combining marks, so decomposition can be skipped.
  if (text::isAscii(input)) return text::lowercased(text::trimmed(input));
  std::string withoutMarks;
  const std::optional<std::u32string> scalars = text::decodeUtf8(text::nfd(input));
  if (scalars) {
    // "é" decomposes to "e" and a mark, and only the "e" is kept. The kana が loses its voicing
    // mark in the same way and becomes か, which is harmless only while both sides are folded.
    for (const char32_t c : *scalars) {
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) text::appendUtf8(withoutMarks, c);
    }
  } else {
    withoutMarks = text::nfd(input);
  }
  // Recomposing matters for Hangul: decomposition splits a syllable into jamo, which
  // `holdsCJKScalar` does not look for.
  return text::lowercased(text::trimmed(text::caseFolded(text::nfc(withoutMarks))));
}

// Bytes of non-ASCII characters are not in this set, so they count as boundaries: "codex" is
// bounded in "打开codex项目".
bool isAsciiLowerAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool boundedLeft(std::string_view text, std::size_t begin) {
  return begin == 0 || !isAsciiLowerAlphanumeric(text[begin - 1]);
}

bool boundedRight(std::string_view text, std::size_t end) {
  return end >= text.size() || !isAsciiLowerAlphanumeric(text[end]);
}

bool containsBounded(std::string_view text, std::string_view name) {
  return anyOccurrence(text, name, [&](std::size_t begin, std::size_t end) {
    return boundedLeft(text, begin) && boundedRight(text, end);
  });
}

std::size_t skipSpaceBackward(std::string_view text, std::size_t end) {
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && isContinuationByte(text[start])) --start;
    const auto scalar = scalarAt(text, start);
    // Stops at ill-formed text, at a scalar that does not end exactly at `end`, and at anything
    // that is not white space.
    if (!scalar || start + scalar->second != end || !text::isWhitespace(scalar->first)) break;
    end = start;
  }
  return end;
}

std::size_t skipSpaceForward(std::string_view text, std::size_t begin) {
  while (begin < text.size()) {
    const auto scalar = scalarAt(text, begin);
    if (!scalar || !text::isWhitespace(scalar->first)) break;
    begin += scalar->second;
  }
  return begin;
}

bool endsWithAny(std::string_view text, std::size_t end, std::span<const std::string_view> words) {
  const std::string_view head = text.substr(0, end);
  for (const std::string_view word : words) {
    if (head.ends_with(word)) return true;
  }
  return false;
}

// List order decides, so a word that is a prefix of another has to come after it. `begin` may
// equal the text's size but not exceed it.
std::size_t startsWithAny(std::string_view text, std::size_t begin, std::span<const std::string_view> words) {
  const std::string_view tail = text.substr(begin);
  for (const std::string_view word : words) {
    if (tail.starts_with(word)) return word.size();
  }
  return 0;
}

bool holdsCJKScalar(std::string_view input) {
  if (text::isAscii(input)) return false;
  const std::optional<std::u32string> scalars = text::decodeUtf8(input);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) ||
        (c >= 0xAC00 && c <= 0xD7AF)) {
      return true;
    }
  }
  return false;
}

// True for empty input, so callers check the length themselves.
bool isPlainAsciiName(std::string_view input) {
  for (const char c : input) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == ' ';
    if (!plain) return false;
  }
  return true;
}

}  // namespace roridud::session_text
