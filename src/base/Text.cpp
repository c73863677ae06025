#include "base/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace roridud::text {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

bool isAsciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// ICU's string and iterator interfaces index with int32_t.
int32_t icuLength(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text is too long for ICU");
  }
  return static_cast<int32_t>(text.size());
}

void throwOnFailure(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// Decodes the scalar at `i` and advances past it. An ill-formed sequence (its maximal valid prefix, at least one
// byte) gives a negative value.
UChar32 nextScalar(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  return c;
}

// The start of the scalar (or ill-formed sequence) that ends at `end`, as forward decoding sees it.
std::size_t previousScalarStart(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  while (start > lowest && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  for (std::size_t candidate = start; candidate < end; ++candidate) {
    std::size_t i = candidate;
    nextScalar(text, i);
    if (i == end) return candidate;
  }
  return end - 1;
}

// A position in three units at once.
struct Position {
  std::size_t byte = 0;
  std::size_t utf16 = 0;
  std::size_t codePoint = 0;
};

enum class Axis { byte, utf16, codePoint };

std::size_t coordinate(const Position& p, Axis axis) {
  switch (axis) {
    case Axis::byte: return p.byte;
    case Axis::utf16: return p.utf16;
    case Axis::codePoint: return p.codePoint;
  }
  return 0;
}

// Walks scalar by scalar to the position whose `axis` coordinate is `offset`; nullopt when the offset lies
// inside a scalar or past the end.
std::optional<Position> locate(std::string_view text, Axis axis, std::size_t offset) {
  Position p;
  while (true) {
    const std::size_t here = coordinate(p, axis);
    if (here == offset) return p;
    if (here > offset || p.byte >= text.size()) return std::nullopt;
    if (isAsciiByte(text[p.byte])) {
      ++p.byte;
      ++p.utf16;
      ++p.codePoint;
      continue;
    }
    const UChar32 c = nextScalar(text, p.byte);
    p.utf16 += c > 0xFFFF ? 2 : 1;
    ++p.codePoint;
  }
}

std::optional<std::size_t> convert(std::string_view text, Axis from, std::size_t offset, Axis to) {
  const auto position = locate(text, from, offset);
  if (!position) return std::nullopt;
  return coordinate(*position, to);
}

// ---- Normalization and case ----

enum class CaseMapping { lower, upper, fold };

std::string mapCase(std::string_view text, CaseMapping mapping) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece source(text.data(), icuLength(text));
  // "" is the root locale: the same mapping whatever the process locale is.
  switch (mapping) {
    case CaseMapping::lower: icu::CaseMap::utf8ToLower("", 0, source, sink, nullptr, status); break;
    case CaseMapping::upper: icu::CaseMap::utf8ToUpper("", 0, source, sink, nullptr, status); break;
    case CaseMapping::fold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, source, sink, nullptr, status); break;
  }
  throwOnFailure(status, "case mapping failed");
  return out;
}

const icu::Normalizer2& normalizer(const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  throwOnFailure(status, "Unicode normalization data is missing");
  return *n;
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  // Every normalization form leaves ASCII as it is.
  if (isAscii(text)) return std::string(text);
  const icu::Normalizer2& n = normalizer(instance);
  // Nor does it change a well-formed text whose other scalars are inert: none of them changes or joins a
  // neighbour (ASCII joins only what follows it, and an inert scalar never does). Most of the non-ASCII that
  // answers hold (punctuation, symbols, ideographs) is, and asking is a table lookup per scalar.
  bool inert = true;
  for (std::size_t i = 0; i < text.size() && inert;) {
    if (isAsciiByte(text[i])) {
      ++i;
      continue;
    }
    const UChar32 c = nextScalar(text, i);
    inert = c >= 0 && n.isInert(c);
  }
  if (inert) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  n.normalizeUTF8(0, icu::StringPiece(text.data(), icuLength(text)), sink, nullptr, status);
  throwOnFailure(status, "normalization failed");
  return out;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- Break iteration ----

// Break iterators are costly to create and not thread-safe: one of each kind per thread, reused.
icu::BreakIterator& threadIterator(bool words) {
  thread_local std::unique_ptr<icu::BreakIterator> characters;
  thread_local std::unique_ptr<icu::BreakIterator> wordIterator;
  std::unique_ptr<icu::BreakIterator>& slot = words ? wordIterator : characters;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(words ? icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status)
                     : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    throwOnFailure(status, "ICU break iterator data is missing");
  }
  return *slot;
}

