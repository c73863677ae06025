#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Why a signed voice catalog was refused. The cases are told apart by code only: the file loader turns every one
// into its single invalid-catalog error, so that nobody learns which rule a forged file broke.
enum class VoiceCatalogTrustError {
  envelopeTooLarge,
  invalidEnvelope,
  unsupportedAlgorithm,
  invalidBase64,
  payloadTooLarge,
  payloadHashMismatch,
  unknownKey,
  wrongKeyPurpose,
  revokedKey,
  invalidTrustAnchor,
  invalidSignature,
  invalidPayload,
  invalidProfile,
  invalidEvidence,
  invalidFreshness,
  notYetValid,
  expired,
  excessiveLifetime,
  rollback,
  clockRollback,
};

// The same neutral sentence for every case.
std::string_view describe(VoiceCatalogTrustError error);

using VoiceCatalogTrustFailure = Error<VoiceCatalogTrustError>;

}  // namespace roridud
