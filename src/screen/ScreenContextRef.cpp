#include "screen/ScreenContextRef.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value ScreenContextRef::toJson() const {
  return json::Value{{"ownerID", ownerID.toJson()},
                     {"sourceID", sourceID},
                     {"recordID", recordID.toJson()},
                     {"retrievalEpoch", retrievalEpoch},
                     {"capturedAt", json::fromDate(capturedAt)},
                     {"validUntil", json::fromDate(validUntil)},
                     {"textDigest", textDigest},
                     {"characterCount", characterCount},
                     {"bundleIdentifier", bundleIdentifier},
                     {"applicationName", applicationName},
                     {"windowTitle", windowTitle},
                     {"purpose", purpose}};
}

ScreenContextRef ScreenContextRef::fromJson(const json::Value& value) {
  json::asObject(value);
  return ScreenContextRef{.ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
                          .sourceID = json::get<std::string>(value, "sourceID"),
                          .recordID = StableRuntimeID<ContextRecordIDScope>::fromJson(json::member(value, "recordID")),
                          .retrievalEpoch = json::get<std::uint64_t>(value, "retrievalEpoch"),
                          .capturedAt = json::get<Date>(value, "capturedAt"),
                          .validUntil = json::get<Date>(value, "validUntil"),
                          .textDigest = json::get<std::string>(value, "textDigest"),
                          .characterCount = json::get<std::int64_t>(value, "characterCount"),
                          .bundleIdentifier = json::get<std::string>(value, "bundleIdentifier"),
                          .applicationName = json::get<std::string>(value, "applicationName"),
                          .windowTitle = json::get<std::string>(value, "windowTitle"),
                          .purpose = json::get<std::string>(value, "purpose")};
}

}  // namespace roridud