// A break iterator over UTF-8 text whose indexes are byte offsets. It borrows `text`, which must outlive it.
class Utf8Breaks {
 public:
  Utf8Breaks(std::string_view text, bool words) : iterator_(threadIterator(words)) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&utext_, text.data(), icuLength(text), &status);
    throwOnFailure(status, "cannot open text");
    iterator_.setText(&utext_, status);
    throwOnFailure(status, "cannot iterate text");
  }
  ~Utf8Breaks() { utext_close(&utext_); }
  Utf8Breaks(const Utf8Breaks&) = delete;
  Utf8Breaks& operator=(const Utf8Breaks&) = delete;

  icu::BreakIterator& operator*() { return iterator_; }
  icu::BreakIterator* operator->() { return &iterator_; }

 private:
  UText utext_ = UTEXT_INITIALIZER;
  icu::BreakIterator& iterator_;
};

// Steps between character boundaries. Between two ASCII bytes there is always a boundary except inside CR LF
// (every rule that joins characters involves a non-ASCII code point), so ASCII runs are walked without ICU; ICU
// is brought in lazily at the first position next to a non-ASCII byte. Log lines are mostly ASCII.
//
// Repositioning ICU after a fast stretch costs more than a few of its own steps, so once ICU walks it keeps
// walking until a long ASCII run lies ahead.
class GraphemeWalker {
 public:
  explicit GraphemeWalker(std::string_view text) : text_(text) {}

  // The boundary after boundary `p` (p < size).
  std::size_t next(std::size_t p) {
    const std::size_t size = text_.size();
    if (p != icuPosition_ || nonAsciiFrom(p) >= std::min(size, p + kLongRun)) {
      if (isAsciiByte(text_[p])) {
        if (p + 1 == size) return size;
        if (isAsciiByte(text_[p + 1])) return text_[p] == '\r' && text_[p + 1] == '\n' ? p + 2 : p + 1;
      }
    }
    // Before ICU walks, a scalar that joins nothing is a character of its own without it (most punctuation,
    // symbols and ideographs beside letters): see `standsAlone`.
    if (p != icuPosition_) {
      std::size_t end = p;
      const UChar32 first = nextScalar(text_, end);
      if (first >= 0 && standsAlone(first, true)) {
        if (end == size) return size;
        std::size_t after = end;
        const UChar32 second = nextScalar(text_, after);
        if (second >= 0 && standsAlone(second, false)) return end;
      }
    }
    icu::BreakIterator& it = icu();
    const int32_t q = p == icuPosition_ ? it.next() : it.following(static_cast<int32_t>(p));
    icuPosition_ = q == icu::BreakIterator::DONE ? size : static_cast<std::size_t>(q);
    return icuPosition_;
  }

  // The boundary before boundary `p` (p > 0).
  std::size_t previous(std::size_t p) {
    if (p != icuPosition_ || nonAsciiEndingAt(p) + kLongRun <= p) {
      if (isAsciiByte(text_[p - 1])) {
        if (p == 1) return 0;
        if (isAsciiByte(text_[p - 2])) return text_[p - 2] == '\r' && text_[p - 1] == '\n' ? p - 2 : p - 1;
      }
    }
    icu::BreakIterator& it = icu();
    const int32_t q = p == icuPosition_ ? it.previous() : it.preceding(static_cast<int32_t>(p));
    icuPosition_ = q == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(q);
    return icuPosition_;
  }

