/*
 * Keeps a short, ordered list of delivery records and answers lookups with copies, so a result
 * stays valid after the lock is released and later appends change the list. Lookups by recency
 * read the last entry, which makes insertion order matter. Cue matching is separate: it compares
 * normalised text and needs no lock.
 */
#include "durability/RecentDeliveryLog.hpp"

#include <algorithm>
#include <utility>

#include "base/Text.hpp"

namespace roridud {

void RecentDeliveryLog::append(DeliveredTurnRecord record) {
  std::lock_guard guard(lock_);
  // A turn delivered again moves to the newest place instead of keeping its old one.
  std::erase_if(entries_, [&](const DeliveredTurnRecord& entry) { return entry.turnID == record.turnID; });
  entries_.push_back(std::move(record));
  if (entries_.size() > maximumEntries) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(maximumEntries));
  }
}

void RecentDeliveryLog::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

std::vector<DeliveredTurnRecord> RecentDeliveryLog::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

std::optional<DeliveredTurnRecord> RecentDeliveryLog::immediatePreviousDelivery(Date now) const {
  std::lock_guard guard(lock_);
  // An age of exactly 600 seconds still passes.
  if (entries_.empty() || now.secondsSince(entries_.back().deliveredAt) > referenceWindowSeconds) return std::nullopt;
  return entries_.back();
}

std::optional<DeliveredTurnRecord> RecentDeliveryLog::latestFidelityAnchored(Date now) const {
  std::lock_guard guard(lock_);
  if (entries_.empty()) return std::nullopt;
  const auto& newest = entries_.back();
  if (newest.mutationSource != VoiceTurnWriteMutationSource::fidelityArtifact || !newest.receipt || !newest.target ||
      now.secondsSince(newest.deliveredAt) > referenceWindowSeconds) {
    return std::nullopt;
  }
  return newest;
}

std::optional<DeliveredTurnRecord> RecentDeliveryLog::fidelityEntryForAutomaticReadback(
    std::string_view resultID) const {
  std::lock_guard guard(lock_);
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->resultID != resultID) continue;
    // The search stops at the newest entry of this result, even if an older one was verbatim.
    if (entry->mutationSource != VoiceTurnWriteMutationSource::fidelityArtifact) return std::nullopt;
    return *entry;
  }
  return std::nullopt;
}

std::string RecentDeliveryLog::matchKey(std::string_view text) {
  const std::string folded = text::lowercased(text::nfkc(text));
  std::string key;
  // Text that is not valid UTF-8 gives an empty key. Spaces and punctuation drop out, so "Foo-Bar
  // 2" becomes "foobar2".
  for (char32_t scalar : text::decodeUtf8(folded).value_or(std::u32string{})) {
    if (text::isAlphanumeric(scalar)) text::appendUtf8(key, scalar);
  }
  return key;
}

bool RecentDeliveryLog::matches(std::string_view cue, const DeliveredTurnRecord& record) {
  const std::string cueKey = matchKey(cue);
  // An empty key would be found in every text, so a cue of punctuation alone must be refused here.
  if (cueKey.empty()) return false;
  return matchKey(record.finalText).find(cueKey) != std::string::npos;
}

}  // namespace roridud
