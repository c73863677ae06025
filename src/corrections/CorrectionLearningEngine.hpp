#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corrections/CorrectionLearningStore.hpp"
#include "corrections/CorrectionRecords.hpp"

namespace roridud {

// Whether an identifier coming from outside is acceptable as an opaque identifier: 1 to 160 UTF-8 bytes, each
// scalar a letter, mark or number of any script, or one of ". _ : -".
struct CorrectionOpaqueID {
  CorrectionOpaqueID() = delete;
  static constexpr std::size_t maximumBytes = 160;
  [[nodiscard]] static bool isValid(std::string_view identifier);
};

// A correction received from a paired device that cannot be applied; the whole list it came in is refused.
struct CorrectionReplicationError : std::exception {
  enum class Case { invalidAggregate, semanticIdentityMismatch };
  explicit CorrectionReplicationError(Case c) : errorCase(c) {}
  [[nodiscard]] const char* what() const noexcept override {
    return errorCase == Case::invalidAggregate ? "invalid replicated correction"
                                               : "replicated correction differs from the local one";
  }
  Case errorCase;
};

// The engine's retrieval request from the personal-context hub.
struct CorrectionContextQuery {
  std::string text;
  // The scopes a memory must belong to; an empty set matches nothing.
  std::unordered_set<CorrectionScope> scopes;
  std::int64_t limit = 0;
};

// The one owner of an owner's learned corrections while the process runs. It holds the snapshot in memory and
// changes it only as one locked step: a copy is changed, saved through the store, and only then becomes the
// snapshot, so that learning never claims what is not on disk. Reads hand out copies.
// Threading: any thread; every operation holds the one (not re-entrant) lock to its end, the store write
// included, except the two hot-word reads: a dictation request asks for them on the main thread, so they read
// the lists each successful save publishes and never wait for a change in progress. Never call the engine from
// inside a store operation.
class CorrectionLearningEngine {
 public:
  using Now = std::function<Date()>;
  using Log = std::function<void(std::string_view)>;

  // Competing memories share kind, scope and normalized cue (exact comparison: letter case matters).
  struct GroupKey {
    CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
    CorrectionScope scope;
    std::string cue;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
  };

  // What validation proved: the attribution receipt and the kind of evidence.
  struct ValidatedAttribution {
    std::string receiptID;
    CorrectionEvidenceSourceKind sourceKind = CorrectionEvidenceSourceKind::anchoredInsertionEdit;
  };

  static constexpr std::size_t promotedHotwordLimit = 48;
  static constexpr std::size_t candidateHotwordLimit = 16;
  static constexpr std::size_t maximumHotwordCharacters = 64;
  static constexpr std::size_t maximumRetrievedItems = 8;
  static constexpr std::size_t contextProvenanceEntries = 16;
  static constexpr std::size_t provenanceKept = 64;
  // Learning never reaches the store's payload bound: a change that would take the snapshot's stored text past
  // `retireAbove` bytes first retires what the learning rules value least, down to `retireTo` bytes.
  static constexpr std::size_t retireAbove = 7 * 1'048'576;
  static constexpr std::size_t retireTo = 6 * 1'048'576;

  // Loads the owner's snapshot (none stored: an empty one, nothing saved); a schema-1 snapshot is migrated and
  // saved before the engine exists. Throws the store's errors, or CorrectionRejectionError(invalidScope) for a
  // snapshot of another owner or an unknown schema, or a migration that would need a clock beyond its range.
  // `log` hears what the engine retired to stay below the store's bound.
  CorrectionLearningEngine(OwnerID ownerID, std::shared_ptr<CorrectionLearningStore> store, Now now = {},
                           Log log = {});

  CorrectionLearningEngine(const CorrectionLearningEngine&) = delete;
  CorrectionLearningEngine& operator=(const CorrectionLearningEngine&) = delete;

  [[nodiscard]] const OwnerID& ownerID() const noexcept { return ownerID_; }

  // Registration: the only way evidence enters. Refusals are results; throws only the store's error, and then
  // nothing of the attempt remains.
  CorrectionRegistrationResult registerObservation(const CorrectionObservation& observation);

