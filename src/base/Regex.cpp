/*
 * Runs ICU regular expressions over UTF-8 text and reports matches as byte ranges of that text.
 * ICU matches UTF-16, so a search first converts its text, makes a fresh matcher over the units,
 * and maps the unit indexes found back to bytes. `Subject` does this for one call; `RegexText`
 * keeps the converted text so that many patterns can search it without converting again. ICU
 * failures arrive in a status code that the code here turns into exceptions.
 */
#include "base/Regex.hpp"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/Text.hpp"

namespace roridud {

std::string_view describe(RegexError e) {
  switch (e) {
    case RegexError::invalidPattern: return "The regular expression pattern is not valid.";
    case RegexError::invalidTemplate: return "The replacement template is not valid for this pattern.";
    case RegexError::matchFailed: return "The regular expression search failed.";
  }
  // Reached only by a value outside the enumeration; a switch without a default lets the compiler
  // warn about a case left out.
  return "The regular expression failed.";
}

// Empty for an index out of range, for a group that took no part in the match and for one that
// matched nothing; look at `groups` itself to tell these apart.
std::string RegexMatch::group(std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return groups[index]->text;
}

// Const once built. Searches only read it and keep their progress in their own matcher.
struct Regex::Compiled {
  std::string pattern;
  std::unique_ptr<icu::RegexPattern> icu;
};

namespace {

std::string icuFailure(UErrorCode status) { return std::string(" (ICU ") + u_errorName(status) + ")"; }

// ICU counts lengths in int32_t, so a longer text must be refused before the cast below could wrap
// it.
icu::UnicodeString fromUtf8(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text is too long for ICU");
  }
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The searched text in UTF-16, as ICU matches it, with the byte offset in the UTF-8 original of every UTF-16
// index, so that match ranges map back onto the caller's bytes exactly.
class Subject {
 public:
  // Without `withOffsets` the byte offsets are not kept: enough for a yes-or-no search.
  explicit Subject(std::string_view text, bool withOffsets = true) : text_(text), ascii_(text::isAscii(text)) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("text is too long for ICU");
    }
    // In ASCII a byte and a UTF-16 unit have the same index, so `byteAt_` stays empty and
    // `byteOffset` returns the index itself.
    if (ascii_) {
      units_ = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
      return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (withOffsets) byteAt_.reserve(text.size() + 1);
    // At most one UTF-16 unit per UTF-8 byte: write the units straight into ICU's buffer.
    UChar* out = units_.getBuffer(static_cast<int32_t>(text.size()) + 1);
    int32_t length = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, text.size(), c);
      // An ill-formed sequence is matched as U+FFFD, but its offset still points at the original
      // bytes, so a range over it covers what the caller passed.
      if (c < 0) c = 0xFFFD;
      U16_APPEND_UNSAFE(out, length, c);
      if (withOffsets) {
        byteAt_.push_back(start);
        // A surrogate pair gets two entries, to keep one per unit. "aé😀" has its characters at
        // bytes 0, 1 and 3 and ends at 7, which gives 0, 1, 3, 3, 7.
        if (c > 0xFFFF) byteAt_.push_back(start);
      }
    }
    // The string cannot be used between getBuffer and this call, which gives it its real length.
    units_.releaseBuffer(length);
    // The entry for the end: a match's end index may equal the unit count.
    if (withOffsets) byteAt_.push_back(text.size());
  }

  const icu::UnicodeString& units() const { return units_; }
  icu::UnicodeString takeUnits() { return std::move(units_); }
  std::vector<std::size_t> takeByteOffsets() { return std::move(byteAt_); }

  // Text that is not ASCII must have been built with its offsets, as `byteAt_` is empty otherwise.
  std::size_t byteOffset(int32_t utf16Index) const {
    const auto index = static_cast<std::size_t>(utf16Index);
    return ascii_ ? index : byteAt_[index];
  }

  std::string_view bytes(std::size_t begin, std::size_t end) const { return text_.substr(begin, end - begin); }

 private:
  // A view, not a copy: the caller's text must outlive the subject.
  std::string_view text_;
  bool ascii_;
  icu::UnicodeString units_;
  std::vector<std::size_t> byteAt_;
};

void throwIfMatchFailed(UErrorCode status) {
  if (U_FAILURE(status)) {
    throw Error<RegexError>(RegexError::matchFailed,
                            std::string(describe(RegexError::matchFailed)) + icuFailure(status));
  }
}

// The matcher refers to `units` and `pattern` without copying them, so both must outlive it.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const icu::UnicodeString& units) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(units, status));
  throwIfMatchFailed(status);
  return matcher;
}