 private:
  static constexpr std::size_t kLongRun = 16;
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  // Whether a character boundary surely lies after the scalar at a boundary (`first`), or before the scalar
  // that follows it. Every rule that joins two scalars of an extended grapheme cluster involves a CR before LF,
  // a prepended scalar, a Hangul jamo or syllable, a regional indicator, or an extending, joining or spacing
  // mark; a scalar of none of these classes (GCB Other or a control) on both sides is a boundary between them.
  static bool standsAlone(UChar32 c, bool first) {
    if (c < 0x80) return !(first && c == '\r');
    const auto kind = static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
    if (kind == U_GCB_OTHER || kind == U_GCB_CONTROL) return true;
    return !first && (kind == U_GCB_CR || kind == U_GCB_LF);
  }

  // The first non-ASCII byte at or after `p` (size when none). Forward walks ask with growing `p`, so the
  // answer is remembered and the text scanned once.
  std::size_t nonAsciiFrom(std::size_t p) {
    if (nextNonAscii_ == kNowhere || nextNonAscii_ < p) {
      nextNonAscii_ = p;
      while (nextNonAscii_ < text_.size() && isAsciiByte(text_[nextNonAscii_])) ++nextNonAscii_;
    }
    return nextNonAscii_;
  }

  // One past the last non-ASCII byte before `p` (0 when none); backward walks ask with shrinking `p`.
  std::size_t nonAsciiEndingAt(std::size_t p) {
    if (previousNonAsciiEnd_ == kNowhere || previousNonAsciiEnd_ > p) {
      previousNonAsciiEnd_ = p;
      while (previousNonAsciiEnd_ > 0 && isAsciiByte(text_[previousNonAsciiEnd_ - 1])) --previousNonAsciiEnd_;
    }
    return previousNonAsciiEnd_;
  }

  icu::BreakIterator& icu() {
    if (!breaks_) {
      breaks_.emplace(text_, false);
      icuPosition_ = 0;
    }
    return **breaks_;
  }

  std::string_view text_;
  std::optional<Utf8Breaks> breaks_;
  std::size_t icuPosition_ = kNowhere;  // where ICU stands, when it has been used
  std::size_t nextNonAscii_ = kNowhere;
  std::size_t previousNonAsciiEnd_ = kNowhere;
};

}  // namespace

// ---- UTF-8 ----

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const UChar32 c = nextScalar(bytes, i);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void appendUtf8(std::string& out, char32_t scalar) {
  UChar32 c = static_cast<UChar32>(scalar);
  if (scalar > 0x10FFFF || U_IS_SURROGATE(c)) c = kReplacement;
  uint8_t buffer[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(reinterpret_cast<const char*>(buffer), length);
}

std::string encodeUtf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) appendUtf8(out, c);
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isAsciiByte(text[i])) {
      ++i;
    } else {
      nextScalar(text, i);
    }
    ++count;
  }
  return count;
}

// ---- UTF-16 ----

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isAsciiByte(text[i])) {
      ++i;
      ++units;
    } else {
      units += nextScalar(text, i) > 0xFFFF ? 2 : 1;
    }
  }
  return units;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c = nextScalar(text, i);
    if (c < 0) c = kReplacement;
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::string> fromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    UChar32 c;
    U16_NEXT(units.data(), i, units.size(), c);
    if (U_IS_SURROGATE(c)) return std::nullopt;
    appendUtf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::size_t> utf16OffsetFromByteOffset(std::string_view text, std::size_t byteOffset) {
  return convert(text, Axis::byte, byteOffset, Axis::utf16);
}

std::optional<std::size_t> byteOffsetFromUtf16Offset(std::string_view text, std::size_t utf16Offset) {
  return convert(text, Axis::utf16, utf16Offset, Axis::byte);
}

std::optional<std::size_t> codePointOffsetFromByteOffset(std::string_view text, std::size_t byteOffset) {
  return convert(text, Axis::byte, byteOffset, Axis::codePoint);
}

