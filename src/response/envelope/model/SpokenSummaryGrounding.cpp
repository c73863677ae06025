// The grounding check of a spoken summary against its canonical text (ResponseCompiler::validateSpokenSummary).

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"

namespace roridud {
namespace {

constexpr std::array<std::string_view, 25> summaryStopWords{
    "a",  "an",   "are",  "as",   "at",   "be",  "by",   "for",  "from", "has",  "have", "in",  "is",
    "it", "of",   "on",   "that", "the",  "this", "to",  "was",  "were", "will", "with", "your"};

constexpr std::array<std::string_view, 26> meaningChangingTokens{
    "after", "all",  "and",   "any",  "before", "but",     "can",   "cannot", "could",
    "except", "less", "maximum", "may", "might", "minimum", "more", "must",   "never",
    "no",    "none", "not",   "only", "or",     "some",    "unless", "without"};

constexpr std::array<std::string_view, 17> meaningChangingHanMarkers{
    "不", "未", "没", "無", "无", "非", "仅", "僅", "只", "除", "至少", "最多", "之前", "之后", "可能", "必须", "必須"};

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool isHanScalar(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// Matches the regular expression's atoms: links, e-mail addresses, absolute paths, dates, clock times, numbers
// with a sign, separators and a percent sign or unit, and identifiers that hold a digit.
const std::vector<Regex>& protectedAtomPatterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> compiled;
    for (const char* pattern : {
             R"(https?://[^\s<>()]+)",
             R"(\b[\p{L}\p{N}._%+-]+@[\p{L}\p{N}.-]+\.[\p{L}]{2,}\b)",
             R"((?<![\p{L}\p{N}_])/[^\s<>()]+)",
             R"(\b\d{4}-\d{1,2}-\d{1,2}\b)",
             R"(\b\d{1,2}:\d{2}(?::\d{2})?\b)",
             R"((?<![\p{L}\p{N}_])[-+]?\d+(?:[.,]\d+)*(?:%|[A-Za-z]+)?(?![\p{L}\p{N}_]))",
             R"(\b(?=[A-Za-z_.:-]*\d)[A-Za-z_][A-Za-z0-9_.:-]*\b)",
         }) {
      compiled.emplace_back(pattern);
    }
    return compiled;
  }();
  return patterns;
}

const Regex& wordPattern() {
  static const Regex pattern(R"(\b[\p{L}\p{N}_]+\b)");
  return pattern;
}

std::vector<std::string> matchesOf(const Regex& pattern, std::string_view text) {
  std::vector<std::string> out;
  for (auto& match : pattern.findAll(text)) out.push_back(std::move(match.groups.front()->text));
  return out;
}

template <class T>
bool isOrderedSubsequence(const std::vector<T>& needle, const std::vector<T>& haystack) {
  auto position = haystack.begin();
  for (const auto& element : needle) {
    position = std::find(position, haystack.end(), element);
    if (position == haystack.end()) return false;
    ++position;
  }
  return true;
}

std::vector<char32_t> hanScalars(std::string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : text::decodeUtf8(text).value_or(U"")) {
    if (isHanScalar(c)) out.push_back(c);
  }
  return out;
}

bool containsHan(std::string_view word) { return !hanScalars(word).empty(); }

bool isSubstantive(std::string_view word) {
  const auto scalars = text::decodeUtf8(word).value_or(U"");
  return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return !text::isDecimalDigit(c); });
}

std::string normalizedForGrounding(std::string_view text) { return text::lowercased(text::nfkc(text)); }

[[noreturn]] void refuse() { throw ResponseCompilerError(ResponseCompilerError::Code::summaryNotGrounded); }

}  // namespace

void ResponseCompiler::validateSpokenSummary(std::string_view summary, std::string_view canonicalText,
                                             ResponseSensitivity sensitivity, bool requiresExactExtractiveSpan) {
  ResponseEnvelopeValidation::validateSpokenSummary(summary);
  if (sensitivity == ResponseSensitivity::secret) {
    throw ResponseCompilerError(ResponseCompilerError::Code::summaryForbiddenForSecret);
  }
  if (requiresExactExtractiveSpan) {
    if (summary.size() > canonicalText.size() || canonicalText.find(summary) == std::string_view::npos) refuse();
    return;
  }

  const std::string canonical = normalizedForGrounding(canonicalText);
  const std::string spoken = normalizedForGrounding(summary);

  for (const auto& pattern : protectedAtomPatterns()) {
    for (auto& atom : matchesOf(pattern, spoken)) {
      if (canonical.find(atom) == std::string::npos) {
        throw ResponseCompilerError(ResponseCompilerError::Code::protectedAtomMissing, std::move(atom));
      }
    }
  }

  if (!isOrderedSubsequence(hanScalars(spoken), hanScalars(canonical))) refuse();

  const auto canonicalWords = matchesOf(wordPattern(), canonical);
  const auto spokenWords = matchesOf(wordPattern(), spoken);

  for (const auto& word : canonicalWords) {
    if (contains(meaningChangingTokens, word) &&
        std::find(spokenWords.begin(), spokenWords.end(), word) == spokenWords.end()) {
      refuse();
    }
  }

  for (std::string_view marker : meaningChangingHanMarkers) {
    if ((canonical.find(marker) != std::string::npos) != (spoken.find(marker) != std::string::npos)) refuse();
  }

  std::vector<std::string> contentWords;
  for (const auto& word : spokenWords) {
    if (containsHan(word) || !isSubstantive(word)) continue;
    if (contains(meaningChangingTokens, word) || (word.size() > 2 && !contains(summaryStopWords, word))) {
      contentWords.push_back(word);
    }
  }
  if (!isOrderedSubsequence(contentWords, canonicalWords)) refuse();
}

}  // namespace roridud
