#pragma once

#include <cstdint>
#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Failures of the catalog trust anchors and of the catalog freshness store, compared by case.
enum class VoiceCatalogRuntimeTrustError {
  keychain,  // the secret store answered with a status it may not; the status travels with the failure
  invalidFreshnessState,
  freshnessStateTooLarge,
  freshnessConflict,
  malformedKeychainResult,
  missingTrustAnchors,
  invalidTrustAnchorSchema,
  duplicateTrustAnchor,
};

std::string_view describe(VoiceCatalogRuntimeTrustError error);

// The thrown form; `keychain` carries the store's status.
class VoiceCatalogRuntimeTrustFailure : public Error<VoiceCatalogRuntimeTrustError> {
 public:
  explicit VoiceCatalogRuntimeTrustFailure(VoiceCatalogRuntimeTrustError code) : Error(code) {}
  [[nodiscard]] static VoiceCatalogRuntimeTrustFailure keychain(std::int32_t status) {
    VoiceCatalogRuntimeTrustFailure failure(VoiceCatalogRuntimeTrustError::keychain);
    failure.status_ = status;
    return failure;
  }
  [[nodiscard]] std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_ = 0;
};

}  // namespace roridud
