/*
 * Turns sync operations into sealed envelopes and back, and supplies the errors, JSON forms and
 * fresh or stored state entries that go with them. Sealing builds a clear header, serializes it as
 * associated data and encrypts the operation under a key derived from the root key and the device
 * identifier. Opening repeats that derivation and serialization from the header it was given, so
 * both directions must produce identical header bytes. Encoding to and from envelope text is a
 * separate step around these two. The derived keys are the only state kept between calls.
 */
#include "sync/SyncEnvelope.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/CryptoError.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "base/Uuid.hpp"
#include "foundation/RuntimeNumericSafety.hpp"

namespace roridud::sync {

using json::Value;

namespace {

std::string describe(SyncError::Case c, std::int64_t length, const std::string& reason) {
  using C = SyncError::Case;
  // Every enumerator returns from its own case and there is no default, so a compiler that warns
  // about unhandled enumerators can point out a new case without a text.
  switch (c) {
    case C::invalidRootKeyLength: return "Sync root key must be 32 bytes, not " + std::to_string(length) + ".";
    case C::invalidPayload: return "Sync payload is invalid: " + reason;
    case C::invalidOwner: return "The sync owner is invalid.";
    case C::invalidDeviceID: return "The sync device identity is invalid.";
    case C::invalidRecordID: return "The sync record identity is invalid.";
    case C::prohibitedContent: return "The payload contains a prohibited credential or device-local path.";
    case C::malformedEnvelope: return "The sync envelope is malformed.";
    case C::authenticationFailed: return "The sync envelope failed authentication.";
    case C::wrongOwner: return "The sync envelope belongs to another owner.";
    case C::transportBoundaryViolation: return "The sync transport filesystem boundary is unsafe.";
    case C::transportIdentityCollision: return "A sync object identity has divergent bytes.";
    case C::appendOnlyConflict: return "An append-only sync event cannot be changed.";
    case C::tombstonedRecord: return "A deleted sync identity cannot be resurrected.";
    case C::capacityExceeded: return "The bounded sync state capacity was reached.";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of a non-void function, which is undefined.
  return {};
}

// The fixed salt of every device key; its 27 bytes are part of the envelope format.
constexpr std::string_view deviceKeySalt = "tumbleweed-k3xq-orbit-rw-z8";
// Ends with its own separator, so keyedHex adds none after it. The owner scope is computed through
// this label: changing it changes the scope, and envelopes sealed before would be refused as
// wrongOwner.
constexpr std::string_view lookupLabel = "roridud-sync-lookup-v1|";

}  // namespace

SyncError::SyncError(Case errorCase) : SyncError(errorCase, 0, {}) {}
// Members initialize in declaration order, so describe reads the stored reason_ after the move,
// not the emptied parameter. Declaring description_ earlier would read members that do not exist
// yet.
SyncError::SyncError(Case errorCase, std::int64_t length, std::string reason)
    : case_(errorCase), length_(length), reason_(std::move(reason)), description_(describe(case_, length_, reason_)) {}
SyncError SyncError::invalidRootKeyLength(std::int64_t length) { return {Case::invalidRootKeyLength, length, {}}; }
SyncError SyncError::invalidPayload(std::string reason) { return {Case::invalidPayload, 0, std::move(reason)}; }

// The status is kept for keychain alone and is zero otherwise, so equality ignores a meaningless
// status: invalidCode built with 5 equals invalidCode built with none.
SyncPairingKeyError::SyncPairingKeyError(Case errorCase, std::int32_t status)
    : case_(errorCase), status_(errorCase == Case::keychain ? status : 0) {
  switch (case_) {
    case Case::keychain:
      description_ = "The E2EE root-key keyring operation failed with status " + std::to_string(status_) + ".";
      break;
    case Case::invalidCode: description_ = "The E2EE pairing code is invalid."; break;
    case Case::differentKeyAlreadyProvisioned:
      description_ = "A different E2EE root key is already provisioned on this computer.";
      break;
  }
}

// Rethrows to recover the concrete type behind the pointer, which must not be null, as rethrowing
// a null exception_ptr is undefined. A JsonException from decodeEnvelope is no SyncError and ends
// in the last handler as malformed.
SyncRejectionCode rejectionCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& syncError) {
    using C = SyncError::Case;
    switch (syncError.errorCase()) {
      case C::invalidDeviceID:
      case C::invalidRecordID:
      case C::prohibitedContent:
      case C::invalidPayload:
      case C::tombstonedRecord: return SyncRejectionCode::policy;
      case C::authenticationFailed: return SyncRejectionCode::authentication;
      case C::wrongOwner: return SyncRejectionCode::wrongOwner;
      case C::appendOnlyConflict: return SyncRejectionCode::appendOnlyConflict;
      case C::capacityExceeded: return SyncRejectionCode::capacity;
      // Takes in the root key length, owner, envelope and both transport cases. A new SyncError
      // case also lands here silently unless it is listed above.
      default: return SyncRejectionCode::malformed;
    }
  } catch (...) {
    return SyncRejectionCode::malformed;
  }
}