std::optional<std::size_t> byteOffsetFromCodePointOffset(std::string_view text, std::size_t codePointOffset) {
  return convert(text, Axis::codePoint, codePointOffset, Axis::byte);
}

std::optional<std::size_t> codePointOffsetFromUtf16Offset(std::string_view text, std::size_t utf16Offset) {
  return convert(text, Axis::utf16, utf16Offset, Axis::codePoint);
}

std::optional<std::size_t> utf16OffsetFromCodePointOffset(std::string_view text, std::size_t codePointOffset) {
  return convert(text, Axis::codePoint, codePointOffset, Axis::utf16);
}

// ---- Normalization and case ----

std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }

std::string nfd(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }

std::string nfkc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }

bool isNfc(std::string_view text) {
  if (isAscii(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer(&icu::Normalizer2::getNFCInstance)
                              .isNormalizedUTF8(icu::StringPiece(text.data(), icuLength(text)), status);
  throwOnFailure(status, "normalization check failed");
  return normalized;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return nfc(a) == nfc(b);
}

std::string lowercased(std::string_view text) {
  return isAscii(text) ? asciiLowercased(text) : mapCase(text, CaseMapping::lower);
}

std::string uppercased(std::string_view text) { return mapCase(text, CaseMapping::upper); }

std::string caseFolded(std::string_view text) {
  return isAscii(text) ? asciiLowercased(text) : mapCase(text, CaseMapping::fold);
}

CaseFold caseFoldedWithOrigins(std::string_view text) {
  CaseFold fold;
  if (isAscii(text)) {
    fold.text = asciiLowercased(text);
    return fold;
  }
  fold.text.reserve(text.size());
  fold.origins.reserve(text.size());
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = icuLength(text);
  for (int32_t index = 0; index < length;) {
    const int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(data, index, length, c);
    if (c >= 0 && c < 0x80) {
      fold.text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      fold.origins.push_back(static_cast<std::uint32_t>(start));
      continue;
    }
    const std::size_t before = fold.text.size();
    if (c < 0 || (c >= 0x4E00 && c <= 0x9FFF) || !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) {
      // Ill-formed bytes, the common ideographs and most other letters fold to themselves.
      fold.text.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    } else {
      // Case folding is the same for a character alone as in any text: it has no context.
      UChar one[2];
      int32_t units = 0;
      U16_APPEND_UNSAFE(one, units, c);
      UChar out[8];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t folded = u_strFoldCase(out, 8, one, units, U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status)) {
        fold.text.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
      } else {
        for (int32_t at = 0; at < folded;) {
          UChar32 scalar = 0;
          U16_NEXT(out, at, folded, scalar);
          appendUtf8(fold.text, static_cast<char32_t>(scalar));
        }
      }
    }
    for (std::size_t i = before; i < fold.text.size(); ++i) fold.origins.push_back(static_cast<std::uint32_t>(start));
  }
  return fold;
}

// ---- Characters ----

std::size_t graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    std::size_t crlf = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') ++crlf;
    }
    return text.size() - crlf;
  }
  GraphemeWalker walker(text);
  std::size_t count = 0;
  for (std::size_t p = 0; p < text.size(); p = walker.next(p)) ++count;
  return count;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
  // A character takes at least one byte.
  if (count >= text.size()) return text;
  GraphemeWalker walker(text);
  std::size_t p = 0;
  for (std::size_t taken = 0; taken < count && p < text.size(); ++taken) p = walker.next(p);
  return text.substr(0, p);
}

std::string_view graphemeSuffix(std::string_view text, std::size_t count) {
  if (count >= text.size()) return text;
  GraphemeWalker walker(text);
  std::size_t p = text.size();
  for (std::size_t taken = 0; taken < count && p > 0; ++taken) p = walker.previous(p);
  return text.substr(p);
}

std::string_view utf16Prefix(std::string_view text, std::size_t maxUtf16Units) {
  if (text.size() <= maxUtf16Units || utf16Length(text) <= maxUtf16Units) return text;
  GraphemeWalker walker(text);
  std::size_t p = 0;
  std::size_t units = 0;
  while (p < text.size()) {
    const std::size_t q = walker.next(p);
    units += utf16Length(text.substr(p, q - p));
    if (units > maxUtf16Units) break;
    p = q;
  }
  return text.substr(0, p);
}

