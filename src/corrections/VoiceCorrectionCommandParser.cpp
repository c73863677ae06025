/*
 * Turns one utterance into a cue and its preferred value by running it through an ordered table of
 * regular expressions. parse collapses whitespace, checks the length, then walks the table and the
 * compiled expressions side by side by index. The first row whose two captures are present settles
 * the result: the trimmed captures are returned or the utterance is refused. The lists built on
 * first use are constant afterwards, so calls share no changing state.
 */
#include "corrections/VoiceCorrectionCommandParser.hpp"

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

// cueGroup and valueGroup count capturing groups from 1. The rows capture just these two and write
// other groups as (?:...), since an extra capture would shift the numbers.
struct CorrectionPattern {
  std::string_view expression;
  std::size_t cueGroup;
  std::size_t valueGroup;
  bool explicitIntent;
};

constexpr std::array<CorrectionPattern, 13> kPatterns{{
    {R"re((?i)^\s*(?:please\s+)?correct\s+(?:the\s+)?(?:previous|last)\s+(?:turn|dictation|phrase|text)\s*[:,;-]?\s*(?:change\s+)?["“”']?(.{1,96}?)["“”']?\s+(?:to|as|should\s+be)\s+["“”']?(.{1,160}?)["“”']?[.!。！]?\s*$)re",
     1, 2, true},
    {R"re(^\s*(?:纠正|更正)(?:上一条|上一句|上一次|刚才的)(?:听写|文本|内容|说法)?\s*[:：，,;-]?\s*(?:把)?[“"']?(.{1,96}?)[”"']?\s*(?:改成|换成|应该是|应为)\s*[“"']?(.{1,160}?)[”"']?[。！!]?\s*$)re",
     1, 2, true},
    {R"re(^\s*(?:呃|嗯|哦|那个)?[,，。、\s]*(?:纠正|更正|纠错)(?:一下)?[,，:：、\s]*(?:刚才(?:的|那个)?|上一[条句次](?:的)?)?(?:听写|文本|内容|说法|词)?[,，:：\s]*(?:把)?["“”'「『]?([^，。！？；：、]{1,96}?)["“”'」』]?\s*(?:改成|换成|改为|写成|应该是|应为|是)\s*["“”'「『]?([^，。！？；：、]{1,160}?)["“”'」』]?[。！!.]?\s*$)re",
     1, 2, true},
    {R"re(^\s*(?:呃|嗯|哦|不对)?[,，。\s]*(?:刚才(?:的|那个)?|上一[条句次])?[,，\s]*不是\s*["“”'「『]?([^，。！？；：、]{1,96}?)["“”'」』]?[,，。\s]*(?:而是|应该是|是)\s*["“”'「『]?([^，。！？；：、]{1,160}?)["“”'」』]?[。！!.]?\s*$)re",
     1, 2, true},
    {R"re(^\s*["“”'「『]?([^，。！？；：、]{1,96}?)["“”'」』]?[,，]?\s*(?:不对|错了|听错了|写错了)[,，。\s]*(?:应该是|应该写成|应为|是|改成)\s*["“”'「『]?([^，。！？；：、]{1,160}?)["“”'」』]?[。！!.]?\s*$)re",
     1, 2, true},
    {R"re(^\s*(?:呃|嗯|哦|不对)?[,，。\s]*(?:应该是|是)\s*["“”'「『]?([^，。！？；：、]{1,160}?)["“”'」』]?[,，。\s]*不是\s*["“”'「『]?([^，。！？；：、]{1,96}?)["“”'」』]?[。！!.]?\s*$)re",
     2, 1, true},
    {R"re((?i)^\s*(?:(?:no|sorry)[,\s]+)*(?:i\s+said|i\s+meant|it(?:'s|\s+is)|that(?:'s|\s+is))\s+["“”']?([^,!?;:]{1,160}?)["“”']?[,\s]+not\s+["“”']?([^,!?;:]{1,96}?)["“”']?[.!]?\s*$)re",
     2, 1, true},
    {R"re((?i)^\s*(?:no[,\s]+)?not\s+["“”']?([^,!?;:]{1,96}?)["“”']?[,\s]+(?:it(?:'s|\s+is)\s+|i\s+said\s+)?["“”']?([^,!?;:]{1,160}?)["“”']?[.!]?\s*$)re",
     1, 2, true},
    {R"re((?i)^\s*(?:please\s+)?(?:correct|fix)(?:\s+(?:that|it))?[,:\s]+["“”']?([^,!?;:]{1,96}?)["“”']?\s+(?:to|as|should\s+be)\s+["“”']?([^,!?;:]{1,160}?)["“”']?[.!]?\s*$)re",
     1, 2, true},
    {R"re((?i)^\s*["“”']?([^,!?;:]{1,96}?)["“”']?[,\s]+(?:sorry[,\s]+)?make that\s+["“”']?([^,!?;:]{1,160}?)["“”']?[.!]?\s*$)re",
     1, 2, true},
    {R"re((?i)^\s*["“”']?([^,!?;:]{1,96}?)["“”']?\s+should\s+be\s+["“”']?([^,!?;:]{1,160}?)["“”']?[.!]?\s*$)re",
     1, 2, true},
    {R"re(^\s*(?:把)?\s*["“”'「『]?([^，。！？；：、]{1,96}?)["“”'」』]?\s*(?:改成|换成|改为|写成|应该写成)\s*["“”'「『]?([^，。！？；：、]{1,160}?)["“”'」』]?[。！!.]?\s*$)re",
     1, 2, false},
    {R"re((?i)^\s*change\s+["“”']?([^,!?;:]{1,96}?)["“”']?\s+to\s+["“”']?([^,!?;:]{1,160}?)["“”']?[.!]?\s*$)re",
     1, 2, false},
}};

// Compiled once: the patterns are constant, and compiling thirteen ICU patterns per utterance would dominate
// the cost of a parse.
const std::vector<std::unique_ptr<Regex>>& compiledPatterns() {
  static const std::vector<std::unique_ptr<Regex>> compiled = [] {
    std::vector<std::unique_ptr<Regex>> out;
    for (const CorrectionPattern& pattern : kPatterns) {
      try {
        out.push_back(std::make_unique<Regex>(pattern.expression));
      } catch (...) {
        // The null keeps the slot: entry i must stay the expression of row i, or later matches
        // would be read with another row's group numbers and flag.
        out.push_back(nullptr);  // a pattern that does not compile is skipped
      }
    }
    return out;
  }();
  return compiled;
}

// Cues that point at something without naming it, so there is no term to correct: "change it to
// Kubernetes" is refused. The lookup uses the lowercased cue, so entries must be lowercase.
const std::set<std::string, std::less<>>& deicticCues() {
  static const std::set<std::string, std::less<>> cues{"这个", "那个", "这",   "那",   "它",   "刚才", "上面",        "前面",
                                                       "这里", "那里", "this", "that", "it",   "the last one", "previous"};
  return cues;
}

bool inTrimSet(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'\u201C': case U'\u201D': case U'\u300C': case U'\u300D': case U'\u300E':
    case U'\u300F': case U'\u3002': case U'\uFF0C': case U'.': case U'!': case U'\uFF01':
      return true;
    default:
      return text::isWhitespaceOrNewline(c);
  }
}

