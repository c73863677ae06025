/*
 * Turns two versions of a text into pairs of replaced wording. minePairs tokenizes both, strips
 * the tokens they share at the start and end, aligns the remaining cores by longest common
 * subsequence, then widens, cuts out and filters each replacement. Tokens carry byte offsets, so a
 * term is cut from its source text with its inner spacing intact. Run indices count from the
 * core's start until minePairs adds the prefix length back.
 */
#include "corrections/EditPairMiner.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/Text.hpp"
#include "corrections/CorrectionText.hpp"
#include "durability/RecentDeliveryLog.hpp"

namespace roridud {

namespace {

using correction_text::firstScalar;
using correction_text::isHanScalar;
using correction_text::isHorizontalSpace;

// Han numerals are numbers, so they join the word tokens of digits and Latin letters.
bool isWordScalar(char32_t c) {
  const bool number = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  // Unicode counts Han characters as alphabetic; without the exclusion a whole Han sentence would
  // become one token.
  const bool letter = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 && !isHanScalar(c);
  return letter || number;
}

// The emptiness check matters because all_of is true for an empty range.
bool allHan(std::string_view text) {
  const std::vector<std::string_view> characters = text::graphemes(text);
  return !characters.empty() &&
         std::all_of(characters.begin(), characters.end(), [](std::string_view c) { return isHanScalar(firstScalar(c)); });
}

// Canonical equality lets a precomposed é match e plus a combining accent. Case still differs
// here; minePairs drops case-only pairs later.
bool tokensMatch(const EditPairMiner::Token& a, const EditPairMiner::Token& b) {
  return a.text == b.text || text::canonicallyEqual(a.text, b.text);
}

// At most two characters, all Han.
bool isShortHan(const std::vector<EditPairMiner::Token>& tokens, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) joined += tokens[i].text;
  return text::graphemeCount(joined) <= 2 && allHan(joined);
}

// Tries the right neighbour first, then the left. 小明来了 edited to 小铭来了 gives 明来 and 铭来; with
// nothing after the name, 小明 and 小铭. The indices must refer to the full token lists.
EditPairMiner::ReplaceRun widenShortHanRun(EditPairMiner::ReplaceRun run, const std::vector<EditPairMiner::Token>& original,
                                           const std::vector<EditPairMiner::Token>& edited) {
  if (!isShortHan(original, run.originalBegin, run.originalEnd) || !isShortHan(edited, run.editedBegin, run.editedEnd)) {
    return run;
  }
  if (run.originalEnd < original.size() && run.editedEnd < edited.size() &&
      tokensMatch(original[run.originalEnd], edited[run.editedEnd]) && allHan(original[run.originalEnd].text)) {
    ++run.originalEnd;
    ++run.editedEnd;
    return run;
  }
  if (run.originalBegin > 0 && run.editedBegin > 0 &&
      tokensMatch(original[run.originalBegin - 1], edited[run.editedBegin - 1]) &&
      allHan(original[run.originalBegin - 1].text)) {
    --run.originalBegin;
    --run.editedBegin;
  }
  return run;
}

// Amounts, percentages and times (3.5, 50%, 12:30) are never terms.
bool isTermShaped(std::string_view term) {
  if (term.empty() || text::graphemeCount(term) > EditPairMiner::maximumTermCharacters) return false;
  if (term.find('\n') != std::string_view::npos) return false;
  const std::u32string scalars = text::decodeUtf8(term).value_or(std::u32string{});
  // Text that fails to decode became an empty string above, and none_of is true for it, so it is
  // rejected here.
  if (std::none_of(scalars.begin(), scalars.end(), [](char32_t c) { return text::isAlphanumeric(c); })) return false;
  // One other character is enough to pass: "3.5" is refused, "3.5GHz" is kept.
  const bool onlyFigures = std::all_of(scalars.begin(), scalars.end(), [](char32_t c) {
    return text::isDecimalDigit(c) || isHorizontalSpace(c) || c == U'.' || c == U',' || c == U':' || c == U'%';
  });
  return !onlyFigures;
}

// No more words than the cue and not many more letters: a recognizer's misspelling put right, not a word the
// user went on to write next to it.
bool isRespelling(const MinedEditPair& pair, const EditPairMiner::ReplaceRun& run) {
  if (run.editedEnd - run.editedBegin > run.originalEnd - run.originalBegin) return false;
  const std::size_t cueLetters = text::graphemeCount(RecentDeliveryLog::matchKey(pair.cue));
  const std::size_t valueLetters = text::graphemeCount(RecentDeliveryLog::matchKey(pair.preferredValue));
  // The slack is half the cue's length but at least two: a cue of 3 letters allows 5, one of 10
  // allows 15.
  return valueLetters <= cueLetters + std::max<std::size_t>(2, cueLetters / 2);
}

std::string termText(std::string_view text, const std::vector<EditPairMiner::Token>& tokens, std::size_t begin,
                     std::size_t end) {
  // Needs begin < end and the same text the tokens were cut from.
  return std::string(text::trimmed(text.substr(tokens[begin].begin, tokens[end - 1].end - tokens[begin].begin)));
}

}  // namespace