// --- Envelope ----------------------------------------------------------------------------------------------

Value toJson(const SyncEnvelopeHeader& h) {
  // headerAuthenticatedData writes these same members by hand, so a member added, renamed or
  // removed here must change there too.
  return Value{{"createdAtMillis", h.createdAtMillis}, {"envelopeID", h.envelopeID}, {"ownerScope", h.ownerScope},
               {"sourceDeviceID", h.sourceDeviceID},   {"sourceSequence", h.sourceSequence}, {"version", h.version}};
}

Value toJson(const SyncEncryptedEnvelope& e) {
  return Value{{"ciphertext", json::fromData(e.ciphertext)}, {"header", toJson(e.header)}};
}

std::string headerAuthenticatedData(const SyncEnvelopeHeader& header) {
  // The sync JSON form of toJson(header), written directly: a seal and an open each write it, and the general
  // writer's tree of six members cost more than the cipher did. Keys in byte order; a text of ASCII letters,
  // digits, "-", "." and "_" alone (every identifier this program makes) needs no escape, any other goes through
  // the general writer.
  const auto text = [](std::string& out, const std::string& value) {
    // An empty text counts as plain and becomes two quotes. Bytes outside ASCII fail the test and
    // take the general writer.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_';
    });
    if (!plain) {
      out.append(writeSyncJson(Value(value)));
      return;
    }
    out.push_back('"');
    out.append(value);
    out.push_back('"');
  };
  std::string out;
  // The fixed keys, quotes and punctuation take 101 bytes, which leaves 27 for the three numbers,
  // enough for 13-digit milliseconds with a modest sequence. Longer values only cost a
  // reallocation.
  out.reserve(128 + header.envelopeID.size() + header.ownerScope.size() + header.sourceDeviceID.size());
  out.append(R"({"createdAtMillis":)").append(std::to_string(header.createdAtMillis));
  out.append(R"(,"envelopeID":)");
  text(out, header.envelopeID);
  out.append(R"(,"ownerScope":)");
  text(out, header.ownerScope);
  out.append(R"(,"sourceDeviceID":)");
  text(out, header.sourceDeviceID);
  out.append(R"(,"sourceSequence":)").append(std::to_string(header.sourceSequence));
  out.append(R"(,"version":)").append(std::to_string(header.version)).push_back('}');
  return out;
}

std::string encodeEnvelope(const SyncEncryptedEnvelope& envelope) {
  // The same bytes as the sync JSON form of toJson(envelope), written directly: the ciphertext's base64 is most of
  // an envelope, and "/" is the only one of its characters that the form escapes, so the text needs no second pass
  // through the general writer.
  const std::string box = base64::encode(envelope.ciphertext);
  std::string out;
  // About one base64 character in 64 of encrypted data is a slash, and each adds one byte, so a
  // thirty-second is about twice the expected growth.
  out.reserve(box.size() + box.size() / 32 + 256);
  out += R"({"ciphertext":")";
  std::string_view rest = box;
  // Each search starts at the front of what remains, so the slash position is relative to rest.
  // For "ab/cd" it appends "ab" and the escaped slash, drops three characters, and leaves "cd" for
  // the append after the loop.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    out.append(rest.substr(0, slash)).append("\\/");
    rest.remove_prefix(slash + 1);
  }
  out.append(rest).append(R"(","header":)").append(headerAuthenticatedData(envelope.header)).push_back('}');
  return out;
}

