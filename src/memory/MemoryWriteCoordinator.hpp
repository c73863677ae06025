#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
// Threading: any thread; proposing takes no lock of the coordinator (it reads immutable state and writes one
// new record through the store's serial queue). The grant provider and the sources' manifests are read on the
// caller's thread, afresh at every lookup.
class MemoryWriteCoordinator {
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

  const OwnerID ownerID_;
  SecureLocalStore& store_;
  std::map<std::string, std::shared_ptr<PersonalContextSource>> sources_;
  const GrantProvider grantProvider_;
  const std::shared_ptr<ContextTombstoneIndex> tombstoneIndex_;
  const Now now_;
};

// The grant of the built-in local encrypted source, which the runtime composition enters last under
// "local-personal": every namespace, scope and mutation kind the rules allow, no remote writes, generation 0.
[[nodiscard]] MemoryWriteGrant builtinLocalPersonalMemoryWriteGrant();

}  // namespace roridud
