/*
 * Plain values compared field by field carry the agreement between the recording runtime and its
 * persistence binding. The binding's availability holds either a contract, which counts only when
 * it equals the canonical one in every field, or a reason code. For each segment a request then
 * goes out, and the proof that comes back repeats the request's identity next to the evidence of
 * the write. Defaults lean towards "not proven", so a field left unset can't pass for a guarantee.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Uuid.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"

// What proven durability of a recording segment means: the contract a persistence binding declares, the request
// the runtime sends for one segment and the proof it accepts back.
namespace roridud {

// The enumerations have one value each, so a default contract already agrees with the canonical
// one on them; the version and the two flags are what `canonical()` has to fill in.
struct BoundedRecordingPersistenceContract {
  enum class Cipher { aes256GCM };
  enum class DurableCommit { fileAndParentDirectoryFsync };
  enum class Readback { authenticatedCiphertext };
  enum class RestartPolicy { neverResumeCapture };

  std::string version;
  Cipher cipher = Cipher::aes256GCM;
  DurableCommit durableCommit = DurableCommit::fileAndParentDirectoryFsync;
  Readback readback = Readback::authenticatedCiphertext;
  RestartPolicy restartPolicy = RestartPolicy::neverResumeCapture;
  bool ciphertextOnlyAtRest = false;
  bool exactSegmentIdempotency = false;
  // Takes in every field, so the right version text with one flag still false is a different
  // contract.
  friend bool operator==(const BoundedRecordingPersistenceContract&,
                         const BoundedRecordingPersistenceContract&) = default;

  static constexpr std::string_view canonicalVersion = "bounded-recording-aesgcm-v1";
  [[nodiscard]] static BoundedRecordingPersistenceContract canonical();
};

// The raw values of the contract's enumerations, and their parsing (absent for any other text).
[[nodiscard]] std::string_view rawValue(BoundedRecordingPersistenceContract::Cipher value);
[[nodiscard]] std::string_view rawValue(BoundedRecordingPersistenceContract::DurableCommit value);
[[nodiscard]] std::string_view rawValue(BoundedRecordingPersistenceContract::Readback value);
[[nodiscard]] std::string_view rawValue(BoundedRecordingPersistenceContract::RestartPolicy value);
[[nodiscard]] std::optional<BoundedRecordingPersistenceContract::Cipher> parseCipher(std::string_view raw);
[[nodiscard]] std::optional<BoundedRecordingPersistenceContract::DurableCommit> parseDurableCommit(std::string_view raw);
[[nodiscard]] std::optional<BoundedRecordingPersistenceContract::Readback> parseReadback(std::string_view raw);
[[nodiscard]] std::optional<BoundedRecordingPersistenceContract::RestartPolicy> parseRestartPolicy(std::string_view raw);

// Whether an encrypted segment store stands behind the persistence binding.
struct BoundedRecordingRuntimeAvailability {
  struct Available {
    BoundedRecordingPersistenceContract contract;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Unavailable {
    std::string reasonCode;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // Default construction picks `Available` with a default contract. Its flags are false, so
  // `isCanonical()` is false and the reason code is "recording_persistence_contract_mismatch".
  std::variant<Available, Unavailable> value;

  static BoundedRecordingRuntimeAvailability available(BoundedRecordingPersistenceContract contract) {
    return {Available{std::move(contract)}};
  }
  static BoundedRecordingRuntimeAvailability unavailable(std::string reasonCode) {
    return {Unavailable{std::move(reasonCode)}};
  }
  // Available under exactly the canonical contract.
  [[nodiscard]] bool isCanonical() const;
  // The code a refused recording start reports.
  [[nodiscard]] std::string unavailableReasonCode() const;
  friend bool operator==(const BoundedRecordingRuntimeAvailability&,
                         const BoundedRecordingRuntimeAvailability&) = default;
};

struct BoundedRecordingSegmentPersistenceRequest {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::RecordingSegment segment;
  friend bool operator==(const BoundedRecordingSegmentPersistenceRequest&,
                         const BoundedRecordingSegmentPersistenceRequest&) = default;
};

// The first three fields mirror the request, so a proof can be matched to the application,
// generation and segment it answers for.
struct BoundedRecordingSegmentDurabilityProof {
  Uuid applicationID{Uuid::ByteArray{}};
  std::uint64_t authorityGeneration = 0;
  BoundedSessionArbiter::RecordingSegment segment;
  std::string contractVersion;
  std::string ciphertextSHA256;
  std::int64_t encryptedByteCount = 0;
  std::string durableCommitID;
  // These three start false and have to be set one by one as each step is established.
  bool captureSealed = false;
  bool fileAndParentDirectorySynced = false;
  bool authenticatedReadbackVerified = false;
  // Inverted against the flags above: true is the bad answer, so a proof that never sets it admits
  // to plaintext on disk.
  bool plaintextMediaPersisted = true;
  friend bool operator==(const BoundedRecordingSegmentDurabilityProof&,
                         const BoundedRecordingSegmentDurabilityProof&) = default;
};

}  // namespace roridud
