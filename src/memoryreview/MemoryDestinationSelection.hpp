#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "memory/MemoryModel.hpp"

// The choice among several memory destinations before a write is proposed: the card shown, closed by a digest
// over everything shown and everything a later write depends on; the user's decision; and the receipt that binds
// the decision to the card and to the one presentation it was taken on. Pure values; any thread.
namespace roridud {

struct MemoryDestinationSelectionCard {
  Uuid selectionID{Uuid::ByteArray{}};
  std::string exactContent;
  std::string namespaceName;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  std::vector<MemoryDestinationCandidate> candidates;
  MemoryOriginTurn originTurn;
  std::uint64_t privacyEpoch = 0;
  std::string voiceReviewReceiptDigest;
  std::string bindingDigest;

  // The binding digest of the card's own fields: the empty text when they cannot be encoded.
  [[nodiscard]] std::string computedBindingDigest() const;
  [[nodiscard]] bool hasValidBinding() const;
  friend bool operator==(const MemoryDestinationSelectionCard&, const MemoryDestinationSelectionCard&) = default;
};

// The user's answer: the chosen candidate, or none for a cancelled choice.
struct MemoryDestinationSelectionDecision {
  std::optional<MemoryDestinationCandidate> selected;
  [[nodiscard]] static MemoryDestinationSelectionDecision cancelled() { return {}; }
  [[nodiscard]] bool isCancelled() const { return !selected; }
  friend bool operator==(const MemoryDestinationSelectionDecision&, const MemoryDestinationSelectionDecision&) = default;
};

struct MemoryDestinationSelectionReceipt {
  Uuid selectionID{Uuid::ByteArray{}};
  Uuid presentationID{Uuid::ByteArray{}};
  std::string cardBindingDigest;
  MemoryDestinationSelectionDecision decision;
  std::string receiptDigest;

  // A receipt over the four values, its digest computed from them.
  [[nodiscard]] static MemoryDestinationSelectionReceipt make(const Uuid& selectionID, const Uuid& presentationID,
                                                              std::string cardBindingDigest,
                                                              MemoryDestinationSelectionDecision decision);
  // The empty text when the material cannot be encoded.
  [[nodiscard]] static std::string digest(const Uuid& selectionID, const Uuid& presentationID,
                                          const std::string& cardBindingDigest,
                                          const MemoryDestinationSelectionDecision& decision);
  // The receipt belongs to this card (same selection and card digest, a chosen candidate is one of the card's)
  // and its digest recomputes. The presentation is the presentation binding's to check.
  [[nodiscard]] bool hasValidBinding(const MemoryDestinationSelectionCard& card) const;
  friend bool operator==(const MemoryDestinationSelectionReceipt&, const MemoryDestinationSelectionReceipt&) = default;
};

// No two candidates look alike on screen: their discriminators differ, and so do their labels (discriminator,
// display name, namespace and egress).
[[nodiscard]] bool hasUniquePresentationIdentities(const std::vector<MemoryDestinationCandidate>& candidates);

}  // namespace roridud