// Works on code points, as the full-width marks take several bytes in UTF-8. A row strips at most
// one quote on each side; this removes whatever is still there. Bytes that do not decode get a
// whitespace trim only, and a capture made up of such marks comes back empty, which parse refuses.
std::string trimCapture(std::string_view capture) {
  const std::optional<std::u32string> decoded = text::decodeUtf8(capture);
  if (!decoded) return std::string(text::trimmed(capture));
  std::size_t begin = 0;
  std::size_t end = decoded->size();
  while (begin < end && inTrimSet((*decoded)[begin])) ++begin;
  while (end > begin && inTrimSet((*decoded)[end - 1])) --end;
  return text::encodeUtf8(std::u32string_view(*decoded).substr(begin, end - begin));
}

// Single spaces are relied on later: one row spells "make that" with a literal space, and the cue
// "the last one" is compared whole.
std::string collapseWhitespace(std::string_view utterance) {
  static const Regex runs(R"(\s+)");
  return runs.replaceAllLiteral(text::trimmed(utterance), " ");
}

}  // namespace

std::optional<ParsedVoiceCorrection> VoiceCorrectionCommandParser::parse(std::string_view utterance) {
  const std::string normalized = collapseWhitespace(utterance);
  // The limit counts bytes after collapsing, so 2048 allows about 682 Chinese characters of three
  // bytes each.
  if (normalized.empty() || normalized.size() > maximumUtteranceBytes) return std::nullopt;
  const auto& compiled = compiledPatterns();
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    if (!compiled[i]) continue;
    std::optional<RegexMatch> match;
    try {
      match = compiled[i]->firstMatch(normalized);
    } catch (...) {
      // A match that throws counts as no match for this row alone; the later rows are still tried.
      continue;
    }
    if (!match) continue;
    const CorrectionPattern& pattern = kPatterns[i];
    const std::size_t needed = std::max(pattern.cueGroup, pattern.valueGroup);
    if (match->groups.size() <= needed || !match->groups[pattern.cueGroup] || !match->groups[pattern.valueGroup]) {
      continue;
    }
    std::string cue = trimCapture(match->group(pattern.cueGroup));
    std::string value = trimCapture(match->group(pattern.valueGroup));
    const std::string loweredCue = text::lowercased(cue);
    // Refusal ends the parse, so a looser row cannot reread the same words. Comparing in lower
    // case also refuses a change of case alone, such as "correct kubernetes to Kubernetes".
    if (cue.empty() || value.empty() || loweredCue == text::lowercased(value) || deicticCues().contains(loweredCue)) {
      return std::nullopt;
    }
    return ParsedVoiceCorrection{std::move(cue), std::move(value), pattern.explicitIntent};
  }
  return std::nullopt;
}

}  // namespace roridud