// Call only after a successful find. Group 0 is the whole match, so `groups` has one entry more
// than the pattern has groups.
RegexMatch matchAt(const icu::RegexMatcher& matcher, const Subject& subject) {
  RegexMatch match;
  const int32_t groupCount = matcher.groupCount();
  match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
  for (int32_t g = 0; g <= groupCount; ++g) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = matcher.start(g, status);
    const int32_t end = matcher.end(g, status);
    throwIfMatchFailed(status);
    // ICU gives -1 for a group that took no part, such as the second in "(a)|(b)" matched on "a".
    // The empty entry keeps later groups at their own numbers.
    if (start < 0) {
      match.groups.emplace_back(std::nullopt);
      continue;
    }
    const std::size_t begin = subject.byteOffset(start);
    const std::size_t finish = subject.byteOffset(end);
    match.groups.emplace_back(RegexCapture{std::string(subject.bytes(begin, finish)), begin, finish});
  }
  return match;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) {
  // Checked here because the conversion would silently turn bad bytes into U+FFFD and compile a
  // different pattern.
  if (!text::isValidUtf8(pattern)) {
    throw Error<RegexError>(RegexError::invalidPattern,
                            std::string(describe(RegexError::invalidPattern)) + " (not valid UTF-8)");
  }
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dotAll) flags |= UREGEX_DOTALL;

  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(fromUtf8(pattern), flags, where, status));
  if (U_FAILURE(status)) {
    throw Error<RegexError>(RegexError::invalidPattern,
                            std::string(describe(RegexError::invalidPattern)) + " (ICU " + u_errorName(status) +
                                " at line " + std::to_string(where.line) + ", offset " +
                                std::to_string(where.offset) + ")");
  }
  compiled_ = std::make_shared<const Compiled>(Compiled{std::string(pattern), std::move(compiled)});
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

bool Regex::matches(std::string_view text) const { return search(text, false); }

bool Regex::matchesEntirely(std::string_view text) const { return search(text, true); }

struct RegexText::Units {
  icu::UnicodeString units;
  bool ascii = true;
  bool withRanges = false;
  // The byte offset of every UTF-16 unit and of the end, when the text is not ASCII and keeps its ranges.
  std::vector<std::size_t> byteAt;

  [[nodiscard]] std::size_t byteOffset(int32_t utf16Index) const {
    const auto index = static_cast<std::size_t>(utf16Index);
    return ascii ? index : byteAt[index];
  }
  // The UTF-16 index of a byte offset at a character's start.
  [[nodiscard]] int32_t unitIndex(std::size_t byte) const {
    // `byteAt` is sorted, and lower_bound finds the first of two equal entries, hence the start of
    // a surrogate pair: with 0, 1, 3, 3, 7, byte 3 gives index 2. A byte past the end gives one
    // more than the unit count.
    if (ascii) return static_cast<int32_t>(byte);
    return static_cast<int32_t>(std::lower_bound(byteAt.begin(), byteAt.end(), byte) - byteAt.begin());
  }
};

// Keeps its own units and offsets, so `text` may go away afterwards. Without ranges it serves
// `matches` but not the range searches.
RegexText::RegexText(std::string_view text, bool withRanges) {
  Subject subject(text, withRanges);
  auto units = std::make_unique<Units>();
  units->ascii = text::isAscii(text);
  units->withRanges = withRanges;
  if (withRanges && !units->ascii) units->byteAt = subject.takeByteOffsets();
  units->units = subject.takeUnits();
  units_ = std::move(units);
}

RegexText::~RegexText() = default;

bool Regex::matches(const RegexText& text) const {
  const auto matcher = matcherFor(*compiled_->icu, text.units_->units);
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher->find(status);
  throwIfMatchFailed(status);
  return found;
}

// `whole` asks that the match span the text: "cat" is found in "concat" but does not match it
// entirely. Neither answer needs byte offsets.
bool Regex::search(std::string_view text, bool whole) const {
  const Subject subject(text, false);
  const auto matcher = matcherFor(*compiled_->icu, subject.units());
  UErrorCode status = U_ZERO_ERROR;
  const bool found = whole ? matcher->matches(status) : matcher->find(status);
  throwIfMatchFailed(status);
  return found;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
  const Subject subject(text);
  const auto matcher = matcherFor(*compiled_->icu, subject.units());
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher->find(status);
  throwIfMatchFailed(status);
  if (!found) return std::nullopt;
  return matchAt(*matcher, subject);
}

