/*
 * Solves the arithmetic question itself and compares the result with the number in the proposed
 * reply. permits() brings both texts to one normal form and reads the language tag; question()
 * then picks a symbolic, English or Chinese reading from the characters present, strips the asking
 * words and hands the rest to binaryExpression() with the matching operator table and operand
 * reader. answer() uses the same number readers on the reply. A step that cannot read its input
 * returns nothing, and permits() turns that into a refusal. The tables are constant, so calls
 * share no changing state.
 */
#include "voiceturn/ShadowDirectResponseAdmissionPolicy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Text.hpp"
#include "voiceturn/VoiceTurnTextRules.hpp"

namespace roridud::ShadowDirectResponseAdmissionPolicy {

namespace {

// `symbolic` describes a question without ASCII letters or ideographs. resolvedLanguage() never
// returns it, so it is not a language the caller can ask for.
enum class QueryLanguage { english, chinese, symbolic };

struct ArithmeticQuery {
  std::int64_t result = 0;
  QueryLanguage language = QueryLanguage::symbolic;
};

using OperatorTable = std::vector<std::pair<std::string_view, ArithmeticOperator>>;

// Order matters, because binaryExpression() takes the first entry that occurs in the text: "乘以"
// must stand before "乘". In "七乘以八" the shorter token would leave "以八" as the right side, which
// chineseOperand() refuses.
const OperatorTable& chineseOperators() {
  static const OperatorTable table{
      {"乘以", ArithmeticOperator::multiply}, {"加上", ArithmeticOperator::add}, {"减去", ArithmeticOperator::subtract},
      {"乘", ArithmeticOperator::multiply},   {"加", ArithmeticOperator::add},   {"减", ArithmeticOperator::subtract},
      {"×", ArithmeticOperator::multiply},    {"*", ArithmeticOperator::multiply}, {"+", ArithmeticOperator::add},
      {"-", ArithmeticOperator::subtract},
  };
  return table;
}

// The spaces inside the word tokens make them match whole words between two operands. The symbols
// carry none, so "3+4" and "3 + 4" both match and the sides are trimmed afterwards.
const OperatorTable& englishOperators() {
  static const OperatorTable table{
      {" multiplied by ", ArithmeticOperator::multiply}, {" times ", ArithmeticOperator::multiply},
      {" plus ", ArithmeticOperator::add},               {" minus ", ArithmeticOperator::subtract},
      {"×", ArithmeticOperator::multiply},               {"*", ArithmeticOperator::multiply},
      {"+", ArithmeticOperator::add},                    {"-", ArithmeticOperator::subtract},
  };
  return table;
}

const OperatorTable& symbolicOperators() {
  static const OperatorTable table{
      {"×", ArithmeticOperator::multiply},
      {"*", ArithmeticOperator::multiply},
      {"+", ArithmeticOperator::add},
      {"-", ArithmeticOperator::subtract},
  };
  return table;
}

constexpr std::array<std::pair<std::string_view, int>, 12> kChineseDigits{{
    {"零", 0}, {"〇", 0}, {"一", 1}, {"二", 2}, {"两", 2}, {"三", 3},
    {"四", 4}, {"五", 5}, {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9},
}};
// The index of a word is its value, so the entries cannot be reordered. Indexes 1 to 9 also serve
// as the units after a tens word.
constexpr std::array<std::string_view, 20> kEnglishUnits{
    "zero",  "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",   "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::pair<std::string_view, int>, 8> kEnglishTens{{
    {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50},
    {"sixty", 60}, {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
}};
constexpr std::array<std::string_view, 5> kChineseSuffixes{"等于多少", "是多少", "得多少", "等于几", "是几"};
constexpr std::array<std::string_view, 2> kEnglishSuffixes{" equals what", " is what"};
// Operands stop at 99, so the largest product is 99 × 99 = 9801. The same bound limits an answer
// written in digits.
constexpr std::int64_t kResultBound = 9801;

// Removes the first of `suffixes` that ends the text.
template <std::size_t N>
bool removeFirstSuffix(std::string_view& text, const std::array<std::string_view, N>& suffixes) {
  for (std::string_view suffix : suffixes) {
    if (text.ends_with(suffix)) {
      text.remove_suffix(suffix.size());
      return true;
    }
  }
  return false;
}


// Space separators and the tab; line breaks never get this far.
std::string_view trimSpaces(std::string_view text) {
  // Works on grapheme clusters, so a space that carries a combining mark is a cluster of two
  // scalars and stays.
  const auto isSpace = [](std::string_view character) {
    const auto scalars = text::decodeUtf8(character);
    if (!scalars || scalars->size() != 1) return false;
    const char32_t c = scalars->front();
    return c == U'\t' || (text::isWhitespace(c) && !text::isNewline(c) && c != 0x0B && c != 0x0C);
  };
  while (!text.empty() && isSpace(text::graphemePrefix(text, 1))) text.remove_prefix(text::graphemePrefix(text, 1).size());
  while (!text.empty() && isSpace(text::graphemeSuffix(text, 1))) text.remove_suffix(text::graphemeSuffix(text, 1).size());
  return text;
}

// The disallowed scalars are checked before and after folding, because NFKC can produce characters
// that the raw text did not contain. Folding also turns full-width "１＋２？" into "1+2?", so the
// ASCII digit and symbol tests further down are enough.
std::optional<std::string> normalized(std::string_view input) {
  if (input.empty() || voiceturn_text::containsDisallowedScalar(input)) return std::nullopt;
  std::string folded = text::lowercased(text::nfkc(input));
  if (voiceturn_text::containsDisallowedScalar(folded)) return std::nullopt;
  std::string collapsed(text::trimmed(voiceturn_text::collapsingWhitespace(folded)));
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// The first piece alone picks the language, but each later piece must still be 1 to 8 ASCII
// letters or digits. "en-US" gives English, while "zh-" and "en-a_b" give nothing. The pieces are
// views into `lower`, which must outlive them.
std::optional<QueryLanguage> resolvedLanguage(std::string_view tag) {
  const std::string lower = text::lowercased(tag);
  std::vector<std::string_view> pieces;
  std::string_view rest = lower;
  while (true) {
    const std::size_t dash = rest.find('-');
    pieces.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (pieces.front().empty()) return std::nullopt;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i].size() > 8) return std::nullopt;
    for (char c : pieces[i]) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
  }
  if (pieces.front() == "en") return QueryLanguage::english;
  if (pieces.front() == "zh") return QueryLanguage::chinese;
  return std::nullopt;
}

// `allowNegative` selects between two ranges: operands are 0 to 99 without a sign, answers are
// -9801 to 9801. Leading zeros are accepted within the length limit, so "07" reads as 7.
std::optional<std::int64_t> asciiNumber(std::string_view text, bool allowNegative) {
  bool negative = false;
  if (allowNegative && text.starts_with("-")) {
    negative = true;
    text.remove_prefix(1);
  }
  // Measured after the sign is removed, so "-9801" still fits in four digits. The limit also keeps
  // the loop below far from overflow.
  if (text.empty() || text.size() > (allowNegative ? 4u : 2u)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > (allowNegative ? kResultBound : 99)) return std::nullopt;
  return negative ? -value : value;
}

// Tries digits, then a single word, then a tens word and a unit separated by one space: "forty
// two" gives 40 + 2 = 42. Units start at 1, so "forty zero" is refused, as is "forty twelve".
std::optional<std::int64_t> englishOperand(std::string_view text) {
  if (auto number = asciiNumber(text, false)) return number;
  for (std::size_t i = 0; i < kEnglishUnits.size(); ++i) {
    if (text == kEnglishUnits[i]) return static_cast<std::int64_t>(i);
  }
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view tens = text.substr(0, space);
  const std::string_view units = text.substr(space + 1);
  for (const auto& [word, value] : kEnglishTens) {
    if (word != tens) continue;
    for (std::size_t unit = 1; unit <= 9; ++unit) {
      if (units == kEnglishUnits[unit]) return value + static_cast<std::int64_t>(unit);
    }
  }
  return std::nullopt;
}

std::optional<int> chineseDigit(std::string_view character) {
  for (const auto& [digit, value] : kChineseDigits) {
    if (digit == character) return value;
  }
  return std::nullopt;
}

// Without a plain number or single digit, the text is split at "十": the left side counts tens, the
// right side units. "二十三" gives 2 × 10 + 3 = 23, "十五" gives 15 and "二十" gives 20.
std::optional<std::int64_t> chineseOperand(std::string_view text) {
  if (auto number = asciiNumber(text, false)) return number;
  if (auto digit = chineseDigit(text)) return *digit;
  constexpr std::string_view ten = "十";
  const std::size_t at = text.find(ten);
  if (at == std::string_view::npos || text.find(ten, at + ten.size()) != std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const std::string_view after = text.substr(at + ten.size());
  // A lone "十" reads as ten, as the forms with an empty side do.
  std::int64_t tens = 1;
  if (!before.empty()) {
    const auto digit = chineseDigit(before);
    // An explicit zero beside "十" is refused, here and for the units, so "零十" and "十零" give
    // nothing.
    if (!digit || *digit < 1) return std::nullopt;
    tens = *digit;
  }
  std::int64_t units = 0;
  if (!after.empty()) {
    const auto digit = chineseDigit(after);
    if (!digit || *digit < 1) return std::nullopt;
    units = *digit;
  }
  return tens * 10 + units;
}

// The first table entry found in the text decides the operation, and whatever surrounds it must be
// a complete operand. In "3+4-2" the "+" is found first and leaves "4-2" on the right, which no
// operand reader accepts, so a chained expression gives nothing instead of a partial result.
template <class Reader>
std::optional<std::int64_t> binaryExpression(std::string_view text, const OperatorTable& operators, Reader operand) {
  for (const auto& [token, op] : operators) {
    const std::size_t at = text.find(token);
    if (at == std::string_view::npos) continue;
    // Catches a chain of the same operator, such as "1+2+3".
    if (text.find(token, at + token.size()) != std::string_view::npos) return std::nullopt;
    const auto left = operand(trimSpaces(text.substr(0, at)));
    const auto right = operand(trimSpaces(text.substr(at + token.size())));
    if (!left || !right) return std::nullopt;
    std::int64_t result = 0;
    switch (op) {
      case ArithmeticOperator::add: result = *left + *right; break;
      case ArithmeticOperator::subtract: result = *left - *right; break;
      case ArithmeticOperator::multiply: result = *left * *right; break;
    }
    if (result < -kResultBound || result > kResultBound) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

// Removes a final "?" or "？" and the spaces around what is left.
bool removeQuestionMark(std::string_view& text) {
  const std::string_view last = text::graphemeSuffix(text, 1);
  if (last != "?" && last != "？") return false;
  text.remove_suffix(last.size());
  text = trimSpaces(text);
  return true;
}

// Covers three Unicode ideograph blocks. Punctuation such as "。" lies outside them and does not
// make a text Chinese.
bool isIdeograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::optional<ArithmeticQuery> question(std::string_view text, QueryLanguage language) {
  const auto scalars = text::decodeUtf8(text);
  if (!scalars) return std::nullopt;
  bool ideograph = false;
  bool asciiLetter = false;
  for (char32_t c : *scalars) {
    ideograph = ideograph || isIdeograph(c);
    asciiLetter = asciiLetter || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  }
  // With no words to show that something is asked, the question mark is required: "12×3?" gives
  // 36, "12×3" gives nothing. The caller's language plays no part here.
  if (!ideograph && !asciiLetter) {
    if (!removeQuestionMark(text)) return std::nullopt;
    const auto result = binaryExpression(text, symbolicOperators(), [](std::string_view side) {
      return asciiNumber(side, false);
    });
    if (!result) return std::nullopt;
    return ArithmeticQuery{*result, QueryLanguage::symbolic};
  }
  if (asciiLetter && !ideograph) {
    if (language != QueryLanguage::english) return std::nullopt;
    // The mark has to go first, because the suffixes are matched at the very end of the text. One
    // cue is enough: the mark, an opening or a closing phrase. A bare "3 plus 4" has none and is
    // refused.
    bool cued = removeQuestionMark(text);
    for (std::string_view prefix : {std::string_view("what is "), std::string_view("what's ")}) {
      if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
        cued = true;
        break;
      }
    }
    const bool suffixed = removeFirstSuffix(text, kEnglishSuffixes);
    if (!suffixed && !cued) return std::nullopt;
    const auto result = binaryExpression(text, englishOperators(), englishOperand);
    if (!result) return std::nullopt;
    return ArithmeticQuery{*result, QueryLanguage::english};
  }
  if (ideograph && !asciiLetter) {
    if (language != QueryLanguage::chinese) return std::nullopt;
    const bool marked = removeQuestionMark(text);
    // This polite opening is dropped but does not count as a cue. "请问三加五是多少" is reduced to "三加五"
    // and gives 8.
    if (text.starts_with("请问")) text.remove_prefix(std::string_view("请问").size());
    const bool suffixed = removeFirstSuffix(text, kChineseSuffixes);
    if (!suffixed && !marked) return std::nullopt;
    const auto result = binaryExpression(text, chineseOperators(), chineseOperand);
    if (!result) return std::nullopt;
    return ArithmeticQuery{*result, QueryLanguage::chinese};
  }
  // Text that mixes ASCII letters with ideographs ends here, whatever the language tag says.
  return std::nullopt;
}

// Digits may be negative and reach the full result range, but words go through the operand readers
// and so stop at 99 without a sign. A result of 105 must be written "105", and -3 must be written
// "-3".
std::optional<std::int64_t> answer(std::string_view text, QueryLanguage language) {
  const std::string_view last = text::graphemeSuffix(text, 1);
  if (last == "." || last == "。") {
    text.remove_suffix(last.size());
    text = text::trimmed(text);
  }
  if (text.empty()) return std::nullopt;
  if (auto number = asciiNumber(text, true)) return number;
  return language == QueryLanguage::english ? englishOperand(text) : chineseOperand(text);
}

}  // namespace

bool permits(std::string_view authoritativeTranscript, std::string_view response, std::string_view language) {
  // The limits apply to the raw bytes, before normalization, so oversized input is refused without
  // the cost of folding it.
  if (authoritativeTranscript.size() > maximumTranscriptBytes || response.size() > maximumResponseBytes) return false;
  const std::optional<std::string> transcript = normalized(authoritativeTranscript);
  const std::optional<std::string> proposed = normalized(response);
  if (!transcript || !proposed) return false;
  const std::optional<QueryLanguage> resolved = resolvedLanguage(language);
  if (!resolved) return false;
  const std::optional<ArithmeticQuery> query = question(*transcript, *resolved);
  if (!query) return false;
  if (query->language != QueryLanguage::symbolic && query->language != *resolved) return false;
  // The reply is read in the caller's language even for a symbolic question: with "en-US", "3+4?"
  // accepts "7" and "seven" but not "七".
  const std::optional<std::int64_t> value = answer(*proposed, *resolved);
  return value && *value == query->result;
}

}  // namespace roridud::ShadowDirectResponseAdmissionPolicy
