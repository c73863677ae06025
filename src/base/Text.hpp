#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text over ICU, for UTF-8 std::string / std::string_view.
//
// Conventions that the rest of the system relies on:
// - Ordinary text equality is canonical equivalence (`canonicallyEqual`), not byte equality.
// - A "character" is an extended grapheme cluster; limits in characters cut with `graphemePrefix`.
// - UTF-16 offsets exist only at the accessibility boundary; everything else counts UTF-8 bytes.
// - Functions that take text accept any bytes: an ill-formed sequence counts as one U+FFFD (as ICU reads it),
//   and normalization and case mapping pass it through unchanged. Validate with `isValidUtf8` where input that
//   is not UTF-8 must be refused.
namespace roridud::text {

// ---- UTF-8 ----------------------------------------------------------------------------------------------

// Strict: overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF and truncated sequences are refused.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);
[[nodiscard]] bool isAscii(std::string_view bytes);

// The code points of valid UTF-8; nullopt when the bytes are not valid UTF-8.
[[nodiscard]] std::optional<std::u32string> decodeUtf8(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar; surrogates and values above U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);
[[nodiscard]] std::string encodeUtf8(std::u32string_view scalars);

[[nodiscard]] std::size_t codePointCount(std::string_view text);

// ---- UTF-16 (accessibility boundary) ---------------------------------------------------------------------

[[nodiscard]] std::size_t utf16Length(std::string_view text);
[[nodiscard]] std::u16string toUtf16(std::string_view text);
// nullopt for an unpaired surrogate.
[[nodiscard]] std::optional<std::string> fromUtf16(std::u16string_view units);

// Offset conversions. Each answers nullopt for an offset past the end or one that falls inside a code point
// (between the bytes of one UTF-8 sequence, or between the two halves of a surrogate pair).
[[nodiscard]] std::optional<std::size_t> utf16OffsetFromByteOffset(std::string_view text, std::size_t byteOffset);
[[nodiscard]] std::optional<std::size_t> byteOffsetFromUtf16Offset(std::string_view text, std::size_t utf16Offset);
[[nodiscard]] std::optional<std::size_t> codePointOffsetFromByteOffset(std::string_view text, std::size_t byteOffset);
[[nodiscard]] std::optional<std::size_t> byteOffsetFromCodePointOffset(std::string_view text,
                                                                       std::size_t codePointOffset);
[[nodiscard]] std::optional<std::size_t> codePointOffsetFromUtf16Offset(std::string_view text,
                                                                        std::size_t utf16Offset);
[[nodiscard]] std::optional<std::size_t> utf16OffsetFromCodePointOffset(std::string_view text,
                                                                        std::size_t codePointOffset);

// ---- Normalization and case ------------------------------------------------------------------------------

[[nodiscard]] std::string nfc(std::string_view text);
[[nodiscard]] std::string nfd(std::string_view text);
[[nodiscard]] std::string nfkc(std::string_view text);
[[nodiscard]] bool isNfc(std::string_view text);

// Canonical equivalence: "e" + U+0301 equals U+00E9. Byte-equal texts answer without normalizing.
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);

// Locale-independent full case mapping (the root locale: no Turkish dotless i), context-sensitive final sigma.
[[nodiscard]] std::string lowercased(std::string_view text);
[[nodiscard]] std::string uppercased(std::string_view text);
// Default Unicode case folding, for caseless comparison.
[[nodiscard]] std::string caseFolded(std::string_view text);

// `caseFolded`, with the byte of the text each byte of the fold comes from (the start of its character), so that
// what is found in the fold is found in the text; `origins` is empty when the fold is the text byte for byte
// (ASCII). An ill-formed sequence is kept as it is.
struct CaseFold {
  std::string text;
  std::vector<std::uint32_t> origins;

  [[nodiscard]] std::size_t originOf(std::size_t at) const { return origins.empty() ? at : origins[at]; }
};
[[nodiscard]] CaseFold caseFoldedWithOrigins(std::string_view text);

