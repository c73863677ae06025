#include "speech/model/VoicePreferenceStore.hpp"

#include <limits>
#include <utility>

#include "base/CanonicalEquality.hpp"

#include "speech/model/VoiceProfileError.hpp"

namespace roridud {

VoicePreferenceStore::VoicePreferenceStore(std::string ownerID, std::shared_ptr<VoicePreferencePersisting> persistence,
                                           Date now)
    : ownerID_(std::move(ownerID)), persistence_(std::move(persistence)) {
  if (auto stored = persistence_->load(ownerID_)) {
    if (!sameText(stored->ownerID, ownerID_)) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
    preference_ = std::move(*stored);
    return;
  }
  preference_ = VoicePreference{1, ownerID_, VoiceProfileID::femaleOriginal, 1, now};
  if (!preference_.isValid()) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
}

VoicePreference VoicePreferenceStore::set(VoiceProfileID id, Date at) {
  std::lock_guard lock(mutex_);
  if (preference_.defaultProfileID == id) return preference_;
  if (preference_.revision == std::numeric_limits<std::uint64_t>::max()) {
    throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  }
  VoicePreference next{1, ownerID_, id, preference_.revision + 1, at};
  if (!next.isValid()) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  try {
    persistence_->save(next);
  } catch (...) {
    throw VoiceProfileFailure(VoiceProfileError::persistenceFailed);
  }
  preference_ = next;
  return next;
}

VoicePreference VoicePreferenceStore::preference() const {
  std::lock_guard lock(mutex_);
  return preference_;
}

}  // namespace roridud
