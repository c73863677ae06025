// The campaign's semantic text rules: how transcripts and answers are compared with the fixture's reference and
// its atoms without keeping their content, tolerating the ways recognition writes the same words (case,
// accents, full-width forms, number words, clock times, decimal points, CJK without spaces).
//
// Folding (the platform-neutral form of a case-, diacritic- and width-insensitive fold, then lower-casing):
//  1. every full-width or half-width form (decomposition type <wide> or <narrow>) becomes its mapping;
//  2. canonical decomposition, every non-spacing mark (Mn) dropped;
//  3. full case folding, canonical composition, then lower-casing in the root locale.
// tools/qa-oracle reproduces these rules independently; src/qa/README.md says why each choice was made.
#include <algorithm>
#include <array>
#include <vector>
#include <utility>

#include <unicode/uchar.h>

#include "base/Regex.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "qa/SyntheticQACampaign.hpp"

namespace roridud {

namespace {

std::u32string scalarsOf(std::string_view text) {
  if (auto scalars = text::decodeUtf8(text)) return *scalars;
  // Ill-formed input is never produced by the decoders that feed these rules; read it as U+FFFD per byte run.
  std::u32string replaced;
  for (const char c : text) replaced.push_back(static_cast<unsigned char>(c) < 0x80 ? char32_t(c) : U'\uFFFD');
  return replaced;
}

std::string fold(std::string_view input) {
  std::string widthFolded;
  widthFolded.reserve(input.size());
  for (const char32_t c : scalarsOf(input)) {
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
    if (type == U_DT_WIDE || type == U_DT_NARROW) {
      std::string one;
      text::appendUtf8(one, c);
      widthFolded += text::nfkc(one);
    } else {
      text::appendUtf8(widthFolded, c);
    }
  }
  std::string withoutMarks;
  withoutMarks.reserve(widthFolded.size());
  for (const char32_t c : scalarsOf(text::nfd(widthFolded))) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) text::appendUtf8(withoutMarks, c);
  }
  return text::lowercased(text::nfc(text::caseFolded(withoutMarks)));
}

enum class ScalarClass { cjk, latin, otherLetter, separator };

ScalarClass classOf(char32_t c) {
  if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF)) {
    return ScalarClass::cjk;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x00C0 && c <= 0x024F) ||
      (c >= 0x1E00 && c <= 0x1EFF) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
    return ScalarClass::latin;
  }
  const std::int32_t mask = U_MASK(u_charType(static_cast<UChar32>(c)));
  if ((mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0) return ScalarClass::otherLetter;
  return ScalarClass::separator;
}

bool holdsCJK(std::string_view text) {
  for (const char32_t c : scalarsOf(text)) {
    if (classOf(c) == ScalarClass::cjk) return true;
  }
  return false;
}

// Every occurrence, left to right, without overlaps.
void replaceLiteral(std::string& text, std::string_view key, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + key.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Where two keys overlap ("五十五", "三十五") the order decides: it is this table's order, fixed once, and manifests'
// reference digests are computed under it (docs/architecture.md lists it with the other chosen texts).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLiteralReplacements = {{
    {"seconds", "second"}, {"十五", "15"}, {"五十", "50"}, {"三十", "30"}, {"三点", "3点"},
    {"八点十二", "8.12"}, {"八点二十一", "8.21"},
}};

}  // namespace