SyncEncryptedEnvelope decodeEnvelope(std::string_view bytes) {
  const Value value = readSyncJson(bytes);
  json::asObject(value);
  const Value& h = json::getObject(value, "header");
  // The values are positional and must follow the member order of SyncEnvelopeHeader. Three
  // neighbours are strings, so swapping them would compile and then make authentication fail on
  // open.
  SyncEnvelopeHeader header{json::get<std::int64_t>(h, "version"),     json::get<std::string>(h, "envelopeID"),
                            json::get<std::string>(h, "ownerScope"),   json::get<std::string>(h, "sourceDeviceID"),
                            json::get<std::uint64_t>(h, "sourceSequence"), json::get<std::int64_t>(h, "createdAtMillis")};
  return {std::move(header), json::get<Bytes>(value, "ciphertext")};
}

std::string makeEnvelopeID(crypto::RandomSource& random) {
  return "env_" + hex::encode(Uuid::random(random).bytes());
}

std::int64_t millisecondsSince1970(Date date) {
  // Halves move away from zero on both sides: 1.0625 seconds is 1062.5 and gives 1063, and -1.0625
  // gives -1063.
  return RuntimeNumericSafety::clampedInt64(date.unixSeconds() * 1000.0, RoundingRule::toNearestOrAwayFromZero);
}

namespace {
// Runs in the SyncKeys initializer list, so a key of the wrong length throws before anything is
// computed from it.
crypto::SymmetricKey checkedRootKey(ByteView rootKey) {
  if (rootKey.size() != crypto::SymmetricKey::size) {
    throw SyncError::invalidRootKeyLength(static_cast<std::int64_t>(rootKey.size()));
  }
  return crypto::SymmetricKey::fromBytes(rootKey);
}
}  // namespace

// Held through a shared pointer because a mutex cannot be copied, while SyncKeys can. The
// transparent comparator allows lookups by string view.
struct SyncKeys::DeviceKeys {
  std::mutex mutex;
  std::map<std::string, crypto::SymmetricKey, std::less<>> byInfo;
};

// The order matters: keyedHex reads rootKey_, so that member must be declared before ownerScope_.
// It must not touch deviceKeys_, which is still unconstructed during that call.
SyncKeys::SyncKeys(ByteView rootKey)
    : rootKey_(checkedRootKey(rootKey)),
      ownerScope_(keyedHex("sync-space", "roridud-personal-v1")),
      deviceKeys_(std::make_shared<DeviceKeys>()) {}

std::string SyncKeys::keyedHex(std::string_view nameSpace, std::string_view value) const {
  std::string message(lookupLabel);
  message.append(nameSpace).append("|").append(value);
  return hex::encode(crypto::hmacSha256(rootKey_.bytes(), asBytes(message)));
}

crypto::SymmetricKey SyncKeys::derivedDeviceKey(std::string_view ownerScope, std::string_view deviceID) const {
  std::string info(ownerScope);
  info.append("|").append(deviceID);
  // Held through the derivation too, so two threads asking for the same device derive its key
  // once.
  const std::lock_guard lock(deviceKeys_->mutex);
  auto& kept = deviceKeys_->byInfo;
  if (const auto found = kept.find(info); found != kept.end()) return found->second;
  // Clearing comes before the insertion, so the map never exceeds 64: the 65th distinct device
  // empties it and becomes its sole entry. Keys are returned by value, so callers keep theirs
  // after a clear.
  if (kept.size() >= maximumKeptDeviceKeys) kept.clear();
  // Must precede the insertion below, which moves info away.
  crypto::SymmetricKey key = crypto::SymmetricKey::derived(rootKey_.bytes(), asBytes(deviceKeySalt), asBytes(info));
  kept.emplace(std::move(info), key);
  return key;
}

