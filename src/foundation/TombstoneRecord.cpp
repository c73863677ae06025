#include "foundation/TombstoneRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value TombstoneRecord::toJson() const {
  return json::Value{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"deletedRecordKind", deletedRecordKind},
                     {"deletedRecordID", deletedRecordID},
                     {"logicalClock", logicalClock},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

TombstoneRecord TombstoneRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return TombstoneRecord{
      .id = StableRuntimeID<TombstoneIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .deletedRecordKind = json::get<std::string>(value, "deletedRecordKind"),
      .deletedRecordID = json::get<std::string>(value, "deletedRecordID"),
      .logicalClock = json::get<std::uint64_t>(value, "logicalClock"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