std::string SyntheticQACampaign::normalizedSemanticText(std::string_view input) {
  std::string text = fold(input);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> numberWords = {{
      {"zero", "0"}, {"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}, {"five", "5"}, {"six", "6"},
      {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"}, {"eleven", "11"}, {"twelve", "12"},
      {"fifteen", "15"}, {"thirty", "30"}, {"fifty", "50"},
  }};
  // Compiled once: a pattern is immutable, so keeping it changes no result.
  static const std::vector<Regex> wordPatterns = [] {
    std::vector<Regex> compiled;
    for (const auto& [word, digits] : numberWords) compiled.emplace_back("\\b" + std::string(word) + "\\b");
    return compiled;
  }();
  for (std::size_t i = 0; i < numberWords.size(); ++i) {
    text = wordPatterns[i].replaceAllLiteral(text, numberWords[i].second);
  }
  for (const auto& [key, replacement] : kLiteralReplacements) replaceLiteral(text, key, replacement);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> patterns = {{
      {R"(([ap])\s*\.\s*m\s*\.?)", "$1m"},
      {R"((?<=\d)\s+(?:point|dot)\s+(?=\d))", "."},
      {R"((?<!\d)([1-9]|1[0-2]):([0-5]\d)\s*(am|pm)\b)", "clock$1h$2 $3"},
      {R"((?<![\d.:])([1-9]|1[0-2]):([0-5]\d)(?![\d.:]))", "clock$1h$2"},
      {R"(下午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?)", "clock$1h$2 pm"},
      {R"(上午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?)", "clock$1h$2 am"},
      {R"((?<=\d)\.(?=\d))", "dot"},
  }};
  static const std::vector<Regex> replacementPatterns = [] {
    std::vector<Regex> compiled;
    for (const auto& [pattern, replacement] : patterns) compiled.emplace_back(pattern);
    return compiled;
  }();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    text = replacementPatterns[i].replaceAll(text, patterns[i].second);
  }
  return text;
}

std::vector<std::string> SyntheticQACampaign::semanticTokens(std::string_view input) {
  std::vector<std::string> tokens;
  std::string current;
  ScalarClass currentClass = ScalarClass::separator;
  for (const char32_t c : scalarsOf(fold(input))) {
    const ScalarClass scalarClass = classOf(c);
    if (scalarClass != currentClass && !current.empty()) tokens.push_back(std::exchange(current, {}));
    currentClass = scalarClass;
    if (scalarClass != ScalarClass::separator) text::appendUtf8(current, c);
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<std::string> SyntheticQACampaign::cjkSemanticSegments(std::string_view input) {
  std::vector<std::string> segments;
  std::string segment;
  const auto end = [&] {
    std::string joined;
    for (const auto& token : semanticTokens(segment)) joined += token;
    if (!joined.empty()) segments.push_back(std::move(joined));
    segment.clear();
  };
  for (const char32_t c : scalarsOf(input)) {
    if (text::isPunctuation(c) || text::isNewline(c)) {
      end();
    } else {
      text::appendUtf8(segment, c);
    }
  }
  end();
  return segments;
}

bool SyntheticQACampaign::matches(std::string_view atom, std::string_view input) {
  const std::string normalizedAtom = normalizedSemanticText(atom);
  const std::string normalizedText = normalizedSemanticText(input);
  if (holdsCJK(normalizedAtom)) {
    const auto atomSegments = cjkSemanticSegments(normalizedAtom);
    if (atomSegments.size() != 1) return false;
    for (const auto& segment : cjkSemanticSegments(normalizedText)) {
      if (segment.find(atomSegments.front()) != std::string::npos) return true;
    }
    return false;
  }
  const auto atomTokens = semanticTokens(normalizedAtom);
  const auto textTokens = semanticTokens(normalizedText);
  if (atomTokens.empty() || textTokens.size() < atomTokens.size()) return false;
  for (std::size_t start = 0; start + atomTokens.size() <= textTokens.size(); ++start) {
    if (std::equal(atomTokens.begin(), atomTokens.end(), textTokens.begin() + static_cast<std::ptrdiff_t>(start))) {
      return true;
    }
  }
  return false;
}

std::string SyntheticQACampaign::reviewReferenceDigest(std::string_view input) {
  std::string material;
  for (const auto& token : semanticTokens(normalizedSemanticText(input))) {
    const auto length = static_cast<std::uint32_t>(token.size());
    for (const int shift : {24, 16, 8, 0}) material += static_cast<char>((length >> shift) & 0xFF);
    material += token;
  }
  return crypto::sha256Hex(material);
}

}  // namespace roridud
