/*
 * Writes a reference to a JSON object, reads it back under the same twelve keys, and hashes it
 * over the same twelve fields. A field added to the struct has to be added in all three places:
 * left out of the JSON it is lost on a round trip, left out of the hash it only makes collisions
 * likelier. The IDs and the dates go through conversions of their own, while the other values are
 * stored directly.
 */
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

std::size_t std::hash<roridud::ScreenContextRef>::operator()(const roridud::ScreenContextRef& reference) const {
  std::size_t seed = 0;
  // Each step folds the running seed, shifted both ways, into the next value, so the order of the
  // calls matters: swapping the texts of applicationName and windowTitle will in general give
  // another hash. The unsigned arithmetic wraps around on overflow, which is well defined.
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  const std::hash<std::string> text;
  mix(std::hash<roridud::OwnerID>{}(reference.ownerID));
  mix(text(reference.sourceID));
  mix(std::hash<roridud::StableRuntimeID<roridud::ContextRecordIDScope>>{}(reference.recordID));
  mix(std::hash<std::uint64_t>{}(reference.retrievalEpoch));
  // Dates are hashed through their seconds as a double; std::hash gives 0.0 and -0.0, which
  // compare equal, the same value.
  mix(std::hash<double>{}(reference.capturedAt.sinceReference));
  mix(std::hash<double>{}(reference.validUntil.sinceReference));
  mix(text(reference.textDigest));
  mix(std::hash<std::int64_t>{}(reference.characterCount));
  mix(text(reference.bundleIdentifier));
  mix(text(reference.applicationName));
  mix(text(reference.windowTitle));
  mix(text(reference.purpose));
  return seed;
}
