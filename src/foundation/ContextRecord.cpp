#include "foundation/ContextRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value ContextRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"sourceID", sourceID},
                     {"provenance", provenance},
                     {"content", content},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (dataClass) object["dataClass"] = *dataClass;
  if (expiresAt) object["expiresAt"] = json::fromDate(*expiresAt);
  return object;
}

ContextRecord ContextRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return ContextRecord{
      .id = StableRuntimeID<ContextRecordIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .sourceID = json::get<std::string>(value, "sourceID"),
      .dataClass = json::getOptional<std::string>(value, "dataClass"),
      .provenance = json::get<std::string>(value, "provenance"),
      .content = json::get<std::string>(value, "content"),
      .expiresAt = json::getOptional<Date>(value, "expiresAt"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