// ---- Characters (extended grapheme clusters) -------------------------------------------------------------

[[nodiscard]] std::size_t graphemeCount(std::string_view text);
// The first `count` characters (the whole text when it has fewer); never cuts inside a character.
[[nodiscard]] std::string_view graphemePrefix(std::string_view text, std::size_t count);
// The last `count` characters (the whole text when it has fewer).
[[nodiscard]] std::string_view graphemeSuffix(std::string_view text, std::size_t count);
// The longest prefix of whole characters whose UTF-16 length is at most `maxUtf16Units`; a character that
// would cross the limit is dropped whole.
[[nodiscard]] std::string_view utf16Prefix(std::string_view text, std::size_t maxUtf16Units);
// The longest prefix (suffix) of whole characters whose UTF-8 length is at most `maxBytes`.
[[nodiscard]] std::string_view utf8PrefixWithin(std::string_view text, std::size_t maxBytes);
[[nodiscard]] std::string_view utf8SuffixWithin(std::string_view text, std::size_t maxBytes);
// Every character, in order, as views into `text`.
[[nodiscard]] std::vector<std::string_view> graphemes(std::string_view text);

// The characters of a text one at a time, as `graphemes` cuts them, for a walk that may stop early or must not
// hold a view per character. Uses the calling thread's break iterator while it lives, like `graphemes`.
class CharacterCursor {
 public:
  explicit CharacterCursor(std::string_view text);
  ~CharacterCursor();
  CharacterCursor(const CharacterCursor&) = delete;
  CharacterCursor& operator=(const CharacterCursor&) = delete;

  // The next character, or an empty view once the text is used up.
  [[nodiscard]] std::string_view next();

 private:
  struct Walker;
  std::string_view text_;
  std::size_t position_ = 0;
  std::unique_ptr<Walker> walker_;
};

// ---- Words ------------------------------------------------------------------------------------------------

// The words of the text by ICU word boundaries (dictionary segmentation for Chinese and Japanese), as views
// into `text`; spaces and punctuation between words are not returned.
[[nodiscard]] std::vector<std::string_view> words(std::string_view text);

// ---- Character properties of one Unicode scalar -----------------------------------------------------------
// A character (grapheme cluster) has a property when its first scalar has it.

// Unicode White_Space (tab, line breaks, spaces, U+0085, U+2028, U+2029, ...).
[[nodiscard]] bool isWhitespace(char32_t c);
// U+000A..U+000D, U+0085, U+2028, U+2029.
[[nodiscard]] bool isNewline(char32_t c);
// The trimming set: separators (Z*), U+0009..U+000D and U+0085.
[[nodiscard]] bool isWhitespaceOrNewline(char32_t c);
[[nodiscard]] bool isLetter(char32_t c);        // L*
[[nodiscard]] bool isNumber(char32_t c);        // N* (digits, letter numbers such as Roman numerals, fractions)
[[nodiscard]] bool isDecimalDigit(char32_t c);  // Nd
[[nodiscard]] bool isAlphanumeric(char32_t c);  // L*, M*, N*
[[nodiscard]] bool isPunctuation(char32_t c);   // P*
[[nodiscard]] bool isSymbol(char32_t c);        // S*
[[nodiscard]] bool isControl(char32_t c);       // Cc
[[nodiscard]] bool isFormat(char32_t c);        // Cf (zero-width joiner, bidirectional marks, ...)
[[nodiscard]] bool isUnassigned(char32_t c);    // Cn: unassigned code points and noncharacters
// Foundation's illegal-character set: noncharacters and code points not assigned as of Unicode 3.2, so most
// emoji and every character added since then count as illegal.
[[nodiscard]] bool isIllegal(char32_t c);
[[nodiscard]] bool isHan(char32_t c);           // Script=Han (CJK ideographs)
[[nodiscard]] bool isEmojiPresentation(char32_t c);

// Removes the trimming set (`isWhitespaceOrNewline`) at both ends.
[[nodiscard]] std::string_view trimmed(std::string_view text);

}  // namespace roridud::text
