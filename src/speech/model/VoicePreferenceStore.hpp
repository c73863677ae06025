#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/Date.hpp"
#include "speech/model/VoicePreference.hpp"
#include "speech/model/VoicePreferencePersisting.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// The owner's default voice and where it is kept. The default exists in memory from the moment the store opens
// and is written only with the first real change, so a store that is never changed never touches the disk.
// Threading: usable from any thread; `mutex_` guards the preference and is held across a whole change,
// including the save, so two changes are written one after the other.
class VoicePreferenceStore {
 public:
  // Throws the persistence's own error when loading fails, and VoiceProfileFailure(invalidPreference) when the
  // stored record names another owner or the owner or date break the preference's rules.
  VoicePreferenceStore(std::string ownerID, std::shared_ptr<VoicePreferencePersisting> persistence, Date now);

  // The preference in force after the change. Throws VoiceProfileFailure: invalidPreference (nothing changes;
  // also when the revision is exhausted: it never wraps) or persistenceFailed (the save failed, nothing changes).
  VoicePreference set(VoiceProfileID id, Date at);

  // A copy taken under the lock.
  [[nodiscard]] VoicePreference preference() const;
  [[nodiscard]] const std::string& ownerID() const { return ownerID_; }

 private:
  const std::string ownerID_;
  const std::shared_ptr<VoicePreferencePersisting> persistence_;
  mutable std::mutex mutex_;
  VoicePreference preference_;
};

}  // namespace roridud
