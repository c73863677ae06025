/*
 * Builds the records, observations and store that the correction tests share. The two observation
 * builders return input whose receipt, hash and turn agree with each other, so a test can spoil
 * one part and know what caused the refusal. The store keeps snapshots in memory and counts saves,
 * and two small readers unpack a registration result.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud::testing {

inline const OwnerID kOwner{"owner-1"};

inline Date at(double seconds) { return Date::fromSinceReference(seconds); }

inline CorrectionLearningSnapshot emptySnapshot(const OwnerID& owner = kOwner, std::int64_t schema = 2) {
  CorrectionLearningSnapshot snapshot;
  snapshot.ownerID = owner;
  snapshot.schemaVersion = schema;
  return snapshot;
}

// IDs are derived from the target, so two tombstones for one target share an ID and count as the
// same one unless the caller changes it. Without `deletedThrough`, the creation time serves as the
// cut-off when the tombstone is merged.
inline CorrectionLearningTombstone tombstone(const OwnerID& owner, CorrectionTombstoneKind kind, std::string target,
                                             Date created, std::optional<Date> deletedThrough = std::nullopt,
                                             std::optional<std::string> syncTarget = std::nullopt) {
  CorrectionLearningTombstone t;
  t.tombstoneID = "correction_tombstone_" + target;
  t.ownerID = owner;
  t.operationID = "op-" + target;
  t.kind = kind;
  // Moved only after the two IDs above have been built from it.
  t.targetID = std::move(target);
  t.syncTargetID = std::move(syncTarget);
  t.deletedThrough = deletedThrough;
  t.createdAt = created;
  return t;
}

// A spoken correction of `cue` to `value` in turn `turn`, proven with a receipt this process issued.
inline CorrectionObservation spokenCorrection(std::string signal, std::string turn, std::string cue,
                                              std::string value, double when, std::string receipt = {}) {
  // The receipt's hash covers exactly this text, so a test that changes the command must also
  // renew the hash to get past the guard check.
  const std::string command = "not " + cue + ", it should be " + value;
  ExplicitPriorTurnAttribution attribution{
      .receipt = {.receiptID = receipt.empty() ? "receipt-" + signal : receipt,
                  .correctionOfTurnID = VoiceTurnID(turn),
                  .commandHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, command}),
                  .semanticGuardPassed = true,
                  .recordedAt = at(when)},
      .spokenCommand = command};
  return {.signalID = std::move(signal),
          .sourceTurnID = VoiceTurnID(std::move(turn)),
          .kind = CorrectionMemoryKind::lexicon,
          .scope = {},
          .cue = std::move(cue),
          .preferredValue = std::move(value),
          .attribution = std::move(attribution),
          .occurredAt = at(when)};
}

// An edit of inserted text `original` into `edited`, with its insertion receipt.
inline CorrectionObservation anchoredEdit(std::string signal, std::string turn, std::string cue, std::string value,
                                          std::string original, std::string edited, double when) {
  // The same anchor serves as the recorded and the current one, meaning that the insertion point
  // has not moved.
  const AnchoredInsertionAnchor anchor{"hmac-sha256:app", "hmac-sha256:window", "hmac-sha256:document",
                                       "hmac-sha256:selection"};
  // Braced initializers run in order, so the hash reads `original` before the later member moves
  // it away.
  AnchoredEditAttribution attribution{
      .receipt = {.receiptID = "insertion-" + signal,
                  .sourceTurnID = VoiceTurnID(turn),
                  .anchor = anchor,
                  .injectedTextHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, original}),
                  .injectedAt = at(when)},
      .currentAnchor = anchor,
      .originalInjectedText = std::move(original),
      .editedText = std::move(edited)};
  return {.signalID = std::move(signal),
          .sourceTurnID = VoiceTurnID(std::move(turn)),
          .kind = CorrectionMemoryKind::lexicon,
          .scope = {},
          .cue = std::move(cue),
          .preferredValue = std::move(value),
          .attribution = std::move(attribution),
          .occurredAt = at(when)};
}

// A store in memory whose saves can be made to fail, and which counts them.
class SwitchableStore final : public CorrectionLearningStore {
 public:
  std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& owner) override {
    return inner.loadCorrectionSnapshot(owner);
  }
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override {
    // Throws before counting, so a failed save changes neither `saves` nor the stored snapshot.
    if (failSaves) throw std::runtime_error("disk full");
    ++saves;
    inner.saveCorrectionSnapshot(snapshot);
  }
  // Ignores the change and stores the whole snapshot, so both ways of saving obey `failSaves` and
  // add one to the same counter.
  void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot, const CorrectionSnapshotChange&) override {
    saveCorrectionSnapshot(snapshot);
  }
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }
  // Public so that a test can read what was stored without going through the engine.
  InMemoryCorrectionLearningStore inner;
  bool failSaves = false;
  int saves = 0;
};

inline std::optional<CorrectionRejection> rejection(const CorrectionRegistrationResult& result) {
  if (const auto* r = std::get_if<CorrectionRegistrationResult::Rejected>(&result.value)) return r->reason;
  return std::nullopt;
}

// The pointer leads into `result`, so the caller must keep that object alive; passing a temporary
// would leave it dangling. Null means not accepted.
inline const CorrectionMemory* accepted(const CorrectionRegistrationResult& result) {
  if (const auto* a = std::get_if<CorrectionRegistrationResult::Accepted>(&result.value)) return &a->memory;
  return nullptr;
}

}  // namespace roridud::testing
