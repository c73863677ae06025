#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/Bytes.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

enum class VoiceCatalogKeyPurpose { productionVoiceCatalog, voiceCandidateQA, qaManifest, timeAttestation };

template <>
struct RawValues<VoiceCatalogKeyPurpose> {
  static constexpr std::string_view typeName = "VoiceCatalogKeyPurpose";
  static constexpr std::pair<VoiceCatalogKeyPurpose, std::string_view> entries[] = {
      {VoiceCatalogKeyPurpose::productionVoiceCatalog, "productionVoiceCatalog"},
      {VoiceCatalogKeyPurpose::voiceCandidateQA, "voiceCandidateQA"},
      {VoiceCatalogKeyPurpose::qaManifest, "qaManifest"},
      {VoiceCatalogKeyPurpose::timeAttestation, "timeAttestation"},
  };
};

// One signing key the application trusts. A revoked anchor stays known, so that its envelopes fail as revoked.
struct VoiceCatalogTrustAnchor {
  std::string keyID;
  Bytes rawPublicKey;  // raw Ed25519 (RFC 8032), 32 bytes
  std::set<VoiceCatalogKeyPurpose> purposes;
  bool revoked = false;

  friend bool operator==(const VoiceCatalogTrustAnchor&, const VoiceCatalogTrustAnchor&) = default;
};

// A trust store. Threading: implementations are immutable and answer from any thread.
class VoiceCatalogTrustAnchoring {
 public:
  virtual ~VoiceCatalogTrustAnchoring() = default;
  [[nodiscard]] virtual std::optional<VoiceCatalogTrustAnchor> anchor(std::string_view keyID) const = 0;
};

}  // namespace roridud
