#include "foundation/CorrectionRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value CorrectionRecord::toJson() const {
  return json::Value{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"envelopeSchemaVersion", envelopeSchemaVersion},
                     {"snapshotPayload", json::fromData(snapshotPayload)},
                     {"snapshotDigest", snapshotDigest},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

CorrectionRecord CorrectionRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return CorrectionRecord{
      .id = StableRuntimeID<CorrectionRecordIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .envelopeSchemaVersion = json::get<std::int64_t>(value, "envelopeSchemaVersion"),
      .snapshotPayload = json::get<Bytes>(value, "snapshotPayload"),
      .snapshotDigest = json::get<std::string>(value, "snapshotDigest"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