SyncEncryptedEnvelope SyncKeys::seal(const SyncOperation& operation, std::string_view deviceID, Date at,
                                     crypto::RandomSource& random) const {
  // The operation's logical clock becomes the source sequence, and the scope is this space's own,
  // not a caller's choice.
  SyncEnvelopeHeader header{envelopeVersion,          makeEnvelopeID(random), ownerScope_, std::string(deviceID),
                            operation.logicalClock(), millisecondsSince1970(at)};
  try {
    const std::string plaintext = encodeOperation(operation);
    // Serialized before the header is moved into the result; the encryption must bind exactly the
    // header that is returned.
    const std::string associated = headerAuthenticatedData(header);
    const auto key = derivedDeviceKey(ownerScope_, deviceID);
    Bytes box = crypto::aesGcm::seal(key, asBytes(plaintext), asBytes(associated), random);
    return {std::move(header), std::move(box)};
  } catch (const SyncError&) {
    // Keeps the specific case of an error raised while encoding; the handler below would flatten
    // it to authenticationFailed.
    throw;
  } catch (...) {
    throw SyncError(SyncError::Case::authenticationFailed);
  }
}

SyncOperation SyncKeys::open(const SyncEncryptedEnvelope& envelope) const {
  // Stands outside the try block, otherwise the catch-all would report another space as
  // authenticationFailed.
  if (envelope.header.ownerScope != ownerScope_) throw SyncError(SyncError::Case::wrongOwner);
  try {
    // The device identifier comes from the clear header. If it was altered, both the key and the
    // associated data differ from those used in sealing, and the tag does not match.
    const auto key = derivedDeviceKey(envelope.header.ownerScope, envelope.header.sourceDeviceID);
    const std::string associated = headerAuthenticatedData(envelope.header);
    std::string plaintext;
    crypto::aesGcm::PreparedKey(key).open(envelope.ciphertext, asBytes(associated), plaintext);
    return decodeOperation(plaintext);
  } catch (...) {
    // Unlike seal, this also replaces a SyncError from decodeOperation, so the caller cannot tell
    // a bad tag from an unreadable operation.
    throw SyncError(SyncError::Case::authenticationFailed);
  }
}

// --- Merged state ------------------------------------------------------------------------------------------

SyncStateSnapshotRecord freshSyncState(OwnerID ownerID, std::string deviceID, Date now,
                                       crypto::RandomSource& random) {
  return {"sync-state-" + Uuid::random(random).lowercaseString(), std::move(ownerID), std::move(deviceID), {}, {}, 0,
          now, now, {}};
}

std::vector<SyncMergedEntry> mergedEntries(const SyncStateSnapshotRecord& state) {
  std::vector<SyncMergedEntry> entries;
  entries.reserve(state.entries.size());
  // Keeps the stored order. One unreadable entry throws and no partial list is returned.
  for (const auto& entry : state.entries) entries.push_back(fromJson<SyncMergedEntry>(entry));
  return entries;
}

Value toJson(const SyncMergedEntry& entry) {
  Value out{{"key", toJson(entry.key)}};
  // An absent record or tombstone is left out rather than written as null, and the reader below
  // treats a missing member as absent.
  if (entry.record) out["record"] = toJson(*entry.record);
  if (entry.tombstone) out["tombstone"] = toJson(*entry.tombstone);
  return out;
}

template <>
SyncMergedEntry fromJson<SyncMergedEntry>(const Value& v) {
  json::asObject(v);
  // The key is required, while the other two are optional independently of each other.
  SyncMergedEntry entry{fromJson<SyncRecordKey>(json::member(v, "key")), std::nullopt, std::nullopt};
  if (const Value* record = json::optionalMember(v, "record")) entry.record = fromJson<SyncVersionedRecord>(*record);
  if (const Value* tombstone = json::optionalMember(v, "tombstone")) {
    entry.tombstone = fromJson<SyncDeletion>(*tombstone);
  }
  return entry;
}

}  // namespace roridud::sync
