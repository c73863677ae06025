#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "speech/catalog/VerifiedVoiceCatalog.hpp"
#include "speech/catalog/VoiceCatalogTrustAnchor.hpp"
#include "speech/catalog/VoiceCatalogTrustError.hpp"

namespace roridud {

// Turns the bytes of a signed catalog envelope into a VerifiedVoiceCatalog, or refuses them with one
// VoiceCatalogTrustError. Sizes are bounded before work, the signature is checked before any payload field is
// read, and nothing is read from clocks or storage: the context brings the times and the anti-rollback state.
// Threading: immutable; verify() from any thread at the same time.
class VoiceCatalogVerifier {
 public:
  static constexpr std::size_t maximumEnvelopeBytes = 65'536;
  static constexpr std::size_t maximumPayloadBytes = 49'152;
  static constexpr std::int64_t latestUnixMilliseconds = 253'402'300'799'999;  // the end of the year 9999 UTC

  VoiceCatalogVerifier(std::shared_ptr<const VoiceCatalogTrustAnchoring> trustStore,
                       VoiceCatalogKeyPurpose requiredPurpose)
      : trustStore_(std::move(trustStore)), requiredPurpose_(requiredPurpose) {}

  // Throws VoiceCatalogTrustFailure.
  [[nodiscard]] VerifiedVoiceCatalog verify(ByteView envelopeData, const VoiceCatalogVerificationContext& context) const;

  // The bytes the signature covers: the versioned label with its zero byte, then the key identifier and the
  // payload, each after its 8-byte big-endian length.
  [[nodiscard]] static Bytes signingMessage(std::string_view keyID, ByteView payload);
  // The bytes hashed into the authority digest (the 48-byte label, then key identifier, payload digest text and
  // signature, each after its 4-byte big-endian length), and their lowercase hexadecimal SHA-256.
  [[nodiscard]] static Bytes authorityInput(std::string_view keyID, std::string_view payloadSHA256, ByteView signature);
  [[nodiscard]] static std::string authorityDigest(std::string_view keyID, std::string_view payloadSHA256,
                                                   ByteView signature);
  // Canonical unpadded base64url within a decoded bound, or nothing.
  [[nodiscard]] static std::optional<Bytes> decodeBase64URL(std::string_view text, std::size_t maximumDecodedBytes);
  // "^[A-Za-z0-9][A-Za-z0-9._:-]{7,127}$", shared with the trust anchors.
  [[nodiscard]] static bool isKeyID(std::string_view text);

 private:
  std::shared_ptr<const VoiceCatalogTrustAnchoring> trustStore_;
  VoiceCatalogKeyPurpose requiredPurpose_;
};

}  // namespace roridud
