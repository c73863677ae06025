#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// The durable mark that a record was deleted.
struct TombstoneRecord {
  static constexpr std::string_view storeTable = "Tombstone";

  StableRuntimeID<TombstoneIDScope> id;
  OwnerID ownerID;
  std::string deletedRecordKind;
  // The raw identifier of the deleted record.
  std::string deletedRecordID;
  // The ordering value of the deletion.
  std::uint64_t logicalClock = 0;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static TombstoneRecord fromJson(const json::Value& value);

  friend bool operator==(const TombstoneRecord& a, const TombstoneRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && sameText(a.deletedRecordKind, b.deletedRecordKind) &&
           sameText(a.deletedRecordID, b.deletedRecordID) && a.logicalClock == b.logicalClock &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
