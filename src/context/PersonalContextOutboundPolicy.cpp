#include "context/PersonalContextOutboundPolicy.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/DevicePaths.hpp"
#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud::PersonalContextOutboundPolicy {
namespace {

bool removed(char32_t scalar) {
  if (scalar == 0x200E || scalar == 0x200F || (scalar >= 0x202A && scalar <= 0x202E) ||
      (scalar >= 0x2066 && scalar <= 0x2069)) {
    return true;
  }
  const std::uint32_t mask = U_GET_GC_MASK(scalar);
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK)) != 0;
}

// Anything the one sensitive-data detector finds, credentials and personal data alike.
bool sensitive(std::string_view text) { return !SensitiveDataFilter::classify(text).empty(); }

struct Patterns {
  Regex links{R"((?i)https?://\S+)"};
  Regex paths{R"((?i)(?:^|[\s(])(?:~/?|/Users/|/Volumes/|/private/|/tmp/|/var/|/opt/|/home/|\.\.?/)[^\s,;)]*)"};
  Regex opaqueValues{R"((?<![A-Za-z0-9])[A-Za-z0-9_+=/-]{32,}(?![A-Za-z0-9]))"};
  Regex whiteSpace{R"(\s+)"};
  Regex spacesAndTabs{R"([\t ]+)"};
  Regex manyLineFeeds{R"(\n{3,})"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string_view trimmedSpacesAndTabs(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

std::string replacedLiterally(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string collapsedLines(const std::string& text) {
  const Patterns& p = patterns();
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (start > 0) joined += '\n';
    joined += trimmedSpacesAndTabs(p.spacesAndTabs.replaceAllLiteral(line, " "));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string(text::trimmed(p.manyLineFeeds.replaceAllLiteral(joined, "\n\n")));
}

}  // namespace

std::string boundedScreenText(std::string_view text, std::size_t maximumCharacters) {
  const std::vector<std::string_view> characters = text::graphemes(text);
  if (characters.size() <= maximumCharacters) return std::string(text);
  constexpr std::size_t markerLength = 26;
  if (maximumCharacters < markerLength + 2) return std::string(text::graphemePrefix(text, maximumCharacters));
  const std::size_t room = maximumCharacters - markerLength;
  const std::size_t headLength = room / 2, tailLength = room - room / 2;
  const auto span = [&](std::size_t first, std::size_t count) {
    const char* begin = characters[first].data();
    const char* end = characters[first + count - 1].data() + characters[first + count - 1].size();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  };
  std::string_view head = span(0, headLength);
  std::string_view tail = span(characters.size() - tailLength, tailLength);
  if (const std::size_t lastFeed = head.rfind('\n'); lastFeed != std::string_view::npos) {
    const std::string_view candidate = head.substr(0, lastFeed);
    if (text::graphemeCount(candidate) >= room / 6) head = candidate;
  }
  if (const std::size_t firstFeed = tail.find('\n'); firstFeed != std::string_view::npos) {
    const std::string_view candidate = tail.substr(firstFeed + 1);
    if (text::graphemeCount(candidate) >= tailLength / 3) tail = candidate;
  }
  return std::string(text::trimmed(head)) + std::string(middleMarker) + std::string(text::trimmed(tail));
}

std::optional<std::string> exportText(std::string_view text, std::size_t maximumCharacters, bool lineAwareHeadTail) {
  const std::size_t budget = lineAwareHeadTail ? std::clamp<std::size_t>(maximumCharacters * 16, 8192, 65536)
                                               : std::clamp<std::size_t>(maximumCharacters * 4, 8192, 16384);
  // Over-long text is refused before any other work, not cut.
  if (maximumCharacters < 1 || text.size() > budget) return std::nullopt;
  if (sensitive(text)) return std::nullopt;

  std::string normalized = text::nfc(text);
  if (lineAwareHeadTail) normalized = replacedLiterally(replacedLiterally(std::move(normalized), "\r\n", "\n"), "\r", "\n");
  const std::optional<std::u32string> scalars = text::decodeUtf8(normalized);
  if (!scalars) return std::nullopt;
  std::u32string kept;
  for (char32_t scalar : *scalars) {
    if (!removed(scalar) || (lineAwareHeadTail && scalar == U'\n')) kept.push_back(scalar);
  }
  const Patterns& p = patterns();
  std::string cleaned = text::encodeUtf8(kept);
  cleaned = p.links.replaceAllLiteral(cleaned, "[link redacted]");
  cleaned = p.paths.replaceAllLiteral(cleaned, " [path redacted]");
  cleaned = p.opaqueValues.replaceAllLiteral(cleaned, "[opaque value redacted]");
  cleaned = lineAwareHeadTail ? collapsedLines(cleaned)
                              : std::string(text::trimmed(p.whiteSpace.replaceAllLiteral(cleaned, " ")));
  // Asked again of what would leave: an invisible character or a line feed inside a secret hid it from the first
  // look, and is gone now. A path of this device that the redaction does not know (the administrator's home, a
  // mount, a file URL, a drive) keeps the text here, as it keeps synced text.
  if (cleaned.empty() || sensitive(cleaned) || DevicePaths::mentionedIn(cleaned)) return std::nullopt;
  if (lineAwareHeadTail) return boundedScreenText(cleaned, maximumCharacters);
  return std::string(text::graphemePrefix(cleaned, maximumCharacters));
}

std::string outboundIdentifier(std::string_view sourceID, std::string_view recordID, std::string_view locator) {
  std::string material;
  material.append(sourceID).append(1, '\0').append(recordID).append(1, '\0').append(locator);
  return "ctx-" + crypto::sha256Hex(material).substr(0, 24);
}

ContextBundle filteredBundle(const ContextBundle& bundle, std::size_t maximumHits) {
  ContextBundle filtered;
  filtered.softDeadlineMilliseconds = bundle.softDeadlineMilliseconds;
  filtered.elapsedMilliseconds = bundle.elapsedMilliseconds;
  filtered.policy = UntrustedContextPolicy::canonical();
  for (const ContextHit& hit : bundle.hits) {
    if (filtered.hits.size() >= maximumHits) break;
    if (!hit.policy.isCanonical()) continue;
    const bool screen = hit.dataClass == "screen_ocr";
    std::optional<std::string> exported =
        exportText(hit.untrustedText, screen ? screenCharacters : otherCharacters, screen);
    if (!exported) continue;
    const std::string identifier = outboundIdentifier(hit.sourceID, hit.recordID, hit.citation.locator);
    filtered.hits.push_back(ContextHit{
        std::string(outboundSourceID), identifier, hit.dataClass, std::move(*exported), hit.relevance,
        ContextCitation{std::string(outboundSourceID), identifier, identifier,
                        "Personal context " + identifier.substr(identifier.size() - 8)},
        std::string(outboundProvenance), hit.retrievedAt, hit.validUntil, UntrustedContextPolicy::canonical()});
  }
  return filtered;
}

}  // namespace roridud::PersonalContextOutboundPolicy
