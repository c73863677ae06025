#include "context/PromptContextCompiler.hpp"

#include <algorithm>
#include <vector>

#include "base/Json.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"

namespace roridud::PromptContextCompiler {
namespace {

std::string_view prefixUTF8(std::string_view text, std::size_t maximumBytes) {
  return text::utf8PrefixWithin(text, maximumBytes);
}

std::string_view suffixUTF8(std::string_view text, std::size_t maximumBytes) {
  return text::utf8SuffixWithin(text, maximumBytes);
}

std::string_view lineAlignedHeadUTF8(std::string_view text, std::size_t minimumBytes) {
  const std::size_t lastFeed = text.rfind('\n');
  if (lastFeed == std::string_view::npos || lastFeed < minimumBytes) return text;
  return text.substr(0, lastFeed);
}

std::string_view lineAlignedTailUTF8(std::string_view text, std::size_t minimumBytes) {
  const std::size_t firstFeed = text.find('\n');
  if (firstFeed == std::string_view::npos || text.size() - firstFeed - 1 < minimumBytes) return text;
  return text.substr(firstFeed + 1);
}

std::string boundedUTF8(std::string_view text, std::size_t maximumBytes) {
  if (maximumBytes < 1) return {};
  return std::string(text::trimmed(prefixUTF8(text, maximumBytes)));
}

// A JSON string on one line whatever line separator it holds: the encoding escapes line feeds, carriage returns
// and the other controls, but leaves U+0085, U+2028 and U+2029 as they are, and a reader of the prompt takes each
// of them for a line end, after which the data could write a closing marker of the block on a line of its own.
std::string jsonString(std::string_view text) {
  const std::string encoded = json::write(json::Value(text), {.escapeSlashes = false});
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = static_cast<unsigned char>(encoded[i]);
    if (byte == 0xC2 && i + 1 < encoded.size() && static_cast<unsigned char>(encoded[i + 1]) == 0x85) {
      out += "\\u0085";
      i += 1;
    } else if (byte == 0xE2 && i + 2 < encoded.size() && static_cast<unsigned char>(encoded[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(encoded[i + 2]) == 0xA8 || static_cast<unsigned char>(encoded[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(encoded[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

// One item in field order; the writer would sort the keys.
std::string wireHit(const ContextHit& hit, std::string_view text, std::string_view provenance) {
  return "{\"sourceID\":" + jsonString(hit.sourceID) + ",\"recordID\":" + jsonString(hit.recordID) +
         ",\"citation\":" + jsonString(hit.citation.locator) + ",\"label\":" + jsonString(hit.citation.label) +
         ",\"provenance\":" + jsonString(provenance) + ",\"text\":" + jsonString(text) +
         ",\"mayApprove\":false,\"mayCauseSideEffects\":false,\"mayCreatePermanentMemory\":false}";
}

}  // namespace

std::string boundedScreenUTF8(std::string_view text, std::size_t maximumBytes) {
  const std::string_view trimmed = text::trimmed(text);
  if (trimmed.size() <= maximumBytes) return std::string(trimmed);
  if (maximumBytes < middleMarker.size() + 2) return boundedUTF8(trimmed, maximumBytes);
  const std::size_t room = maximumBytes - middleMarker.size();
  const std::size_t tailBudget = room - room / 2;
  const std::string_view head = lineAlignedHeadUTF8(prefixUTF8(trimmed, room / 2), room / 6);
  const std::string_view tail = lineAlignedTailUTF8(suffixUTF8(trimmed, tailBudget), tailBudget / 3);
  return std::string(text::trimmed(head)) + std::string(middleMarker) + std::string(text::trimmed(tail));
}

std::string compile(std::string_view userPrompt, const std::optional<ContextBundle>& bundle) {
  if (!bundle || !bundle->policy.isCanonical() || bundle->hits.empty()) return std::string(userPrompt);
  std::size_t remaining = totalBudgetBytes;
  std::vector<std::string> items;
  for (const ContextHit& hit : bundle->hits) {
    if (!hit.policy.isCanonical()) continue;
    if (remaining < 1) break;
    const std::size_t cap = std::min(itemTextBytes, remaining);
    const std::string text = hit.dataClass == "screen_ocr" ? boundedScreenUTF8(hit.untrustedText, cap)
                                                           : boundedUTF8(hit.untrustedText, cap);
    // The outbound policy let it through; the detector is asked again of what would be sent, so that no secret or
    // personal data reaches a prompt whatever built the bundle.
    if (text.empty() || !SensitiveDataFilter::classify(text).empty()) continue;
    std::string item;
    try {
      item = wireHit(hit, text, boundedUTF8(hit.provenance, provenanceBytes));
    } catch (const json::JsonException&) {
      continue;
    }
    if (item.size() > remaining) break;
    remaining -= item.size();
    items.push_back(std::move(item));
  }
  if (items.empty()) return std::string(userPrompt);
  std::string block(userPrompt);
  block += blockOpening;
  block += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) block += ',';
    block += items[i];
  }
  block += ']';
  block += blockClosing;
  return block;
}

}  // namespace roridud::PromptContextCompiler
