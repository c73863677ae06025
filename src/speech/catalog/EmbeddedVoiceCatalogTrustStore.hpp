#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/catalog/VoiceCatalogTrustAnchor.hpp"

namespace roridud {

// The anchors the installation declares, by key identifier. An identifier declared twice is not trusted at all:
// ambiguity about which key signs a catalog is refused rather than resolved.
// Threading: immutable after construction; any thread.
class EmbeddedVoiceCatalogTrustStore final : public VoiceCatalogTrustAnchoring {
 public:
  explicit EmbeddedVoiceCatalogTrustStore(const std::vector<VoiceCatalogTrustAnchor>& anchors);
  [[nodiscard]] std::optional<VoiceCatalogTrustAnchor> anchor(std::string_view keyID) const override;

 private:
  std::map<std::string, VoiceCatalogTrustAnchor, std::less<>> anchorsByID_;
};

}  // namespace roridud
