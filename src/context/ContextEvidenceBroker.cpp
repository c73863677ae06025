/*
 * Merges the hits of several sources into one short ranked list, using pure functions that share
 * no state. Fusion orders the sources by trust, drops hits that fail the admission check, ranks
 * the rest within their source and turns each rank into a score. Hits with the same normalized
 * locator share an entry, and entries sort by their summed scores. Relevance is compared only
 * inside one source; between entries the score decides, and trust is the first tie-break.
 */
#include "context/ContextEvidenceBroker.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/Text.hpp"

namespace roridud {
namespace {

// A source without a zone gets 0, the same as externalPersonal, so it sorts last instead of being
// dropped.
int trustPriority(const std::map<std::string, ContextTrustZone>& zones, const std::string& sourceID) {
  const auto found = zones.find(sourceID);
  if (found == zones.end()) return 0;
  switch (found->second) {
    case ContextTrustZone::localPersonal: return 3;
    case ContextTrustZone::ephemeral: return 2;
    case ContextTrustZone::organization: return 1;
    case ContextTrustZone::externalPersonal: return 0;
  }
  return 0;
}

bool isBreakOrSpace(char32_t scalar) {
  return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85 || (U_GET_GC_MASK(scalar) & U_GC_Z_MASK) != 0;
}

// Borrows the hit from the caller's map; nothing is copied until the result is built.
struct Candidate {
  const ContextHit* hit = nullptr;
  int trustPriority = 0;
};

struct FusedCitation {
  Candidate representative;
  double reciprocalRank = 0;
  std::set<std::string> contributingSources;
};

// Trust first, then the later retrieval, then the smaller source and record.
bool ranksBefore(const Candidate& a, const Candidate& b) {
  if (a.trustPriority != b.trustPriority) return a.trustPriority > b.trustPriority;
  if (a.hit->retrievedAt != b.hit->retrievedAt) return a.hit->retrievedAt > b.hit->retrievedAt;
  const std::string sourceA = text::nfc(a.hit->sourceID), sourceB = text::nfc(b.hit->sourceID);
  if (sourceA != sourceB) return sourceA < sourceB;
  return text::nfc(a.hit->recordID) < text::nfc(b.hit->recordID);
}

}  // namespace

bool ContextEvidenceBroker::validBoundedText(std::string_view text, std::size_t maximumBytes, bool permitsNewlines) {
  if (text.empty() || text.size() > maximumBytes) return false;
  const std::optional<std::u32string> scalars = text::decodeUtf8(text);
  if (!scalars || scalars->empty()) return false;
  // Applies even where newlines are permitted: a line break may stand inside the text but not at
  // either end.
  if (isBreakOrSpace(scalars->front()) || isBreakOrSpace(scalars->back())) return false;
  for (char32_t scalar : *scalars) {
    const std::uint32_t mask = U_GET_GC_MASK(scalar);
    if ((mask & U_GC_CN_MASK) != 0) return false;
    // A tab is a control character too, so it fails in both modes; only LF and CR can be exempted.
    if ((mask & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0 && !(permitsNewlines && (scalar == 0x0A || scalar == 0x0D))) {
      return false;
    }
  }
  return true;
}

bool ContextEvidenceBroker::valid(const ContextHit& hit, std::string_view sourceID, Date now) {
  // Empty text fails the bounded check, so a hit without provenance or label is refused. One that
  // expires exactly at `now` counts as expired.
  return validBoundedText(sourceID, 256, false) && text::canonicallyEqual(hit.sourceID, sourceID) &&
         hit.policy.isCanonical() && validBoundedText(hit.recordID, 512, false) &&
         validBoundedText(hit.dataClass, 128, false) && validBoundedText(hit.untrustedText, 8192, true) &&
         std::isfinite(hit.relevance) && text::canonicallyEqual(hit.citation.sourceID, sourceID) &&
         text::canonicallyEqual(hit.citation.recordID, hit.recordID) && validBoundedText(hit.citation.locator, 2048, false) &&
         validBoundedText(hit.citation.label, 1024, true) && validBoundedText(hit.provenance, 2048, true) &&
         std::isfinite(hit.retrievedAt.sinceReference) &&
         (!hit.validUntil || (std::isfinite(hit.validUntil->sinceReference) && *hit.validUntil > now));
}

std::vector<ContextHit> ContextEvidenceBroker::fuse(const std::map<std::string, std::vector<ContextHit>>& hitsBySource,
                                                    const std::map<std::string, ContextTrustZone>& trustZones,
                                                    std::int64_t topK, Date now) {
  // Also keeps a negative topK from becoming a huge count in the unsigned cast below.
  if (topK < 1) return {};

  std::vector<std::pair<int, std::string>> order;
  for (const auto& [sourceID, hits] : hitsBySource) order.emplace_back(trustPriority(trustZones, sourceID), sourceID);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return text::nfc(a.second) < text::nfc(b.second);
  });
  // The cut comes before any hit is checked, so a source whose hits all fail still uses up one of
  // the four places.
  if (order.size() > sourcesTaken) order.resize(sourcesTaken);

