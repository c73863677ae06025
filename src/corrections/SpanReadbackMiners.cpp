#include "corrections/SpanReadbackMiners.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "corrections/CorrectionText.hpp"
#include "corrections/EditPairMiner.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "durability/RecentDeliveryLog.hpp"

namespace roridud {

namespace {

// A text cut into characters (grapheme clusters) with the byte offset where each starts; `offsets` has one more
// entry, the text's end.
struct Characters {
  explicit Characters(std::string_view text) {
    std::size_t offset = 0;
    for (std::string_view character : text::graphemes(text)) {
      offsets.push_back(offset);
      offset += character.size();
    }
    offsets.push_back(offset);
  }
  [[nodiscard]] std::size_t count() const { return offsets.size() - 1; }
  // The character index that starts at `byte`, if one does.
  [[nodiscard]] std::optional<std::size_t> indexAt(std::size_t byte) const {
    const auto found = std::lower_bound(offsets.begin(), offsets.end(), byte);
    if (found == offsets.end() || *found != byte) return std::nullopt;
    return static_cast<std::size_t>(found - offsets.begin());
  }
  std::vector<std::size_t> offsets;
};

// Character boundaries of a long text (a field's value may hold 200,000 characters) found by segmenting only a
// window near the position asked about; the window grows until it holds the answer or covers the text. A window
// that starts inside the text has its first boundary ignored, since it may cut a character.
class LocalCharacters {
 public:
  explicit LocalCharacters(std::string_view text) : text_(text) {}

  [[nodiscard]] bool isBoundary(std::size_t byte) const {
    if (byte == 0 || byte >= text_.size()) return true;
    const std::size_t from = codePointStart(byte > 64 ? byte - 64 : 0);
    const std::size_t to = std::min(text_.size(), byte + 64);
    for (std::size_t start : starts(from, to)) {
      if (start == byte && (start != from || from == 0)) return true;
      if (start > byte) break;
    }
    return false;
  }

  // The position `count` characters before `byte`, or the text's start.
  [[nodiscard]] std::size_t back(std::size_t byte, std::size_t count) const {
    for (std::size_t span = count * 8 + 64;; span *= 2) {
      const std::size_t from = codePointStart(byte > span ? byte - span : 0);
      const std::vector<std::size_t> found = starts(from, byte);
      const std::size_t usable = from == 0 ? found.size() : (found.empty() ? 0 : found.size() - 1);
      if (usable >= count) return count == 0 ? byte : found[found.size() - count];
      if (from == 0) return 0;
    }
  }

  // The position `count` characters after `byte`, or the text's end.
  [[nodiscard]] std::size_t forward(std::size_t byte, std::size_t count) const {
    for (std::size_t span = count * 8 + 64;; span *= 2) {
      const std::size_t to = byte + span >= text_.size() ? text_.size() : codePointStart(byte + span);
      std::vector<std::size_t> ends = starts(byte, to);
      if (!ends.empty()) ends.erase(ends.begin());
      ends.push_back(to);
      const std::size_t usable = to == text_.size() ? ends.size() : ends.size() - 1;
      if (usable >= count) return count == 0 ? byte : ends[count - 1];
      if (to == text_.size()) return to;
    }
  }

 private:
  [[nodiscard]] std::size_t codePointStart(std::size_t byte) const {
    while (byte > 0 && byte < text_.size() && (static_cast<unsigned char>(text_[byte]) & 0xC0) == 0x80) --byte;
    return byte;
  }
  // Where each character of text_[from, to) starts, in bytes of text_.
  [[nodiscard]] std::vector<std::size_t> starts(std::size_t from, std::size_t to) const {
    std::vector<std::size_t> out;
    std::size_t offset = from;
    for (std::string_view character : text::graphemes(text_.substr(from, to - from))) {
      out.push_back(offset);
      offset += character.size();
    }
    return out;
  }

