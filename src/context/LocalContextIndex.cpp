/*
 * Keeps one source's decrypted records sorted and brings them up to date without reading the
 * unchanged ones again. Stored text first passes a cheap source check, then a decoded row becomes
 * an entry or is dropped, and the constructor sorts what is left. Later changes arrive as row ids
 * plus freshly read entries: the old entries of those rows are removed before the new ones go in.
 * Comparing two lists of row seals is one way to get those ids.
 */
#include "context/LocalContextIndex.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "context/ContextMutation.hpp"
#include "context/LocalEncryptedContextSource.hpp"

namespace roridud {
namespace {

// Most notes are ASCII: they are lower-cased without a trip through ICU.
LocalContextIndex::WipedString lowercasedContent(std::string_view text) {
  if (!text::isAscii(text)) {
    std::string lowered = text::lowercased(text);
    LocalContextIndex::WipedString kept(lowered);
    // A plain std::string does not clear its memory when freed, so it is overwritten here; only
    // the copy in wiping memory stays.
    wipeMemory(lowered.data(), lowered.size());
    return kept;
  }
  LocalContextIndex::WipedString lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

LocalContextIndex::WipedString wiped(std::string_view text) { return LocalContextIndex::WipedString(text); }

// Store order: creation time, then the identifier's bytes, as SQLite compares text.
bool precedes(const LocalContextIndex::Entry& a, const LocalContextIndex::Entry& b) {
  return std::tie(a.createdAtMs, a.recordID) < std::tie(b.createdAtMs, b.recordID);
}

// The record's text leaves the decoded record wiped, as the store's own page buffer does.
void wipeString(std::string& text) {
  wipeMemory(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<LocalContextIndex::Entry> LocalContextIndex::entryFor(const PersonalContextSourceManifest& manifest,
                                                                    SecureStoreRowRecord<ContextRecord>&& row) {
  ContextRecord& record = row.record;
  // The destructor runs on every way out, early returns and exceptions included. The entry
  // therefore takes copies of the texts, and the caller's row is left with empty content and
  // provenance.
  struct WipeRecord {
    ContextRecord& record;
    ~WipeRecord() {
      wipeString(record.content);
      wipeString(record.provenance);
    }
  } wipeRecord{record};
  if (record.sourceID != manifest.sourceID || record.content.empty()) return std::nullopt;
  std::string dataClass;
  // A record's own class wins. Without one, a source with a single class lends it, and the local
  // personal source falls back to "fact"; elsewhere the class is ambiguous and the record is
  // dropped.
  if (record.dataClass) {
    dataClass = *record.dataClass;
  } else if (manifest.dataClasses.size() == 1) {
    dataClass = *manifest.dataClasses.begin();
  } else if (manifest.sourceID == LocalEncryptedContextSource::kLocalPersonalSourceID) {
    dataClass = "fact";
  } else {
    return std::nullopt;
  }
  if (!manifest.dataClasses.contains(dataClass)) return std::nullopt;
  std::string provenance = ContextProposalMetadata::originalProvenanceFrom(record.provenance);
  Entry entry{
      .rowID = row.rowID,
      .createdAtMs = row.createdAtMs,
      .recordID = wiped(record.id.rawValue()),
      .dataClass = std::move(dataClass),
      .content = wiped(record.content),
      .loweredContent = lowercasedContent(record.content),
      .provenance = wiped(provenance),
      .expiresAt = record.expiresAt,
  };
  wipeString(provenance);
  return entry;
}

bool LocalContextIndex::mayHoldEntry(const PersonalContextSourceManifest& manifest, std::string_view plaintext) {
  std::optional<std::string_view> source = ContextRecord::sourceIDOfCanonicalText(plaintext);
  if (!source) source = json::plainStringMember(plaintext, "sourceID");
  // When neither reader finds a source id the answer is true, and entryFor decides after decoding.
  return !source || *source == manifest.sourceID;
}

LocalContextIndex::LocalContextIndex(SecureLocalStore::Transaction::ChangeMark mark, Entries entries,
                                     RowSeals seals)
    : mark_(mark), entries_(std::move(entries)), seals_(std::move(seals)) {
  // Read in rowid order, which is nearly always creation order already.
  if (!std::ranges::is_sorted(entries_, precedes)) std::ranges::sort(entries_, precedes);
}

LocalContextIndex::Resealed LocalContextIndex::rowsResealedIn(const RowSeals& now) const {
  // Both lists are sorted by row id and walked side by side. With rows 1, 2, 4 kept and 1, 2, 5
  // now, where row 2 has a new seal, changed becomes 2, 4, 5 and present 2, 5: row 4 is gone and
  // has nothing to read.
  Resealed resealed;
  auto kept = seals_.begin();
  auto current = now.begin();
  while (kept != seals_.end() || current != now.end()) {
    if (current == now.end() || (kept != seals_.end() && kept->rowID < current->rowID)) {
      resealed.changed.push_back((kept++)->rowID);
    } else if (kept == seals_.end() || current->rowID < kept->rowID) {
      resealed.changed.push_back(current->rowID);
      resealed.present.push_back((current++)->rowID);
    } else {
      if (!(*kept == *current)) {
        resealed.changed.push_back(current->rowID);
        resealed.present.push_back(current->rowID);
      }
      ++kept;
      ++current;
    }
  }
  return resealed;
}

void LocalContextIndex::reseal(SecureLocalStore::Transaction::ChangeMark mark,
                               const std::vector<std::int64_t>& changedRowIDs, Entries fresh, RowSeals now) {
  // apply leaves the seals alone, so they are replaced here; otherwise the next comparison would
  // report the same rows again.
  apply(mark, changedRowIDs, std::move(fresh));
  seals_ = std::move(now);
}

void LocalContextIndex::apply(SecureLocalStore::Transaction::ChangeMark mark,
                              const std::vector<std::int64_t>& changedRowIDs, Entries fresh) {
  // The binary search needs sorted ids. Removing first keeps a rewritten row from appearing twice;
  // a deleted row is among the ids with nothing in fresh.
  std::erase_if(entries_, [&](const Entry& entry) { return std::ranges::binary_search(changedRowIDs, entry.rowID); });
  // New records are nearly always the newest, so each goes in at its place; a large batch is sorted in once.
  constexpr std::size_t kPlacedOneByOne = 64;
  if (fresh.size() > kPlacedOneByOne) {
    for (Entry& entry : fresh) entries_.push_back(std::move(entry));
    std::ranges::sort(entries_, precedes);
  } else {
    for (Entry& entry : fresh) {
      const auto place = std::upper_bound(entries_.begin(), entries_.end(), entry, precedes);
      entries_.insert(place, std::move(entry));
    }
  }
  mark_ = mark;
}

}  // namespace roridud