  std::set<std::pair<std::string, std::string>> seenRecords;
  // Keyed by the NFC form of the locator; `entries` keeps first-insertion order for the stable final sort.
  std::map<std::string, std::size_t> byLocator;
  std::vector<FusedCitation> entries;
  for (const auto& [priority, sourceID] : order) {
    std::vector<const ContextHit*> admitted;
    for (const ContextHit& hit : hitsBySource.at(sourceID)) {
      if (valid(hit, sourceID, now)) admitted.push_back(&hit);
    }
    std::stable_sort(admitted.begin(), admitted.end(), [](const ContextHit* a, const ContextHit* b) {
      if (a->relevance != b->relevance) return a->relevance > b->relevance;
      if (a->retrievedAt != b->retrievedAt) return a->retrievedAt > b->retrievedAt;
      return text::nfc(a->recordID) < text::nfc(b->recordID);
    });
    std::set<std::string> locators;
    std::size_t retained = 0;
    const std::string source = text::nfc(sourceID);
    for (const ContextHit* hit : admitted) {
      if (retained == hitsPerSource) break;
      // Skipped duplicates use up no rank, because `retained` grows only after both checks. The
      // hits are already sorted, so the best-ranked copy of a record or locator is the one kept.
      if (!seenRecords.emplace(source, text::nfc(hit->recordID)).second) continue;
      const std::string locator = text::nfc(hit->citation.locator);
      if (!locators.insert(locator).second) continue;
      ++retained;
      // Rank 1 scores 1/61, about 0.0164, and rank 4 scores 1/64. A locator ranked fourth by two
      // sources gets 2/64, about 0.0313, and so beats one ranked first by a single source.
      const double score = 1.0 / (rankConstant + static_cast<double>(retained));
      const Candidate candidate{hit, priority};
      // The stored index is right only because a new locator is pushed at once; an index also
      // survives the vector's growth.
      const auto [found, inserted] = byLocator.emplace(locator, entries.size());
      if (inserted) {
        entries.push_back(FusedCitation{candidate, score, {source}});
        continue;
      }
      FusedCitation& entry = entries[found->second];
      // Two map keys that differ in bytes but share an NFC form count as one source, so the second
      // adds no score. It can still replace the representative.
      if (entry.contributingSources.insert(source).second) entry.reciprocalRank += score;
      if (ranksBefore(candidate, entry.representative)) entry.representative = candidate;
    }
  }

  std::stable_sort(entries.begin(), entries.end(), [](const FusedCitation& a, const FusedCitation& b) {
    if (a.reciprocalRank != b.reciprocalRank) return a.reciprocalRank > b.reciprocalRank;
    return ranksBefore(a.representative, b.representative);
  });
  // Four sources with four hits each give at most 16 entries, so a larger topK returns no more
  // than that.
  const auto count = static_cast<std::size_t>(std::min(topK, largestResult));
  std::vector<ContextHit> result;
  for (std::size_t i = 0; i < entries.size() && i < count; ++i) result.push_back(*entries[i].representative.hit);
  return result;
}

}  // namespace roridud