  std::string_view text_;
};

struct FoundProbe {
  std::size_t offset = 0;      // in the injected text, characters
  std::size_t matchBegin = 0;  // in the current value, bytes
  std::size_t matchEnd = 0;
};

// The first occurrence of `probe` at or after byte `from` that starts and ends on character boundaries.
std::optional<std::pair<std::size_t, std::size_t>> findCharacters(std::string_view haystack,
                                                                  const LocalCharacters& chars, std::string_view probe,
                                                                  std::size_t from) {
  std::size_t byte = from;
  while ((byte = haystack.find(probe, byte)) != std::string_view::npos) {
    if (chars.isBoundary(byte) && chars.isBoundary(byte + probe.size())) return std::pair{byte, byte + probe.size()};
    ++byte;
  }
  return std::nullopt;
}

using correction_text::trimmedHorizontal;

std::size_t editDistance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool containsUnifiedHan(std::string_view text) {
  const std::u32string scalars = text::decodeUtf8(text).value_or(std::u32string{});
  return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

const std::array<std::unique_ptr<Regex>, 2>& clausePatterns() {
  static const std::array<std::unique_ptr<Regex>, 2> patterns = [] {
    const std::array<std::string_view, 2> expressions{
        R"re([^，。！？；：、\s][^，。！？；：、]{0,30}[,，]?\s*(?:不对|错了|听错了|写错了)[,，。\s]*(?:应该是|应该写成|应为|是|改成)\s*[^，。！？；：、]{1,30})re",
        R"re((?i)[^,.!?;:\s][^,.!?;:]{0,30}[,\s]+(?:sorry[,\s]+)?make that\s+[^,.!?;:]{1,30})re"};
    std::array<std::unique_ptr<Regex>, 2> compiled;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      try {
        compiled[i] = std::make_unique<Regex>(expressions[i]);
      } catch (...) {
        compiled[i] = nullptr;  // a pattern that does not compile is skipped
      }
    }
    return compiled;
  }();
  return patterns;
}

}  // namespace

std::optional<std::string> AnchoredEditReadbackMiner::editedSpan(std::string_view injected,
                                                                 std::string_view currentValue,
                                                                 const std::optional<InsertedTextBounds>& bounds) {
  if (injected.empty()) return std::nullopt;
  const std::size_t n = text::graphemeCount(injected);
  const std::size_t longest = (3 * n) / 2 + 64;
  const InsertedTextBounds::Located located = bounds ? bounds->locate(currentValue) : InsertedTextBounds::Located{};
  if (located.begin && located.end) {
    const std::string_view span = currentValue.substr(*located.begin, *located.end - *located.begin);
    if (span.empty() || text::graphemeCount(span) > longest) return std::nullopt;
    return std::string(span);
  }
  if (currentValue.find(injected) != std::string_view::npos) return std::string(injected);
  // Without both ends located the edit must be found again by the text alone, which a short text cannot be.
  if (n < minimumEditedInjectionCharacters) return std::nullopt;
  const Characters insertion(injected);

  const LocalCharacters value(currentValue);
  const std::size_t step = (n - probeCharacters) / 5;
  std::vector<FoundProbe> found;
  std::size_t searchFrom = 0;
  for (std::size_t k = 0;; ++k) {
    const std::size_t offset = std::min(k * step, n - probeCharacters);
    const std::string_view probe = injected.substr(
        insertion.offsets[offset], insertion.offsets[offset + probeCharacters] - insertion.offsets[offset]);
    if (!found.empty()) {
      // Probes of a text under 48 characters overlap. Searching each only after the end of the one found before
      // would miss every overlapping probe where the text is intact, and a short dictation's edit would never
      // be found: an intact probe stands as far after the one before as it does in the insertion, and never
      // further than that one's end.
      const FoundProbe& previous = found.back();
      searchFrom = value.forward(previous.matchBegin, std::min(offset - previous.offset, probeCharacters));
    }
    if (const auto match = findCharacters(currentValue, value, probe, searchFrom)) {
      found.push_back({offset, match->first, match->second});
    }
    if (offset == n - probeCharacters) break;
  }
  if (found.size() < 2) return std::nullopt;
  const FoundProbe& first = found.front();
  const FoundProbe& last = found.back();
  std::size_t begin = value.back(first.matchBegin, first.offset + contextCharacters);
  std::size_t end = value.forward(last.matchEnd, n - (last.offset + probeCharacters) + contextCharacters);
  // An end whose neighbour was found again cuts the context there: what lies beyond it is not ours.
  if (located.beginProven && *located.begin >= begin && *located.begin <= first.matchBegin) begin = *located.begin;
  if (located.endProven && *located.end <= end && *located.end >= last.matchEnd) end = *located.end;
  const std::string_view span = currentValue.substr(begin, end - begin);
  if (text::graphemeCount(span) > longest) return std::nullopt;
  return std::string(span);
}

std::optional<InUtteranceSelfCorrectionMiner::AlignedTerms> InUtteranceSelfCorrectionMiner::alignTermPair(
    std::string_view xSide, std::string_view ySide) {
  const std::vector<EditPairMiner::Token> x = EditPairMiner::tokenize(xSide);
  const std::vector<EditPairMiner::Token> y = EditPairMiner::tokenize(ySide);
  if (x.empty() || y.empty()) return std::nullopt;

  struct Candidate {
    std::string_view text;
    std::string key;
  };
  const auto usable = [](std::string_view text) -> std::optional<Candidate> {
    std::string key = RecentDeliveryLog::matchKey(text);
    if (text::graphemeCount(key) < 2 || text::graphemeCount(text) > maximumTermCharacters) return std::nullopt;
    return Candidate{text, std::move(key)};
  };
  std::vector<Candidate> cues;
  for (std::size_t i = x.size() > tokensExamined ? x.size() - tokensExamined : 0; i < x.size(); ++i) {
    if (auto c = usable(trimmedHorizontal(xSide.substr(x[i].begin, x.back().end - x[i].begin)))) cues.push_back(*c);
  }
  std::vector<Candidate> values;
  for (std::size_t j = 0; j < std::min(y.size(), tokensExamined); ++j) {
    if (auto c = usable(trimmedHorizontal(ySide.substr(y[0].begin, y[j].end - y[0].begin)))) values.push_back(*c);
  }

  std::optional<AlignedTerms> best;
  double bestDistance = 0;
  std::size_t bestLength = 0;
  for (const Candidate& cue : cues) {
    const std::vector<std::string_view> cueKey = text::graphemes(cue.key);
    for (const Candidate& value : values) {
      if (text::lowercased(cue.text) == text::lowercased(value.text)) continue;
      const std::vector<std::string_view> valueKey = text::graphemes(value.key);
      const std::size_t distance = editDistance(cueKey, valueKey);
      const double normalized =
          static_cast<double>(distance) / static_cast<double>(std::max(cueKey.size(), valueKey.size()));
      if (distance < 1 || normalized > 0.5) continue;
      const std::size_t length = cueKey.size() + valueKey.size();
      if (!best || normalized < bestDistance || (normalized == bestDistance && length > bestLength)) {
        best = AlignedTerms{std::string(cue.text), std::string(value.text)};
        bestDistance = normalized;
        bestLength = length;
      }
    }
  }
  return best;
}

std::vector<InUtteranceSelfCorrectionMiner::Mined> InUtteranceSelfCorrectionMiner::pairs(std::string_view raw,
                                                                                          std::string_view polished,
                                                                                          std::size_t limit) {
  if (raw.empty() || polished.empty() || raw.size() > maximumRawBytes) return {};
  const std::string polishedKey = RecentDeliveryLog::matchKey(polished);
  if (polishedKey.empty()) return {};
  std::vector<Mined> collected;
  for (const auto& pattern : clausePatterns()) {
    if (collected.size() >= limit) break;
    if (!pattern) continue;
    for (const RegexMatch& match : pattern->findAll(raw)) {
      if (collected.size() >= limit) break;
      const auto parsed = VoiceCorrectionCommandParser::parse(text::trimmed(match.whole().text));
      if (!parsed) continue;
      const auto aligned = alignTermPair(parsed->cue, parsed->preferredValue);
      if (!aligned) continue;
      const std::string cueKey = RecentDeliveryLog::matchKey(aligned->cue);
      const std::string valueKey = RecentDeliveryLog::matchKey(aligned->value);
      if (cueKey.empty() || valueKey.empty()) continue;
      // A correction the polished text did not apply is not learned.
      if (polishedKey.find(valueKey) == std::string::npos || polishedKey.find(cueKey) != std::string::npos) continue;
      if (std::any_of(collected.begin(), collected.end(), [&](const Mined& m) { return m.cue == aligned->cue; })) {
        continue;
      }
      std::string clause =
          aligned->cue + (containsUnifiedHan(aligned->cue) ? "，不对，是" : ", make that ") + aligned->value;
      const auto reparsed = VoiceCorrectionCommandParser::parse(clause);
      if (!reparsed || reparsed->cue != aligned->cue || reparsed->preferredValue != aligned->value) continue;
      collected.push_back(Mined{std::move(clause), aligned->cue, aligned->value});
    }
  }
  return collected;
}

}  // namespace roridud