  // Lexicon spellings for recognition, newest first, each once ignoring case, trimmed, at most 64 characters.
  // Both lists are those of the last saved snapshot; they take no lock the engine's changes hold.
  [[nodiscard]] std::vector<std::string> promotedLexiconHotwords(std::int64_t limit) const;
  // Not-yet-promoted lexicon memories that have not expired at `at` (the engine's clock when absent).
  [[nodiscard]] std::vector<std::string> candidateLexiconHotwords(std::int64_t limit,
                                                                  std::optional<Date> at = std::nullopt) const;
  // Promoted memories of the query's scopes, best first, at most 8.
  [[nodiscard]] std::vector<CorrectionContextItem> retrieveForContextHub(const CorrectionContextQuery& query) const;

  enum class ForgetResult { forgotten, notFound, alreadyForgotten };

  // Removes one memory and leaves a tombstone (by its own and its cross-device identity) that keeps it from
  // being learned again here or brought back from a paired device. Throws CorrectionRejectionError
  // (invalidIdentifier) for an identifier that is not opaque, (invalidScope) when the logical clock cannot grow,
  // and the store's error; then nothing changed.
  ForgetResult forget(std::string_view memoryID, std::string_view operationID, std::optional<Date> at = std::nullopt);
  // Forgets every memory and sets a barrier: nothing dated at or before it is learned again. Answers how many
  // memories there were, 0 when this operation was already applied. Throws as `forget`.
  std::size_t clearPersonalization(std::string_view operationID, std::optional<Date> at = std::nullopt);

  // --- What paired devices send (through folder sync) ----------------------------------------------------

  // Received times may lie at most this far after the merge time: a paired device whose clock runs ahead cannot
  // date a retraction or a confirmation into the future.
  static constexpr double toleratedClockSkew = 86'400;

  // Applies a paired device's retractions. Tombstones of another owner, already known, with an invalid
  // identifier or dated more than a day after now are skipped silently. Throws only the store's error.
  void mergeTombstones(const std::vector<CorrectionLearningTombstone>& tombstones);
  // Turns a paired device's promoted corrections into local memories carrying the remote aggregate (none of its
  // evidence); what a tombstone retracted stays retracted. Answers how many were applied. Throws
  // CorrectionReplicationError (and applies nothing) for an invalid aggregate or one that collides with a
  // different local correction, or the store's error.
  std::size_t mergeReplicatedConfirmedCorrections(const std::vector<ReplicatedConfirmedCorrection>& corrections);

  // The memories not forgotten, newest first (equal times: greater memory identifier first).
  [[nodiscard]] std::vector<CorrectionMemory> viewMemories() const;
  // The tombstones by logical clock, equal clocks in snapshot order.
  [[nodiscard]] std::vector<CorrectionLearningTombstone> viewTombstones() const;

  // A copy of the current learned state.
  [[nodiscard]] CorrectionLearningSnapshot currentSnapshot() const;

  // --- Pure helpers (no engine state) -----------------------------------------------------------------------

  // NFC, trimmed, every run of white space one space; letter case kept.
  [[nodiscard]] static std::string normalizedForMigration(std::string_view text);
  // "correction_sync_" + the public digest of "v1", kind, scope kind, scope identifier, lower-cased normalized
  // cue and value: the same correction on every device.
  [[nodiscard]] static std::string syncMemoryID(const CorrectionMemory& memory);
  [[nodiscard]] static std::string syncMemoryID(CorrectionMemoryKind kind, const CorrectionScope& scope,
                                                std::string_view cue, std::string_view preferredValue);
  // "receipt_" + the public digest of the memory id and each evidence digest in list order.
  [[nodiscard]] static std::string memoryReceiptID(std::string_view memoryID,
                                                   const std::vector<CorrectionProvenance>& evidence);

  [[nodiscard]] static bool isMemoryForgotten(std::string_view memoryID, const CorrectionLearningSnapshot& snapshot);
  [[nodiscard]] static bool isSyncMemoryForgotten(std::string_view syncMemoryID,
                                                  const CorrectionLearningSnapshot& snapshot);
  [[nodiscard]] static bool isCleared(Date time, const CorrectionLearningSnapshot& snapshot);

