/*
 * Holds the plain value types that go into and come out of catalog verification. The context
 * brings clock readings, limits and remembered revisions; the result carries the accepted catalog,
 * its profiles and a freshness state meant for the context of a later call. Comparison is member
 * by member and includes the verification times, so one file verified at two different moments
 * gives unequal results.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/catalog/VoiceCatalogFreshnessState.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

struct VoiceCatalogEvidenceBinding {
  std::string gateSet;
  std::string evidenceBundleSHA256;
  std::string evidenceSummarySHA256;
  std::int64_t capturedAtUnixMilliseconds = 0;
  std::int64_t validUntilUnixMilliseconds = 0;

  friend bool operator==(const VoiceCatalogEvidenceBinding&, const VoiceCatalogEvidenceBinding&) = default;
};

struct VerifiedVoiceCatalogProfile {
  VoiceProfileID profileID = VoiceProfileID::malePrimary;
  std::string displayName;
  std::string provider;
  std::string providerModel;
  std::string providerReferenceID;
  std::string providerReferenceSHA256;
  std::int64_t sampleRate = 0;
  std::uint64_t profileRevision = 0;
  std::vector<std::string> supportedLanguages;  // as written in the payload
  // Digest over provider, model, reference digest, sample rate, revision and languages; the
  // display name is not part of it.
  std::string rendererBindingSHA256;
  VoiceCatalogEvidenceBinding certification;

  friend bool operator==(const VerifiedVoiceCatalogProfile&, const VerifiedVoiceCatalogProfile&) = default;
};

// What verification hands over: nothing of it exists unless every rule held.
struct VerifiedVoiceCatalog {
  std::string keyID;
  std::string catalogID;
  std::uint64_t catalogRevision = 0;
  std::string payloadSHA256;
  std::string authoritySHA256;
  std::int64_t issuedAtUnixMilliseconds = 0;
  std::int64_t notBeforeUnixMilliseconds = 0;
  std::int64_t expiresAtUnixMilliseconds = 0;
  std::int64_t verifiedAtWallClockUnixMilliseconds = 0;
  std::uint64_t verifiedAtContinuousNanoseconds = 0;
  std::int64_t allowedClockSkewMilliseconds = 0;
  // Empty when the signed catalog lists no profile, which verification accepts.
  std::map<VoiceProfileID, VerifiedVoiceCatalogProfile> profiles;
  VoiceCatalogFreshnessState nextFreshnessState;

  friend bool operator==(const VerifiedVoiceCatalog&, const VerifiedVoiceCatalog&) = default;
};

// Everything the verifier would otherwise read from clocks and storage.
struct VoiceCatalogVerificationContext {
  std::int64_t nowUnixMilliseconds = 0;
  std::uint64_t continuousNowNanoseconds = 0;
  std::int64_t maximumCatalogLifetimeMilliseconds = 0;
  std::int64_t allowedClockSkewMilliseconds = 0;
  // Leaving this empty skips the rollback and clock-rollback checks; a present state must hold a
  // last-seen time of at least 1.
  std::optional<VoiceCatalogFreshnessState> freshnessState;
};

}  // namespace roridud
