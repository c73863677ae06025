#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// The merged folder-sync state of one device for one owner, as the store keeps it. The merged entries are
// carried as their JSON objects, unchanged, for folder sync to read with its own types; the store itself
// only needs the identity, owner and times.
struct SyncStateSnapshotRecord {
  static constexpr std::string_view storeTable = "SyncState";

  // "sync-state-" followed by a lowercase UUID.
  std::string storageID;
  OwnerID ownerID;
  std::string deviceID;
  // One object per record key, in record-key order; at most 10,000.
  std::vector<json::Value> entries;
  // Every envelope sealed here or opened from another device; written as an array in no particular order.
  std::set<std::string> seenEnvelopeIDs;
  std::uint64_t logicalClock = 0;
  Date createdAt;
  Date updatedAt;
  // Envelopes that could not be opened, oldest first, so that a later pull skips them while their files are
  // unchanged (opaque texts of folder sync: an identifier, "@" and the file's revision); bounded by folder sync.
  // Written only when there is one, so that a state without any reads and writes as before.
  std::vector<std::string> refusedEnvelopeIDs;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SyncStateSnapshotRecord fromJson(const json::Value& value);

  friend bool operator==(const SyncStateSnapshotRecord& a, const SyncStateSnapshotRecord& b) {
    return sameText(a.storageID, b.storageID) && a.ownerID == b.ownerID && sameText(a.deviceID, b.deviceID) &&
           a.entries == b.entries && a.seenEnvelopeIDs == b.seenEnvelopeIDs && a.logicalClock == b.logicalClock &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
           a.refusedEnvelopeIDs == b.refusedEnvelopeIDs;
  }
};

}  // namespace roridud
