#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memory/MemoryModel.hpp"
#include "memory/MemoryProposalMetadata.hpp"

namespace roridud {

// The request to remember one exact text.
struct MemoryWriteRequest {
  std::string exactContent;
  // Absent: the one eligible destination is found.
  std::optional<std::string> destinationSourceID;
  std::string namespaceName;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  MemoryOriginTurn originTurn;
  ExplicitMemoryIntent intent = ExplicitMemoryIntent::remember;
};

// The request to forget one exact record of one source.
struct MemoryForgetRequest {
  std::string sourceID;
  std::string namespaceName;
  std::string exactRecordID;
  // What the user asked to forget, shown on the card.
  std::string exactContent;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  MemoryOriginTurn originTurn;
  ExplicitMemoryIntent intent = ExplicitMemoryIntent::forget;
};

// The one object through which memories are proposed: an explicit remember or forget becomes a pending proposal
// in the encrypted store, bound by its digest to one exact destination and the grant current at proposing.
// Nothing reaches a destination here. The exact content lives only in the proposal's sealed store row and the
// card handed back; it is never logged.
//
// The store operations and digests below are shared with saving, reconciling and the card's read-back.
// A reviewed proposal takes effect only through `save`: it is stored `committing` before anything reaches the
// destination, so an effect is never attempted twice; an effect that cannot be proven either way leaves the
// proposal `reconciliationRequired` with a ticket, and only `reconcile` (which asks, never writes again) settles
// it. For the local encrypted destination the effect is one store transaction of this process, so its absence
// after a crash proves it never happened: reconciliation and maintenance then cancel and scrub it (no write is
// made for a confirmation the process did not live to carry out; maintenance names each one on its page). A proposal of any destination whose effect stays unproven keeps its exact content for
// reconciliation only until `effectUnknownRetention` has passed after its review window; maintenance then
// cancels and scrubs it. A proposal that ends (committed or cancelled) loses its exact content in
// the same write.
//
// Threading: any thread; proposing takes no lock of the coordinator (it reads immutable state and writes one
// new record through the store's serial queue). The grant provider and the sources' manifests are read on the
// caller's thread, afresh at every lookup. `lock_` guards only the in-flight set and is never held across a
// store call, an await or a call into a source; every other exclusion is the store's compare-and-update.
class MemoryWriteCoordinator final : public MemoryCardCoordinating {
 public:
  using GrantProvider = std::function<std::map<std::string, MemoryWriteGrant>()>;
  using Now = std::function<Date()>;

  // Proposal expiries are held to this window, in seconds.
  static constexpr double minimumTTL = 30;
  static constexpr double maximumTTL = 3600;
  static constexpr std::size_t maximumContentBytes = 16384;
  static constexpr std::size_t maximumIdentifierBytes = 128;
  static constexpr std::size_t maximumRecordIDBytes = 256;
  static constexpr std::size_t maximumRetentionBytes = 256;
  static constexpr std::string_view forgetShapeRefused = "Forget requires one exact deletable source and record ID.";
  // How long a committed proposal's record is kept after the commit, in seconds (30 days).
  static constexpr double committedRetention = 2'592'000;
  // How long a proposal whose effect stays unproven is kept after its review window, in seconds (30 days).
  static constexpr double effectUnknownRetention = 2'592'000;
  static constexpr std::int64_t maintenancePageLimit = 500;
  static constexpr std::int64_t recoveryCardLimit = 32;

  // Throws ContextSourceError ownerMismatch for a source of another owner, duplicateSource for a second source
  // under one identifier. `store` must outlive the coordinator; `now` defaults to the system's wall clock.
  MemoryWriteCoordinator(OwnerID ownerID, SecureLocalStore& store,
                         const std::vector<std::shared_ptr<PersonalContextSource>>& sources,
                         std::shared_ptr<ContextTombstoneIndex> tombstoneIndex, GrantProvider grantProvider,
                         Now now = {});