std::vector<RegexMatch> Regex::findAll(std::string_view text) const {
  const Subject subject(text);
  const auto matcher = matcherFor(*compiled_->icu, subject.units());
  std::vector<RegexMatch> out;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status)) out.push_back(matchAt(*matcher, subject));
  // find returns false both at the end and on an error; only the status tells a complete list from
  // one cut short.
  throwIfMatchFailed(status);
  return out;
}

// Ranges are begin and end bytes, the end exclusive. Unlike `findAll` it copies no text and
// ignores the groups.
std::vector<Regex::ByteRange> Regex::findRanges(const RegexText& text, bool firstOnly) const {
  const RegexText::Units& units = *text.units_;
  if (!units.withRanges) throw std::logic_error("the text was built without its ranges");
  const auto matcher = matcherFor(*compiled_->icu, units.units);
  std::vector<ByteRange> out;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status)) {
    out.emplace_back(units.byteOffset(matcher->start(status)), units.byteOffset(matcher->end(status)));
    if (firstOnly) break;
  }
  throwIfMatchFailed(status);
  return out;
}

// Tries the pattern only at the given byte offsets, which must ascend and lie at character starts.
// After a match over 0 to 4, the starts 0, 2, 5 continue at 5, because 2 lies inside it.
std::vector<Regex::ByteRange> Regex::findRangesBeginningAt(const RegexText& text, std::span<const std::size_t> starts,
                                                           bool firstOnly) const {
  const RegexText::Units& units = *text.units_;
  if (!units.withRanges) throw std::logic_error("the text was built without its ranges");
  std::vector<ByteRange> out;
  if (starts.empty()) return out;
  const auto matcher = matcherFor(*compiled_->icu, units.units);
  const int32_t length = units.units.length();
  // Past the last match, as a search resumes; one past an empty match, which a search also steps over.
  int32_t resumeAt = 0;
  for (const std::size_t start : starts) {
    const int32_t at = units.unitIndex(start);
    // A start equal to the length is still tried, since an empty match can lie at the end.
    if (at < resumeAt || at > length) continue;
    UErrorCode status = U_ZERO_ERROR;
    // With the whole text as its region, a match at `at` looks behind it as a search through the text would.
    const bool found = matcher->lookingAt(at, status);
    throwIfMatchFailed(status);
    if (!found) continue;
    const int32_t end = matcher->end(status);
    throwIfMatchFailed(status);
    out.emplace_back(units.byteOffset(at), units.byteOffset(end));
    if (firstOnly) break;
    resumeAt = end > at ? end : at + 1;
  }
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
  const Subject subject(text);
  const auto matcher = matcherFor(*compiled_->icu, subject.units());
  const icu::UnicodeString templateUnits = fromUtf8(replacementTemplate);

  std::string out;
  out.reserve(text.size());
  // `copiedBytes` and `appendedUnits` both mark the end of the previous match, one in the original
  // bytes and one in ICU's units.
  std::size_t copiedBytes = 0;
  int32_t appendedUnits = 0;
  icu::UnicodeString scratch;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    // ICU appends the text since the previous match and then the expanded template; only the expansion is
    // taken from it, the text between matches is copied from the original bytes.
    scratch.remove();
    matcher->appendReplacement(scratch, templateUnits, status);
    // ICU reads the template only when it expands a match, so a text without matches never reports
    // a bad one.
    if (U_FAILURE(status)) {
      throw Error<RegexError>(RegexError::invalidTemplate,
                              std::string(describe(RegexError::invalidTemplate)) + icuFailure(status));
    }
    const std::size_t startByte = subject.byteOffset(start);
    out.append(subject.bytes(copiedBytes, startByte));
    // Cuts off the text ICU put before the expansion. For "a1b2", `\d` and "<$0>", the second
    // match starts at 3 with 2 units appended: scratch is "b<2>", and cutting 1 unit leaves "<2>".
    scratch.tempSubString(start - appendedUnits).toUTF8String(out);
    copiedBytes = subject.byteOffset(end);
    appendedUnits = end;
  }
  throwIfMatchFailed(status);
  out.append(subject.bytes(copiedBytes, text.size()));
  return out;
}

// The replacement goes in as it is, so "$" and "\" mean nothing special. An empty match inserts
// it: "x*" replaced by "-" in "ab" gives "-a-b-".
std::string Regex::replaceAllLiteral(std::string_view text, std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RegexMatch& match : findAll(text)) {
    const RegexCapture& whole = match.whole();
    out.append(text.substr(copied, whole.begin - copied));
    out.append(replacement);
    copied = whole.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace roridud