std::string_view utf8PrefixWithin(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  GraphemeWalker walker(text);
  std::size_t p = 0;
  for (std::size_t q = walker.next(p); q <= maxBytes; q = walker.next(p)) {
    p = q;
    if (p == text.size()) break;
  }
  return text.substr(0, p);
}

std::string_view utf8SuffixWithin(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  GraphemeWalker walker(text);
  std::size_t p = text.size();
  for (std::size_t q = walker.previous(p); text.size() - q <= maxBytes; q = walker.previous(p)) {
    p = q;
    if (p == 0) break;
  }
  return text.substr(p);
}

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  GraphemeWalker walker(text);
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t q = walker.next(p);
    out.push_back(text.substr(p, q - p));
    p = q;
  }
  return out;
}

struct CharacterCursor::Walker : GraphemeWalker {
  using GraphemeWalker::GraphemeWalker;
};

CharacterCursor::CharacterCursor(std::string_view text) : text_(text), walker_(std::make_unique<Walker>(text)) {}

CharacterCursor::~CharacterCursor() = default;

std::string_view CharacterCursor::next() {
  if (position_ >= text_.size()) return {};
  const std::size_t start = position_;
  position_ = walker_->next(start);
  return text_.substr(start, position_ - start);
}

// ---- Words ----

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  Utf8Breaks breaks(text, true);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    // Statuses below UBRK_WORD_NONE_LIMIT mark spaces, punctuation and symbols between words.
    if (breaks->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) {
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  }
  return out;
}

// ---- Character properties ----

namespace {

UChar32 icuScalar(char32_t c) { return c > 0x10FFFF ? -1 : static_cast<UChar32>(c); }

bool inCategories(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(icuScalar(c)) & mask) != 0; }

}  // namespace

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(icuScalar(c), UCHAR_WHITE_SPACE); }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespaceOrNewline(char32_t c) {
  // In ASCII only the space is a separator.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || inCategories(c, U_GC_Z_MASK);
}

bool isLetter(char32_t c) { return inCategories(c, U_GC_L_MASK); }

bool isNumber(char32_t c) { return inCategories(c, U_GC_N_MASK); }

bool isDecimalDigit(char32_t c) { return inCategories(c, U_GC_ND_MASK); }

bool isAlphanumeric(char32_t c) { return inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); }

bool isPunctuation(char32_t c) { return inCategories(c, U_GC_P_MASK); }

bool isSymbol(char32_t c) { return inCategories(c, U_GC_S_MASK); }

bool isControl(char32_t c) { return inCategories(c, U_GC_CC_MASK); }

bool isFormat(char32_t c) { return inCategories(c, U_GC_CF_MASK); }

bool isUnassigned(char32_t c) { return c <= 0x10FFFF && inCategories(c, U_GC_CN_MASK); }

bool isIllegal(char32_t c) {
  if (c > 0x10FFFF) return true;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  const bool unassigned = age[0] == 0 && age[1] == 0 && age[2] == 0 && age[3] == 0;
  const bool laterThan32 = age[0] > 3 || (age[0] == 3 && age[1] > 2);
  return unassigned || laterThan32;
}

bool isHan(char32_t c) {
  if (c > 0x10FFFF) return false;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(icuScalar(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

bool isEmojiPresentation(char32_t c) { return u_hasBinaryProperty(icuScalar(c), UCHAR_EMOJI_PRESENTATION); }

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const UChar32 c = isAsciiByte(text[begin]) ? static_cast<UChar32>(text[next++]) : nextScalar(text, next);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = isAsciiByte(text[end - 1]) ? end - 1 : previousScalarStart(text, end);
    std::size_t i = start;
    const UChar32 c = nextScalar(text, i);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace roridud::text
