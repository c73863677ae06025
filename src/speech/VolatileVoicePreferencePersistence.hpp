#pragma once

#include <optional>
#include <string_view>

#include "speech/model/VoicePreferencePersisting.hpp"

namespace roridud {

// Keeps nothing: the owner's choices live only in the preference store's memory for this process. Used when
// durable storage is not available, and by the isolated voice runtime. Stateless.
class VolatileVoicePreferencePersistence final : public VoicePreferencePersisting {
 public:
  [[nodiscard]] std::optional<VoicePreference> load(std::string_view) override { return std::nullopt; }
  void save(const VoicePreference&) override {}
};

}  // namespace roridud