// "ab 你好!" gives ab [0,2), 你 [3,6), 好 [6,9) and ! [9,10).
std::vector<EditPairMiner::Token> EditPairMiner::tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::optional<Token> word;
  std::size_t offset = 0;
  for (std::string_view character : text::graphemes(text)) {
    const std::size_t begin = offset;
    offset += character.size();
    const char32_t scalar = firstScalar(character);
    if (isWordScalar(scalar)) {
      if (!word) word = Token{{}, begin, begin};
      word->text += character;
      word->end = offset;
      continue;
    }
    if (word) tokens.push_back(std::move(*word));
    // Moving from the optional leaves it engaged, so without the reset the next word would be
    // appended to a moved-from token.
    word.reset();
    // Whitespace ends a word but leaves no token, so a change of spacing between the same tokens
    // yields no replacement.
    if (text::isWhitespace(scalar)) continue;
    tokens.push_back(Token{std::string(character), begin, offset});
  }
  if (word) tokens.push_back(std::move(*word));
  return tokens;
}

// For a x c against a y z c the result is one run, {1, 2, 1, 3}: x replaced by y z.
std::vector<EditPairMiner::ReplaceRun> EditPairMiner::replaceRuns(const std::vector<Token>& original,
                                                                  const std::vector<Token>& edited) {
  const std::size_t n = original.size();
  const std::size_t m = edited.size();
  // Longest common subsequence of every pair of suffixes.
  std::vector<std::size_t> table((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return table[i * (m + 1) + j]; };
  // Filled from the end because each cell reads its right and lower neighbours; the extra last row
  // and column stay zero as the base case.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = tokensMatch(original[i], edited[j]) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<ReplaceRun> runs;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && tokensMatch(original[i], edited[j])) {
      ++i;
      ++j;
      continue;
    }
    std::size_t a = i;
    std::size_t b = j;
    while ((a < n || b < m) && !(a < n && b < m && tokensMatch(original[a], edited[b]))) {
      if (a == n) {
        ++b;
      } else if (b == m) {
        ++a;
      } else if (at(a + 1, b) >= at(a, b + 1)) {
        ++a;
      } else {
        ++b;
      }
    }
    // A gap with tokens on one side alone is an insertion or deletion.
    if (a > i && b > j) runs.push_back({i, a, j, b});
    i = a;
    j = b;
  }
  return runs;
}

std::vector<MinedEditPair> EditPairMiner::minePairs(std::string_view original, std::string_view edited,
                                                    std::optional<std::string_view> anchorRaw, int maxPairs,
                                                    EditedTextEnds ends) {
  if (original == edited || original.empty() || edited.empty() || original.size() > maximumTextBytes ||
      edited.size() > maximumTextBytes) {
    return {};
  }
  const std::vector<Token> before = tokenize(original);
  const std::vector<Token> after = tokenize(edited);
  const std::size_t n = before.size();
  const std::size_t m = after.size();
  if (n == 0 || m == 0 || n > maximumTokens || m > maximumTokens) return {};

  std::size_t prefix = 0;
  while (prefix < std::min(n, m) && tokensMatch(before[prefix], after[prefix])) ++prefix;
  std::size_t suffix = 0;
  // Bounding by what the prefix left over keeps the two from overlapping: "a a" against "a" has
  // prefix 1 and suffix 0.
  while (suffix < std::min(n - prefix, m - prefix) && tokensMatch(before[n - 1 - suffix], after[m - 1 - suffix])) {
    ++suffix;
  }
  const std::size_t originalCore = n - suffix - prefix;
  const std::size_t editedCore = m - suffix - prefix;
  // The core limit also bounds the alignment table, at most 201 by 201 cells.
  if (originalCore == 0 || editedCore == 0 || originalCore > maximumCoreTokens || editedCore > maximumCoreTokens) {
    return {};
  }
  const std::optional<std::string> anchorKey =
      anchorRaw ? std::optional(RecentDeliveryLog::matchKey(*anchorRaw)) : std::nullopt;

  const std::vector<Token> originalSlice(before.begin() + static_cast<std::ptrdiff_t>(prefix),
                                         before.begin() + static_cast<std::ptrdiff_t>(n - suffix));
  const std::vector<Token> editedSlice(after.begin() + static_cast<std::ptrdiff_t>(prefix),
                                       after.begin() + static_cast<std::ptrdiff_t>(m - suffix));
  std::vector<MinedEditPair> pairs;
  for (ReplaceRun run : replaceRuns(originalSlice, editedSlice)) {
    // The sign is tested before the cast, which would turn a negative limit into a huge one.
    if (maxPairs <= 0 || pairs.size() >= static_cast<std::size_t>(maxPairs)) break;
    // Back to whole-text indices, since the neighbour used for widening may lie in the stripped
    // prefix or suffix.
    run.originalBegin += prefix;
    run.originalEnd += prefix;
    run.editedBegin += prefix;
    run.editedEnd += prefix;
    run = widenShortHanRun(run, before, after);
    MinedEditPair pair{termText(original, before, run.originalBegin, run.originalEnd),
                       termText(edited, after, run.editedBegin, run.editedEnd)};
    if (!isTermShaped(pair.cue) || !isTermShaped(pair.preferredValue)) continue;
    if (text::lowercased(pair.cue) == text::lowercased(pair.preferredValue)) continue;
    if (anchorKey && anchorKey->find(RecentDeliveryLog::matchKey(pair.cue)) == std::string::npos) continue;
    // Judged after widening, so a run widened onto the first or last token counts as well.
    const bool atSeam = ends == EditedTextEnds::seams && (run.originalBegin == 0 || run.originalEnd == n);
    if (atSeam && !isRespelling(pair, run)) continue;
    // The same replacement made twice is reported once and does not use up the limit.
    if (std::find(pairs.begin(), pairs.end(), pair) != pairs.end()) continue;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace roridud