  // Destinations that may take a write of this namespace and scope, by source, grant and generation.
  [[nodiscard]] std::vector<MemoryDestinationCandidate> eligibleWriteDestinations(std::string_view namespaceName,
                                                                                  MemoryScope scope) const;
  MemoryCard proposeWrite(const MemoryWriteRequest& request, double ttl);
  MemoryCard proposeWrite(const MemoryWriteRequest& request, const MemoryDestinationCandidate& selectedDestination,
                          double ttl);
  MemoryCard proposeForget(const MemoryForgetRequest& request, double ttl);

  // --- The Memory Card ------------------------------------------------------------------------------------

  // The stored proposal as a card, verified; every state as stored.
  [[nodiscard]] MemoryCard card(const MemoryProposalID& proposalID) override;
  // The verified receipt of a committed proposal; none in any other state.
  [[nodiscard]] std::optional<MemoryCommitReceipt> committedReceiptReadback(const MemoryProposalID& proposalID) override;
  // Withdraws a proposal pending review: cancelled, its exact content removed. memoryCardNotSavable otherwise.
  MemoryCard cancel(const MemoryProposalID& proposalID) override;
  // Commits a pending proposal once through its destination (see the class comment). `cancellation` stands for
  // the caller's task: a typed write whose task ends after the destination answered is not recorded as committed.
  Task<MemorySaveOutcome> save(MemoryProposalID proposalID, CancellationToken cancellation = {}) override;
  // Settles a proposal whose effect is unknown from the destination's evidence, without writing again.
  Task<MemorySaveOutcome> reconcile(MemoryProposalID proposalID, CancellationToken cancellation = {}) override;

  // Told at two moments of every save, on the saving thread: "committing" once that state is durable, "written"
  // once the destination answered and before the commit is recorded. The road tests hold a save there to end the
  // process inside the window a crash can leave; set before the first save.
  void setSaveStageObserver(std::function<void(std::string_view stage)> observer) {
    saveStageObserver_ = std::move(observer);
  }

  // --- Lifecycle maintenance and recovery (background, page by page) ----------------------------------------

  // Cancels and scrubs expired pending proposals, scrubs finished ones still holding content, deletes finished
  // ones past their retention, and settles local proposals whose effect is unknown. Unreadable rows are counted.
  MemoryProposalMaintenancePage maintainProposalLifecycle(const std::optional<MemoryProposalMaintenanceCursor>& cursor);
  // Proposals left `committing` or `reconciliationRequired`, each with its ticket, at most 32 a call. Reads only.
  [[nodiscard]] MemoryEffectUnknownRecoveryPage recoverableEffectUnknownCards(
      std::int64_t limit, const std::optional<MemoryEffectUnknownRecoveryCursor>& cursor);

  // --- State transitions (shared by saving, reconciling, cancelling and maintenance) ------------------------

  // The one way a proposal changes state: checks the pair, rewrites metadata and record in one compare-and-update
  // against the snapshot's revision, and reads the result back verified. A lost race is memoryCardNotSavable, or
  // LocalStoreError "record_revision_conflict" when `preserveRevisionConflict`.
  MemoryProposalSnapshot transition(const MemoryProposalSnapshot& proposal, MemoryCardState target,
                                    const std::optional<MemoryCommitReceipt>& receipt, bool scrubExactContent,
                                    bool preserveRevisionConflict);
  // Brings a finished proposal of the first metadata form, which kept its content, to the scrubbed form.
  MemoryProposalSnapshot scrubLegacyTerminalProposal(const MemoryProposalSnapshot& proposal,
                                                     bool preserveRevisionConflict);
  // Deletes a scrubbed finished proposal whose retention has ended.
  void retireTerminalProposal(const MemoryProposalSnapshot& proposal);

  // --- Saving and reconciling (shared) ----------------------------------------------------------------------

