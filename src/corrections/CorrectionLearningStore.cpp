#include "corrections/CorrectionLearningStore.hpp"

#include "base/Bytes.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/SecureLocalStore.hpp"

namespace roridud {

std::string_view describe(CorrectionPersistenceErrorCode code) {
  switch (code) {
    case CorrectionPersistenceErrorCode::unsupportedEnvelopeSchema: return "Unsupported correction envelope schema.";
    case CorrectionPersistenceErrorCode::unsupportedSnapshotSchema: return "Unsupported correction snapshot schema.";
    case CorrectionPersistenceErrorCode::payloadTooLarge:
      return "Correction snapshot exceeds its encrypted payload bound.";
    case CorrectionPersistenceErrorCode::ownerMismatch:
      return "Correction learning storage is bound to a different owner.";
    case CorrectionPersistenceErrorCode::payloadDigestMismatch:
      return "Correction snapshot digest did not match its authenticated envelope.";
  }
  return "Correction persistence failed.";
}

namespace {

std::string persistenceMessage(CorrectionPersistenceErrorCode code, std::int64_t number) {
  const std::string n = std::to_string(number);
  switch (code) {
    case CorrectionPersistenceErrorCode::unsupportedEnvelopeSchema:
      return "Unsupported correction envelope schema " + n + ".";
    case CorrectionPersistenceErrorCode::unsupportedSnapshotSchema:
      return "Unsupported correction snapshot schema " + n + ".";
    case CorrectionPersistenceErrorCode::payloadTooLarge:
      return "Correction snapshot exceeds its encrypted payload bound (" + n + " bytes).";
    default: return std::string(describe(code));
  }
}

SecureCorrectionLearningStore::Now orSystemClock(SecureCorrectionLearningStore::Now now) {
  if (now) return now;
  return [] { return SystemClock::shared().wallNow(); };
}

std::string payloadDigest(ByteView payload) { return "sha256:" + crypto::sha256Hex(payload); }

bool isRecordNotFound(const LocalStoreFailure& failure) { return failure.code() == LocalStoreError::recordNotFound; }

}  // namespace

CorrectionPersistenceError::CorrectionPersistenceError(CorrectionPersistenceErrorCode code, std::int64_t number)
    : Error(code, persistenceMessage(code, number)), number_(number) {}

CorrectionRecord SecureLocalCorrectionRecordBackend::loadCorrectionRecord(
    const StableRuntimeID<CorrectionRecordIDScope>& id, const OwnerID& ownerID) {
  return store_.load<CorrectionRecord>(id.rawValue(), ownerID);
}

void SecureLocalCorrectionRecordBackend::saveCorrectionRecord(const CorrectionRecord& record) { store_.save(record); }

SecureCorrectionLearningStore::SecureCorrectionLearningStore(OwnerID ownerID, SecureLocalStore& store, Now now)
    : SecureCorrectionLearningStore(std::move(ownerID), std::make_shared<SecureLocalCorrectionRecordBackend>(store),
                                    std::move(now)) {}

SecureCorrectionLearningStore::SecureCorrectionLearningStore(OwnerID ownerID,
                                                             std::shared_ptr<CorrectionRecordPersisting> backend,
                                                             Now now)
    : ownerID_(std::move(ownerID)),
      backend_(std::move(backend)),
      now_(orSystemClock(std::move(now))),
      recordID_(recordID(ownerID_)) {}

StableRuntimeID<CorrectionRecordIDScope> SecureCorrectionLearningStore::recordID(const OwnerID& ownerID) {
  return StableRuntimeID<CorrectionRecordIDScope>("correction_snapshot_" +
                                                  crypto::sha256Hex("correction-snapshot-v1|" + ownerID.rawValue()));
}

std::optional<CorrectionLearningSnapshot> SecureCorrectionLearningStore::loadCorrectionSnapshot(
    const OwnerID& ownerID) {
  using enum CorrectionPersistenceErrorCode;
  if (!(ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  std::optional<CorrectionRecord> envelope;
  try {
    envelope = backend_->loadCorrectionRecord(recordID_, ownerID_);
  } catch (const LocalStoreFailure& failure) {
    if (isRecordNotFound(failure)) return std::nullopt;
    throw;
  }
  if (!(envelope->ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  if (envelope->envelopeSchemaVersion != envelopeSchemaVersion) {
    throw CorrectionPersistenceError(unsupportedEnvelopeSchema, envelope->envelopeSchemaVersion);
  }
  const Bytes& payload = envelope->snapshotPayload;
  if (payload.size() > maximumPayloadBytes) {
    throw CorrectionPersistenceError(payloadTooLarge, static_cast<std::int64_t>(payload.size()));
  }
  if (payloadDigest(payload) != envelope->snapshotDigest) throw CorrectionPersistenceError(payloadDigestMismatch);
  auto snapshot = decodeCorrectionSnapshot(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!(snapshot.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  if (snapshot.schemaVersion != 1 && snapshot.schemaVersion != 2) {
    throw CorrectionPersistenceError(unsupportedSnapshotSchema, snapshot.schemaVersion);
  }
  return snapshot;
}

void SecureCorrectionLearningStore::saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) {
  using enum CorrectionPersistenceErrorCode;
  if (!(snapshot.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
  if (snapshot.schemaVersion != CorrectionLearningSnapshot::currentSchemaVersion) {
    throw CorrectionPersistenceError(unsupportedSnapshotSchema, snapshot.schemaVersion);
  }
  const std::string text = encodeCorrectionSnapshot(snapshot);
  if (text.size() > maximumPayloadBytes) {
    throw CorrectionPersistenceError(payloadTooLarge, static_cast<std::int64_t>(text.size()));
  }
  const Date savedAt = now_();
  Date createdAt = savedAt;
  try {
    const CorrectionRecord stored = backend_->loadCorrectionRecord(recordID_, ownerID_);
    if (!(stored.ownerID == ownerID_)) throw CorrectionPersistenceError(ownerMismatch);
    createdAt = stored.createdAt;
  } catch (const LocalStoreFailure& failure) {
    if (!isRecordNotFound(failure)) throw;
  }
  Bytes payload(text.begin(), text.end());
  CorrectionRecord envelope{.id = recordID_,
                            .ownerID = ownerID_,
                            .envelopeSchemaVersion = envelopeSchemaVersion,
                            .snapshotPayload = {},
                            .snapshotDigest = payloadDigest(payload),
                            .createdAt = createdAt,
                            .updatedAt = savedAt};
  envelope.snapshotPayload = std::move(payload);
  backend_->saveCorrectionRecord(envelope);
}

std::optional<CorrectionLearningSnapshot> InMemoryCorrectionLearningStore::loadCorrectionSnapshot(
    const OwnerID& ownerID) {
  const std::scoped_lock guard(lock_);
  const auto found = table_.find(ownerID.rawValue());
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

void InMemoryCorrectionLearningStore::saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) {
  const std::scoped_lock guard(lock_);
  table_.insert_or_assign(snapshot.ownerID.rawValue(), snapshot);
}

}  // namespace roridud
