#pragma once

#include <cstdint>

#include "base/Date.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/VoicePreference.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "speech/model/VoiceSelectionRequest.hpp"

namespace roridud {

// Turns a request, the owner's preference and the catalog into the one exact certified voice of a speech
// attempt. It never substitutes another voice: a chosen voice that may not be spoken is an error, and the
// caller keeps the answer as text. A value built fresh for each resolution; the only shared state it touches
// is a certification lifetime, which has its own lock.
struct VoiceSelectionResolver {
  VoiceProfileCatalog catalog;
  VoicePreference ownerPreference;

  // Throws VoiceProfileFailure: invalidProfile for a language that is not concrete or a date outside
  // 1970 .. 2^63 ms; unavailable(voice) when the chosen voice is not certified, its lifetime refuses the two
  // readings (which revokes it), it does not speak the language, or a binding field is missing.
  [[nodiscard]] ResolvedVoiceSnapshot resolve(const VoiceSelectionRequest& request, Date at,
                                              std::uint64_t continuousNanoseconds) const;

  // Seconds since 1970 times 1000, truncated; nothing when negative, not finite or not below 2^63.
  [[nodiscard]] static std::optional<std::int64_t> wallClockMilliseconds(Date date);
};

}  // namespace roridud