  [[nodiscard]] std::pair<std::shared_ptr<PersonalContextSource>, MemoryWriteGrant> sourceAndCurrentGrant(
      const MemoryProposalMetadata& metadata) const;
  ContextMutationReceipt commitLocal(const PersonalContextSource& source, const ContextRecord& proposalRecord,
                                     const MemoryProposalMetadata& metadata);
  // The local store's evidence that the effect happened; never throws.
  [[nodiscard]] std::optional<ContextMutationReceipt> reconcileLocal(const PersonalContextSource& source,
                                                                     const ContextRecord& proposalRecord,
                                                                     const MemoryProposalMetadata& metadata) const noexcept;
  // The local store's proof that the effect never happened: neither the record a write stores (nor a tombstone
  // of it), nor the tombstone a forget stores together with its deletion.
  [[nodiscard]] bool localEffectProvenAbsent(const PersonalContextSource& source,
                                             const MemoryProposalMetadata& metadata) const noexcept;
  [[nodiscard]] MemoryCommitReceipt validatedCommitReceipt(const ContextRecord& proposalRecord,
                                                           const MemoryProposalMetadata& metadata,
                                                           const ContextMutationReceipt& sourceReceipt) const;
  void persistCommitted(const MemoryProposalSnapshot& proposal, const MemoryCommitReceipt& receipt);
  void restorePendingAfterZeroEffect(const MemoryProposalSnapshot& proposal);
  MemorySaveOutcome markReconciliationRequired(const MemoryProposalSnapshot& proposal);
  [[nodiscard]] static MemoryReconciliationTicket ticket(const MemoryProposalMetadata& metadata);
  [[nodiscard]] static MemoryCard cardOf(const ContextRecord& record, const MemoryProposalMetadata& metadata);

  // --- Proposal records (shared with saving, reconciling and the card) ------------------------------------

  // Stores a new pending proposal after checking it once more against the grant and the manifest; nothing is
  // stored when any step fails.
  MemoryCard persistProposal(MemoryCardMutation mutation, const PersonalContextSource& source,
                             const std::string& namespaceName, MemoryScope scope, MemorySensitivity sensitivity,
                             const MemoryRetentionDisclosure& retention, const MemoryOriginTurn& originTurn,
                             const std::optional<std::string>& targetRecordID, const std::string& exactContent,
                             double ttl, const std::optional<MemoryDestinationCandidate>& selectedDestination);
  // Identity and format only: the digests are checked by `validateDigest`.
  [[nodiscard]] MemoryProposalSnapshot loadProposal(const MemoryProposalID& proposalID);
  void validateDigest(const ContextRecord& record, const MemoryProposalMetadata& metadata) const;
  static void validateMutationShape(const MemoryProposalMetadata& metadata);
  static void validatePersistedCommitReceipt(const ContextRecord& proposalRecord,
                                             const MemoryProposalMetadata& metadata,
                                             const MemoryCommitReceipt& receipt);
  void validateSameProposalBinding(const MemoryProposalSnapshot& current, const MemoryProposalSnapshot& expected) const;
  // The identifier of the memory a proposal writes into the local encrypted source.
  [[nodiscard]] MemoryProposalID localRecordID(const MemoryProposalMetadata& metadata) const;
  [[nodiscard]] static ContextSourceMutation sourceMutation(const ContextRecord& record,
                                                            const MemoryProposalMetadata& metadata);
  // The expiry window a time-to-live is held to; not-a-number counts as the minimum.
  [[nodiscard]] static double clampedTTL(double ttl);

  // --- Grants and destinations ----------------------------------------------------------------------------

  // The grant that permits exactly this mutation at this source, from `grants` or, when none are given, the
  // grant provider asked afresh. Throws memoryGrantRevoked (no grant) or memoryScopeForbidden.
  [[nodiscard]] MemoryWriteGrant exactGrant(const PersonalContextSource& source, std::string_view namespaceName,
                                            MemoryScope scope, ContextMutationKind effect,
                                            const std::optional<std::map<std::string, MemoryWriteGrant>>& grants) const;
  [[nodiscard]] static MemoryRemoteEgress remoteEgress(const PersonalContextSource& source);
  [[nodiscard]] static bool validNamespace(std::string_view namespaceName);
  [[nodiscard]] static bool validOrigin(const MemoryOriginTurn& origin);
  [[nodiscard]] static bool validRetention(const MemoryRetentionDisclosure& retention);
  [[nodiscard]] static bool validContent(std::string_view content);

