/*
 * Keeps issued receipts up to a limited age and number, and answers whether a given receipt is one
 * of them. The map holds the entries by ID, while the vector keeps the order in which the IDs were
 * first recorded; the two change together under the mutex. Recording and both lookups drop expired
 * entries first, judged by the caller's time.
 */
#include "delivery/AnchoredInsertionLedger.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace roridud {

void AnchoredInsertionLedger::clear() {
  const std::lock_guard guard(mutex_);
  receipts_.clear();
  order_.clear();
}

void AnchoredInsertionLedger::record(const AnchoredInsertionReceipt& receipt,
                                     AnchoredInsertionLearningEligibility learningEligibility, Date now,
                                     std::optional<InsertedTextBounds> bounds) {
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  // Recording a known ID again replaces its entry but keeps its place in the order, so it is not
  // saved from eviction.
  if (!receipts_.contains(receipt.receiptID)) order_.push_back(receipt.receiptID);
  receipts_.insert_or_assign(receipt.receiptID, Entry{receipt, learningEligibility, std::move(bounds)});
  // A 257th entry pushes out the ID at the front, from both containers.
  while (order_.size() > kMaximumEntries) {
    receipts_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

bool AnchoredInsertionLedger::owns(const AnchoredInsertionReceipt& receipt, AnchoredInsertionReceiptPurpose purpose,
                                   Date now) {
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  const auto found = receipts_.find(receipt.receiptID);
  // The whole receipt must be equal, not just its ID, so a copy with another anchor or text hash
  // is not owned.
  if (found == receipts_.end() || !(found->second.receipt == receipt)) return false;
  switch (purpose) {
    case AnchoredInsertionReceiptPurpose::automaticCorrection:
      return found->second.learningEligibility == AnchoredInsertionLearningEligibility::automaticCorrection;
    case AnchoredInsertionReceiptPurpose::explicitCorrection:
      return true;
  }
  return false;
}

std::optional<InsertedTextBounds> AnchoredInsertionLedger::bounds(const AnchoredInsertionReceipt& receipt, Date now) {
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  const auto found = receipts_.find(receipt.receiptID);
  if (found == receipts_.end() || !(found->second.receipt == receipt)) return std::nullopt;
  return found->second.bounds;
}

// The caller must already hold the mutex: a std::mutex cannot be locked again by the same thread.
void AnchoredInsertionLedger::pruneLocked(Date now) {
  std::set<std::string> expired;
  for (const std::string& identifier : order_) {
    const auto found = receipts_.find(identifier);
    // The comparison is strict: a receipt aged exactly 1800 seconds stays.
    if (found == receipts_.end() || now.secondsSince(found->second.receipt.injectedAt) > kMaximumAgeSeconds) {
      expired.insert(identifier);
    }
  }
  if (expired.empty()) return;
  std::erase_if(order_, [&](const std::string& identifier) { return expired.contains(identifier); });
  for (const std::string& identifier : expired) receipts_.erase(identifier);
}

}  // namespace roridud
