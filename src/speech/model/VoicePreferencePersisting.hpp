#pragma once

#include <optional>
#include <string_view>

#include "speech/model/VoicePreference.hpp"

namespace roridud {

// Where the preference store keeps the owner's default voice: an owner-only file, or nothing at all.
class VoicePreferencePersisting {
 public:
  virtual ~VoicePreferencePersisting() = default;

  // The owner's stored preference, or nothing when none is stored; may throw any error.
  [[nodiscard]] virtual std::optional<VoicePreference> load(std::string_view ownerID) = 0;
  // May throw any error.
  virtual void save(const VoicePreference& preference) = 0;
};

}  // namespace roridud
