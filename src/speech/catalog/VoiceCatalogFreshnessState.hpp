#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

struct VoiceCatalogProfileFreshnessState {
  std::uint64_t highestRevision = 0;
  std::string rendererBindingSHA256;

  friend bool operator==(const VoiceCatalogProfileFreshnessState&,
                         const VoiceCatalogProfileFreshnessState&) = default;
};

// The anti-rollback memory of accepted signed catalogs. It only ever grows: revisions never go down, the last-seen
// time never goes back, entries are never removed.
struct VoiceCatalogFreshnessState {
  std::uint64_t highestCatalogRevision = 0;
  std::string payloadSHA256AtHighestRevision;
  std::int64_t lastSeenWallClockUnixMilliseconds = 0;
  std::map<VoiceProfileID, VoiceCatalogProfileFreshnessState> profiles;

  friend bool operator==(const VoiceCatalogFreshnessState&, const VoiceCatalogFreshnessState&) = default;
};

}  // namespace roridud
