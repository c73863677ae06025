/*
 * Turns an owner's stored tombstone rows, or a given list of pairs, into a hash set of forgotten
 * (source, record) pairs. Loading pages through the store and maps the rows to keys before the set
 * is filled, so an error on the way leaves no object behind. After that, lookups and inserts share
 * the set under one mutex.
 */
#include "context/ContextTombstoneIndex.hpp"

#include <optional>

#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"

namespace roridud {
namespace {

// The key a stored tombstone stands for, compared exactly (letter case included); none for other kinds.
std::optional<std::pair<std::string, std::string>> keyOf(const TombstoneRecord& tombstone) {
  const std::string_view kind = tombstone.deletedRecordKind;
  if (kind == ContextTombstoneIndex::contextKind) {
    return std::pair{std::string(ContextTombstoneIndex::anySource), tombstone.deletedRecordID};
  }
  // The rest of the kind is the source id: "memory:notes" with record 42 gives ("notes", "42").
  if (kind.starts_with(ContextTombstoneIndex::memoryKindPrefix)) {
    return std::pair{std::string(kind.substr(ContextTombstoneIndex::memoryKindPrefix.size())),
                     tombstone.deletedRecordID};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> storedKeys(const OwnerID& ownerID, SecureLocalStore& store) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::int64_t offset = 0;; offset += ContextTombstoneIndex::loadPageSize) {
    const auto page = store.list<TombstoneRecord>(ownerID, ContextTombstoneIndex::loadPageSize, offset);
    for (const TombstoneRecord& tombstone : page) {
      if (auto key = keyOf(tombstone)) keys.push_back(std::move(*key));
    }
    // A short page is the last one: 1200 rows come as 500, 500 and 200, while 1000 rows need a
    // third, empty page to end the loop.
    if (page.size() != static_cast<std::size_t>(ContextTombstoneIndex::loadPageSize)) break;
  }
  return keys;
}

}  // namespace

ContextTombstoneIndex::ContextTombstoneIndex(const std::vector<std::pair<std::string, std::string>>& keys) {
  keys_.reserve(keys.size());
  // No lock is taken: other threads cannot reach the object until it is built.
  for (const auto& [sourceID, recordID] : keys) keys_.insert(Key{sourceID, recordID});
}

ContextTombstoneIndex::ContextTombstoneIndex(const OwnerID& ownerID, SecureLocalStore& store)
    : ContextTombstoneIndex(storedKeys(ownerID, store)) {}

bool ContextTombstoneIndex::contains(std::string_view sourceID, std::string_view recordID) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(KeyView{sourceID, recordID}) || keys_.contains(KeyView{anySource, recordID});
}

void ContextTombstoneIndex::insert(std::string sourceID, std::string recordID) {
  std::lock_guard lock(mutex_);
  keys_.insert(Key{std::move(sourceID), std::move(recordID)});
}

}  // namespace roridud
