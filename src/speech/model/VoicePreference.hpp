#pragma once

#include <cstdint>
#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// The owner's default voice, raised by one revision on every change.
struct VoicePreference {
  std::int64_t schemaVersion = 1;
  std::string ownerID;
  VoiceProfileID defaultProfileID = VoiceProfileID::femaleOriginal;
  std::uint64_t revision = 1;
  Date updatedAt;

  // True when the record keeps the rules of its JSON form: owner 1 to 256 bytes, revision at least 1, a finite
  // date. The schema is checked on decoding.
  [[nodiscard]] bool isValid() const;

  // The five keys "default_profile_id", "owner_id", "revision", "schema_version" and "updated_at" (milliseconds
  // since 1970, as the preference file writes dates).
  [[nodiscard]] json::Value toJson() const;
  // A schema other than 1 or a record that breaks the rules throws VoiceProfileFailure(invalidPreference); a
  // missing key, a wrong type or an unknown voice throws the JSON reader's error. Other keys are ignored.
  [[nodiscard]] static VoicePreference fromJson(const json::Value& value);

  // The owner ids compare as text (canonical equivalence), the other fields exactly.
  friend bool operator==(const VoicePreference& a, const VoicePreference& b) {
    return a.schemaVersion == b.schemaVersion && sameText(a.ownerID, b.ownerID) &&
           a.defaultProfileID == b.defaultProfileID && a.revision == b.revision && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
