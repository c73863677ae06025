#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/RandomSource.hpp"
#include "base/SymmetricKey.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SyncStateSnapshotRecord.hpp"
#include "sync/SyncRecords.hpp"

// What leaves a device and what each device keeps. One operation leaves as one sealed envelope: a clear header
// that is authenticated but not encrypted, and the operation sealed with AES-256-GCM under the publishing device's
// key. Every device holding the same root key derives the same sync space and every other device's key, so a
// receiver re-serializes the header it read to authenticate it; it never trusts the sender's header bytes.
namespace roridud::sync {

// --- Errors ------------------------------------------------------------------------------------------------

class SyncError : public std::exception {
 public:
  enum class Case {
    invalidRootKeyLength,
    invalidPayload,
    invalidOwner,
    invalidDeviceID,
    invalidRecordID,
    prohibitedContent,
    malformedEnvelope,
    authenticationFailed,
    wrongOwner,
    transportBoundaryViolation,
    transportIdentityCollision,
    appendOnlyConflict,
    tombstonedRecord,
    capacityExceeded,
  };

  explicit SyncError(Case errorCase);
  [[nodiscard]] static SyncError invalidRootKeyLength(std::int64_t length);
  [[nodiscard]] static SyncError invalidPayload(std::string reason);

  [[nodiscard]] Case errorCase() const noexcept { return case_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const SyncError& a, const SyncError& b) noexcept {
    return a.case_ == b.case_ && a.length_ == b.length_ && a.reason_ == b.reason_;
  }

 private:
  SyncError(Case errorCase, std::int64_t length, std::string reason);
  Case case_;
  std::int64_t length_ = 0;
  std::string reason_;
  std::string description_;
};

class SyncPairingKeyError : public std::exception {
 public:
  enum class Case { keychain, invalidCode, differentKeyAlreadyProvisioned };
  explicit SyncPairingKeyError(Case errorCase, std::int32_t status = 0);
  [[nodiscard]] static SyncPairingKeyError keychain(std::int32_t status) { return SyncPairingKeyError(Case::keychain, status); }
  [[nodiscard]] Case errorCase() const noexcept { return case_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const SyncPairingKeyError& a, const SyncPairingKeyError& b) noexcept {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  Case case_;
  std::int32_t status_ = 0;
  std::string description_;
};

enum class SyncRejectionCode { malformed, authentication, wrongOwner, policy, appendOnlyConflict, capacity };

// The code recorded for a received envelope refused with `error` (any other failure is `malformed`).
[[nodiscard]] SyncRejectionCode rejectionCode(const std::exception_ptr& error);

struct SyncReport {
  std::int64_t pushed = 0;
  std::int64_t received = 0;
  std::int64_t applied = 0;
  std::int64_t duplicates = 0;
  std::vector<SyncRejectionCode> rejected;
  std::int64_t transportFailures = 0;
  std::int64_t pendingOutbox = 0;
  // This device's records due for publication that found no room in the outbox yet: a later pass publishes them.
  std::int64_t waitingToPublish = 0;
  // Files of the folder skipped as unusable (a stray, a link, a wrong mode or owner, an oversized file).
  std::int64_t strayObjects = 0;
  // The bounds this pass met. Past each, what fits still syncs, newest first: the folder held more entries than a
  // listing takes in (its newest objects were listed); this device had no room left to remember another envelope
  // as seen, even after forgetting those no longer in the folder (newer ones were applied all the same); the
  // merged state had no room for another record (changes of the records it holds still merged).
  bool folderEntryBoundMet = false;
  bool seenEnvelopeBoundMet = false;
  bool mergedEntryBoundMet = false;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// --- Envelope ----------------------------------------------------------------------------------------------

inline constexpr std::int64_t envelopeVersion = 1;
inline constexpr std::size_t maximumEnvelopeBytes = 65'536;
inline constexpr std::string_view outboxRecordKind = "e2ee-folder-envelope-v1";

struct SyncEnvelopeHeader {
  std::int64_t version = envelopeVersion;
  std::string envelopeID;
  std::string ownerScope;
  std::string sourceDeviceID;
  std::uint64_t sourceSequence = 0;
  std::int64_t createdAtMillis = 0;
  friend bool operator==(const SyncEnvelopeHeader&, const SyncEnvelopeHeader&) = default;
};

struct SyncEncryptedEnvelope {
  SyncEnvelopeHeader header;
  Bytes ciphertext;  // nonce (12) || encrypted operation || tag (16)
  friend bool operator==(const SyncEncryptedEnvelope&, const SyncEncryptedEnvelope&) = default;
};

struct SyncTransportObject {
  std::string id;
  Bytes data;
  // The version of the object's file as the transport found it before reading (its size, times and inode);
  // empty where the transport knows none. A refusal is remembered for this version only.
  std::string revision = {};
  // The same object whichever file version it was read from.
  friend bool operator==(const SyncTransportObject& a, const SyncTransportObject& b) {
    return a.id == b.id && a.data == b.data;
  }
};

json::Value toJson(const SyncEnvelopeHeader& header);
json::Value toJson(const SyncEncryptedEnvelope& envelope);

// The additional authenticated data: the header in the sync JSON form.
[[nodiscard]] std::string headerAuthenticatedData(const SyncEnvelopeHeader& header);
[[nodiscard]] std::string encodeEnvelope(const SyncEncryptedEnvelope& envelope);
// Throws json::JsonException on any breach of the reading rules.
[[nodiscard]] SyncEncryptedEnvelope decodeEnvelope(std::string_view bytes);

// "env_" and the 32 lower-case hex digits of a random UUID.
[[nodiscard]] std::string makeEnvelopeID(crypto::RandomSource& random = crypto::systemRandomSource());
// Milliseconds since 1970, rounded half away from zero and clamped to the signed 64-bit range.
[[nodiscard]] std::int64_t millisecondsSince1970(Date date);

// The keys of one sync space, held by one root key.
class SyncKeys {
 public:
  // Throws SyncError::invalidRootKeyLength for anything but 32 bytes.
  explicit SyncKeys(ByteView rootKey);

