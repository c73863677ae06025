#include "foundation/SyncStateSnapshotRecord.hpp"

namespace roridud {

json::Value SyncStateSnapshotRecord::toJson() const {
  json::Value entryArray = json::Value::array();
  for (const auto& entry : entries) entryArray.push_back(entry);
  json::Value seen = json::Value::array();
  for (const auto& envelopeID : seenEnvelopeIDs) seen.push_back(envelopeID);
  json::Value out{{"storageID", storageID},
                     {"ownerID", ownerID.toJson()},
                     {"deviceID", deviceID},
                     {"entries", std::move(entryArray)},
                     {"seenEnvelopeIDs", std::move(seen)},
                     {"logicalClock", logicalClock},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (!refusedEnvelopeIDs.empty()) {
    json::Value refused = json::Value::array();
    for (const auto& envelopeID : refusedEnvelopeIDs) refused.push_back(envelopeID);
    out["refusedEnvelopeIDs"] = std::move(refused);
  }
  return out;
}

SyncStateSnapshotRecord SyncStateSnapshotRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  std::vector<json::Value> entries;
  for (const auto& entry : json::getArray(value, "entries")) entries.push_back(json::asObject(entry));
  std::set<std::string> seen;
  for (const auto& envelopeID : json::getArray(value, "seenEnvelopeIDs")) seen.insert(json::as<std::string>(envelopeID));
  std::vector<std::string> refused;
  if (const json::Value* list = json::optionalMember(value, "refusedEnvelopeIDs")) {
    for (const auto& envelopeID : json::asArray(*list)) refused.push_back(json::as<std::string>(envelopeID));
  }
  return SyncStateSnapshotRecord{
      .storageID = json::get<std::string>(value, "storageID"),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .deviceID = json::get<std::string>(value, "deviceID"),
      .entries = std::move(entries),
      .seenEnvelopeIDs = std::move(seen),
      .logicalClock = json::get<std::uint64_t>(value, "logicalClock"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
      .refusedEnvelopeIDs = std::move(refused),
  };
}

}  // namespace roridud