  // Stage, confidence, explanation, provenance, receipt, validity and (when told) version of every memory of
  // one group, from the ledger, the tombstones and replicated confirmations; memories left without support are
  // removed. Changes the snapshot in place; persists nothing.
  static void recomputeGroup(CorrectionMemoryKind kind, const CorrectionScope& scope, std::string_view normalizedCue,
                             CorrectionLearningSnapshot& snapshot, Date at, bool bumpVersion);
  static void recomputeAll(CorrectionLearningSnapshot& snapshot, Date at, bool bumpVersion);

  // A schema-1 snapshot brought to schema 2: forget tombstones gain their cross-device identity, and forgets
  // whose memory is gone become one owner-wide clear barrier. Throws CorrectionRejectionError(invalidScope)
  // when the barrier would need a logical clock beyond the largest value.
  [[nodiscard]] static CorrectionLearningSnapshot migrateToCurrentSchema(const CorrectionLearningSnapshot& snapshot,
                                                                         const OwnerID& ownerID);

  // The gate every observation passes; throws CorrectionRejectionError with the first failing check.
  [[nodiscard]] static ValidatedAttribution validate(const CorrectionObservation& observation);

  struct Retirement {
    std::size_t memories = 0;
    // Ledger entries and audit events that no longer supported any memory, and memories that were forgotten.
    std::size_t unsupported = 0;
    friend bool operator==(const Retirement&, const Retirement&) = default;
  };
  // Removes from a snapshot whose stored text is `payloadBytes` long what the learning rules value least, until
  // its text is at most `targetBytes` long (or nothing is left to retire): first whatever supports nothing any
  // more (ledger entries that no longer count, audit events of signals without such an entry, forgotten memories),
  // oldest first; then memories, each with its ledger entries and their signals' audit events: unconfirmed
  // one-shot ones, then unconfirmed candidates, then unconfirmed promoted ones, then those confirmed on a paired
  // device, each kind oldest last evidence first. `keepMemoryID` and every tombstone stay.
  static Retirement retireLeastValued(CorrectionLearningSnapshot& snapshot, std::size_t payloadBytes,
                                      std::size_t targetBytes, std::string_view keepMemoryID);

 private:
  // The hot words of one saved snapshot, newest first. The promoted list is final; a candidate's expiry depends
  // on the time it is asked at, so candidates are kept with their expiry and their lower-cased text, and a read
  // drops the expired ones before it drops repeated spellings.
  struct PublishedHotwords {
    struct Candidate {
      std::string text;
      std::string lowered;
      std::optional<Date> expiresAt;
    };
    std::vector<std::string> promoted;
    std::vector<Candidate> candidates;
  };

  [[nodiscard]] static PublishedHotwords hotwordsOf(const CorrectionLearningSnapshot& snapshot);
  // Every change passes here: the working copy is saved, and only then are its hot words published.
  void commit(const CorrectionLearningSnapshot& working);
  // A registration's change of the engine's snapshot (made in place): saved as that change, or, when it would
  // take the snapshot past `retireAbove`, on a copy with the least valued learning retired, saved whole and then
  // made the snapshot. `sizeDelta` is how much the change grew the stored text; `keepMemoryID` the memory the
  // registration supports.
  void commitChange(const CorrectionSnapshotChange& change, std::int64_t sizeDelta, std::string_view keepMemoryID);
  void publish(const CorrectionLearningSnapshot& saved);
  // Saves the working copy and makes it the snapshot.
  void adopt(CorrectionLearningSnapshot working);

  OwnerID ownerID_;
  std::shared_ptr<CorrectionLearningStore> store_;
  Now now_;
  Log log_;
  mutable std::mutex lock_;
  CorrectionLearningSnapshot snapshot_;
  // The size of `snapshot_`'s stored text, kept exact through every change.
  std::size_t payloadBytes_ = 0;
  // Held only while a read copies its few entries out or a save swaps new lists in, never across other work: a
  // reader neither waits for a save nor frees the lists a save replaced.
  mutable std::mutex publishedLock_;
  PublishedHotwords published_;
};

}  // namespace roridud
