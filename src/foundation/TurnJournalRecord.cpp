#include "foundation/TurnJournalRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value TurnJournalRecord::toJson() const {
  return json::Value{{"id", id},
                     {"ownerID", ownerID.toJson()},
                     {"payload", json::fromData(payload)},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

TurnJournalRecord TurnJournalRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return TurnJournalRecord{
      .id = json::get<std::string>(value, "id"),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .payload = json::get<Bytes>(value, "payload"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
