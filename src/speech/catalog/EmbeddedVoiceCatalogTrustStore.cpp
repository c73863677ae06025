/*
 * Indexes the declared trust anchors by key identifier and drops every identifier declared more
 * than once.
 */
#include "speech/catalog/EmbeddedVoiceCatalogTrustStore.hpp"

#include <set>

namespace roridud {

EmbeddedVoiceCatalogTrustStore::EmbeddedVoiceCatalogTrustStore(const std::vector<VoiceCatalogTrustAnchor>& anchors) {
  std::set<std::string> duplicated;
  for (const auto& anchor : anchors) {
    if (!anchorsByID_.emplace(anchor.keyID, anchor).second) duplicated.insert(anchor.keyID);
  }
  // Erased only after the loop: erasing at the second declaration would let a third be inserted as
  // if it were unique.
  for (const auto& keyID : duplicated) anchorsByID_.erase(keyID);
}

std::optional<VoiceCatalogTrustAnchor> EmbeddedVoiceCatalogTrustStore::anchor(std::string_view keyID) const {
  auto found = anchorsByID_.find(keyID);
  if (found == anchorsByID_.end()) return std::nullopt;
  return found->second;
}

}  // namespace roridud
