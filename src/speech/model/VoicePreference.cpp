#include "speech/model/VoicePreference.hpp"

#include <cmath>

#include "base/RawValueEnum.hpp"
#include "speech/model/VoiceProfileError.hpp"

namespace roridud {

bool VoicePreference::isValid() const {
  return !ownerID.empty() && ownerID.size() <= 256 && revision >= 1 && std::isfinite(updatedAt.sinceReference);
}

json::Value VoicePreference::toJson() const {
  json::Value object = json::Value::object();
  object["default_profile_id"] = rawValueJson(defaultProfileID);
  object["owner_id"] = ownerID;
  object["revision"] = revision;
  object["schema_version"] = schemaVersion;
  object["updated_at"] = updatedAt.unixSeconds() * 1000.0;
  return object;
}

VoicePreference VoicePreference::fromJson(const json::Value& value) {
  if (json::get<std::int64_t>(value, "schema_version") != 1) {
    throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  }
  VoicePreference preference;
  preference.ownerID = json::get<std::string>(value, "owner_id");
  preference.defaultProfileID = rawValueFromJson<VoiceProfileID>(json::member(value, "default_profile_id"));
  preference.revision = json::get<std::uint64_t>(value, "revision");
  preference.updatedAt = Date::fromUnixSeconds(json::get<double>(value, "updated_at") / 1000.0);
  if (!preference.isValid()) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  return preference;
}

}  // namespace roridud