  // HMAC-SHA256 under the root key of "roridud-sync-lookup-v1|" + namespace + "|" + value, as lower-case hex.
  [[nodiscard]] std::string keyedHex(std::string_view nameSpace, std::string_view value) const;
  [[nodiscard]] const std::string& ownerScope() const noexcept { return ownerScope_; }
  // HKDF-SHA256 of the root key, salted with the fixed label, with info = ownerScope + "|" + deviceID. Each is
  // derived once and kept with the root key (a pass opens many envelopes of a few devices, and the derivation was a
  // fifth of a seal and open); at most `maximumKeptDeviceKeys`, all forgotten together beyond.
  [[nodiscard]] crypto::SymmetricKey derivedDeviceKey(std::string_view ownerScope, std::string_view deviceID) const;
  static constexpr std::size_t maximumKeptDeviceKeys = 64;

  // Seals under a fresh nonce as `deviceID` of this space. Throws SyncError (authenticationFailed for a
  // serialization or cryptographic failure).
  [[nodiscard]] SyncEncryptedEnvelope seal(const SyncOperation& operation, std::string_view deviceID, Date at,
                                           crypto::RandomSource& random = crypto::systemRandomSource()) const;
  // Authenticates the box under the sender's key with the re-serialized header and reads the operation. Throws
  // SyncError: wrongOwner for another space (before any key is derived), authenticationFailed when the box does not
  // authenticate or its plaintext is not an operation.
  [[nodiscard]] SyncOperation open(const SyncEncryptedEnvelope& envelope) const;

 private:
  struct DeviceKeys;

  crypto::SymmetricKey rootKey_;
  std::string ownerScope_;
  // Shared by copies, which hold the same root key; guarded by its own mutex.
  std::shared_ptr<DeviceKeys> deviceKeys_;
};

// --- Merged state ------------------------------------------------------------------------------------------

inline constexpr std::size_t maximumMergedEntries = 10'000;
inline constexpr std::size_t maximumSeenEnvelopes = 50'000;

struct SyncMergedEntry {
  SyncRecordKey key;
  std::optional<SyncVersionedRecord> record;
  std::optional<SyncDeletion> tombstone;
  friend bool operator==(const SyncMergedEntry&, const SyncMergedEntry&) = default;
};

// The merged state itself is the store's record (foundation/SyncStateSnapshotRecord.hpp), which carries the entries
// as their JSON objects; these are the entries' own forms. A state with nothing seen yet, made at `now`, under
// "sync-state-" and a random lower-case UUID:
[[nodiscard]] SyncStateSnapshotRecord freshSyncState(OwnerID ownerID, std::string deviceID, Date now,
                                                     crypto::RandomSource& random = crypto::systemRandomSource());
// The entries of a stored state, read by the rules of the records; throws json::JsonException.
[[nodiscard]] std::vector<SyncMergedEntry> mergedEntries(const SyncStateSnapshotRecord& state);

json::Value toJson(const SyncMergedEntry& entry);
template <>
SyncMergedEntry fromJson<SyncMergedEntry>(const json::Value& value);

}  // namespace roridud::sync

namespace roridud {
template <>
struct RawValues<sync::SyncRejectionCode> {
  static constexpr std::string_view typeName = "SyncRejectionCode";
  static constexpr std::pair<sync::SyncRejectionCode, std::string_view> entries[] = {
      {sync::SyncRejectionCode::malformed, "malformed"},
      {sync::SyncRejectionCode::authentication, "authentication"},
      {sync::SyncRejectionCode::wrongOwner, "wrongOwner"},
      {sync::SyncRejectionCode::policy, "policy"},
      {sync::SyncRejectionCode::appendOnlyConflict, "appendOnlyConflict"},
      {sync::SyncRejectionCode::capacity, "capacity"}};
};
}  // namespace roridud
