#pragma once

#include <optional>
#include <vector>

#include "base/Uuid.hpp"
#include "gateway/TurnReference.hpp"
#include "memory/MemoryModel.hpp"
#include "memory/MemoryWriteCoordinator.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReview.hpp"

namespace roridud {

// The destination choice of a verified remember review among `candidates`, in their order; none for a forget, a
// review whose binding no longer holds, an empty or lookalike list, or a candidate of another namespace or scope
// or with a text that is not one safe line.
[[nodiscard]] std::optional<MemoryDestinationSelectionCard> memoryDestinationSelectionCard(
    const MemoryVoiceTurnReview& review, const std::vector<MemoryDestinationCandidate>& candidates,
    const Uuid& selectionID);

// What the composer needs of the memory writer; its errors pass through.
class MemoryVoiceTurnReviewProposing {
 public:
  virtual ~MemoryVoiceTurnReviewProposing() = default;
  [[nodiscard]] virtual std::vector<MemoryDestinationCandidate> eligibleWriteDestinations(
      std::string_view namespaceName, MemoryScope scope) = 0;
  virtual MemoryCard proposeWrite(const MemoryWriteRequest& request, double ttl) = 0;
  virtual MemoryCard proposeWrite(const MemoryWriteRequest& request, const MemoryDestinationCandidate& selected,
                                  double ttl) = 0;
  virtual MemoryCard proposeForget(const MemoryForgetRequest& request, double ttl) = 0;
};

// The writer the application has: the memory write coordinator.
class MemoryWriteCoordinatorProposing final : public MemoryVoiceTurnReviewProposing {
 public:
  explicit MemoryWriteCoordinatorProposing(MemoryWriteCoordinator& coordinator) : coordinator_(coordinator) {}
  std::vector<MemoryDestinationCandidate> eligibleWriteDestinations(std::string_view namespaceName,
                                                                    MemoryScope scope) override {
    return coordinator_.eligibleWriteDestinations(namespaceName, scope);
  }
  MemoryCard proposeWrite(const MemoryWriteRequest& request, double ttl) override {
    return coordinator_.proposeWrite(request, ttl);
  }
  MemoryCard proposeWrite(const MemoryWriteRequest& request, const MemoryDestinationCandidate& selected,
                          double ttl) override {
    return coordinator_.proposeWrite(request, selected, ttl);
  }
  MemoryCard proposeForget(const MemoryForgetRequest& request, double ttl) override {
    return coordinator_.proposeForget(request, ttl);
  }

 private:
  MemoryWriteCoordinator& coordinator_;
};

enum class MemoryVoiceTurnReviewCompositionError {
  staleTurnIdentity,
  stalePrivacyEpoch,
  invalidReceiptBinding,
  invalidForgetIdentity,
  invalidBrokerProjection,
  destinationSelectionOnlyForWrite,
  invalidDestinationCatalog,
  invalidDestinationSelectionReceipt,
  destinationSelectionCancelled,
};

// Thrown by the composer for its own refusals.
struct MemoryVoiceTurnReviewCompositionFailure {
  MemoryVoiceTurnReviewCompositionError error;
};

// The one way from a verified voice review to a pending proposal: the review must still belong to the turn and
// privacy epoch being projected, and the writer's card must match the review (and the chosen destination) field
// by field before it is handed on. It never saves, cancels or deletes. Stateless; the caller's thread.
class MemoryVoiceTurnReviewComposer {
 public:
  explicit MemoryVoiceTurnReviewComposer(MemoryVoiceTurnReviewProposing& writer) : writer_(writer) {}

  [[nodiscard]] std::vector<MemoryDestinationCandidate> destinationCandidates(const MemoryVoiceTurnReview& review,
                                                                              const TurnReference& expected,
                                                                              std::uint64_t privacyEpoch) const;
  [[nodiscard]] MemoryCard compose(const MemoryVoiceTurnReview& review, const TurnReference& expected,
                                   std::uint64_t privacyEpoch,
                                   const std::optional<MemoryDestinationCandidate>& selectedDestination,
                                   double ttl) const;
  // From a destination choice the user decided: card and receipt are verified against the review first.
  [[nodiscard]] MemoryCard compose(const MemoryVoiceTurnReview& review, const TurnReference& expected,
                                   std::uint64_t privacyEpoch, const MemoryDestinationSelectionCard& selectionCard,
                                   const MemoryDestinationSelectionReceipt& receipt, double ttl) const;

 private:
  MemoryVoiceTurnReviewProposing& writer_;
};

}  // namespace roridud
