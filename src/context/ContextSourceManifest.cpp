/*
 * Converts source manifests and their health to JSON and back. Each toJson has a fromJson that
 * reads the same keys, so a key must be changed on both sides at once. Enumerations travel as
 * their raw strings, which keeps stored data independent of the enumerators' numbers.
 */
#include "context/ContextSourceManifest.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {
namespace {

// The set iterates in declaration order, so equal sets give equal arrays whatever the order of
// insertion.
template <RawValueEnum E>
json::Value enumSet(const std::set<E>& values) {
  json::Value array = json::Value::array();
  for (E value : values) array.push_back(rawValueJson(value));
  return array;
}

// The order of the stored array does not matter and repeated entries collapse into one. An empty
// array gives an empty set.
template <RawValueEnum E>
std::set<E> enumSetFromJson(const json::Value& object, std::string_view key) {
  std::set<E> values;
  for (const json::Value& item : json::getArray(object, key)) values.insert(rawValueFromJson<E>(item));
  return values;
}

}  // namespace

json::Value ContextSourceHealth::toJson() const {
  return json::Value{{"state", rawValueJson(state)}, {"checkedAt", json::fromDate(checkedAt)}, {"detail", detail}};
}

ContextSourceHealth ContextSourceHealth::fromJson(const json::Value& value) {
  // Called for its check alone: a value that is no object is refused before a member is looked up.
  json::asObject(value);
  return ContextSourceHealth{rawValueFromJson<ContextSourceHealthState>(json::member(value, "state")),
                             json::get<Date>(value, "checkedAt"), json::get<std::string>(value, "detail")};
}

json::Value PersonalContextSourceManifest::toJson() const {
  json::Value classes = json::Value::array();
  // The set holds the names sorted, so the array comes out in the same order each time.
  for (const std::string& dataClass : dataClasses) classes.push_back(dataClass);
  json::Value object{{"sourceID", sourceID},
                     {"displayName", displayName},
                     {"transport", rawValueJson(transport)},
                     {"readCapabilities", enumSet(readCapabilities)},
                     {"writeCapabilities", enumSet(writeCapabilities)},
                     {"trustZone", rawValueJson(trustZone)},
                     {"dataClasses", std::move(classes)},
                     {"supportsDelete", supportsDelete},
                     {"supportsCitations", supportsCitations},
                     {"timeoutMilliseconds", timeoutMilliseconds},
                     {"retentionPolicy", retentionPolicy},
                     {"health", health.toJson()}};
  // Written only when present, so the output has no null for it; fromJson reads the missing key
  // back as an empty optional.
  if (authReference) object["authReference"] = *authReference;
  return object;
}

PersonalContextSourceManifest PersonalContextSourceManifest::fromJson(const json::Value& value) {
  json::asObject(value);
  // Filled as a local value, so a failure at a later key throws without handing the caller a
  // half-read manifest.
  PersonalContextSourceManifest manifest;
  manifest.sourceID = json::get<std::string>(value, "sourceID");
  manifest.displayName = json::get<std::string>(value, "displayName");
  manifest.transport = rawValueFromJson<PersonalContextTransport>(json::member(value, "transport"));
  manifest.authReference = json::getOptional<std::string>(value, "authReference");
  manifest.readCapabilities = enumSetFromJson<ContextReadCapability>(value, "readCapabilities");
  manifest.writeCapabilities = enumSetFromJson<ContextWriteCapability>(value, "writeCapabilities");
  manifest.trustZone = rawValueFromJson<ContextTrustZone>(json::member(value, "trustZone"));
  // Read by hand because these are free strings without a raw-value table; unlike the
  // capabilities, an unfamiliar name is accepted.
  for (const json::Value& item : json::getArray(value, "dataClasses")) {
    manifest.dataClasses.insert(json::as<std::string>(item));
  }
  manifest.supportsDelete = json::get<bool>(value, "supportsDelete");
  manifest.supportsCitations = json::get<bool>(value, "supportsCitations");
  manifest.timeoutMilliseconds = json::get<std::int64_t>(value, "timeoutMilliseconds");
  manifest.retentionPolicy = json::get<std::string>(value, "retentionPolicy");
  // The nested object goes through its own reader, so a faulty health entry fails the whole
  // manifest.
  manifest.health = ContextSourceHealth::fromJson(json::getObject(value, "health"));
  return manifest;
}

}  // namespace roridud