  // --- Tombstones -----------------------------------------------------------------------------------------

  // The durable mark that (source, record) was forgotten; its identifier depends only on owner, source and
  // record, so forgetting a pair again replaces the row. Reads the clock once.
  [[nodiscard]] TombstoneRecord makeTombstone(const std::string& sourceID, const std::string& recordID,
                                              bool localAtomicDelete) const;
  // Writes the tombstone durably (on the local path deleting the local row in the same transaction), then adds
  // its key to the index; a failure leaves the index as it was.
  void persistTombstone(const std::string& sourceID, const std::string& recordID, bool localAtomicDelete);

  [[nodiscard]] const OwnerID& ownerID() const noexcept { return ownerID_; }
  [[nodiscard]] ContextTombstoneIndex& tombstoneIndex() const noexcept { return *tombstoneIndex_; }

 private:
  [[nodiscard]] std::shared_ptr<PersonalContextSource> resolveWriteDestination(
      const std::optional<std::string>& explicitSourceID, std::string_view namespaceName, MemoryScope scope) const;
  void validateWriteRequest(const MemoryWriteRequest& request) const;

  // Holds a proposal identifier in the in-flight set for its lifetime.
  class InFlight;
  // Inserts the identifier; false when it was already there.
  bool enterInFlight(const std::string& proposalID);
  void leaveInFlight(const std::string& proposalID);

  // How a local proposal whose effect was unknown was settled.
  enum class LocalSettlement { committed, backToReview, cancelled, unproven };
  struct LocalSettled {
    LocalSettlement settlement = LocalSettlement::unproven;
    std::optional<MemoryCommitReceipt> receipt;
    std::optional<MemoryProposalSnapshot> proposal;
  };
  // The local source a proposal targets, when that source is configured and is the local encrypted store.
  [[nodiscard]] std::shared_ptr<PersonalContextSource> localDestination(const MemoryProposalMetadata& metadata) const;
  // A proven absence goes back to review while the window is open only when `reviewAgain` (a save the user has
  // just confirmed again); otherwise the proposal is cancelled and scrubbed.
  LocalSettled settleLocalEffect(const PersonalContextSource& source, const MemoryProposalSnapshot& proposal,
                                 bool preserveRevisionConflict, bool reviewAgain);
  // Save from step "the review window is still open" on, for a proposal that is pending review.
  Task<MemorySaveOutcome> saveFromPending(MemoryProposalSnapshot proposal, CancellationToken cancellation);
  Task<MemorySaveOutcome> reconcileRemote(std::shared_ptr<PersonalContextSource> source, MemoryWriteGrant grant,
                                          MemoryProposalSnapshot proposal, CancellationToken cancellation);
  // Compare-and-update of a proposal to `metadata`, emptying the content when `scrub`, then the verified
  // read-back.
  MemoryProposalSnapshot writeProposal(const MemoryProposalSnapshot& proposal, const MemoryProposalMetadata& metadata,
                                       bool scrub, std::optional<Date> recordExpiresAt, bool preserveRevisionConflict);
  [[nodiscard]] bool isDisguisedProposal(const ContextRecord& record) const;

  const OwnerID ownerID_;
  SecureLocalStore& store_;
  std::map<std::string, std::shared_ptr<PersonalContextSource>> sources_;
  const GrantProvider grantProvider_;
  const std::shared_ptr<ContextTombstoneIndex> tombstoneIndex_;
  const Now now_;
  std::function<void(std::string_view)> saveStageObserver_;
  std::mutex lock_;
  std::set<std::string> inFlight_;
};

// The grant of the built-in local encrypted source, which the runtime composition enters last under
// "local-personal": every namespace, scope and mutation kind the rules allow, no remote writes, generation 0.
[[nodiscard]] MemoryWriteGrant builtinLocalPersonalMemoryWriteGrant();

}  // namespace roridud
