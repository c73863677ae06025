#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "delivery/AnchoredInsertionReceipt.hpp"
#include "delivery/InsertedTextBounds.hpp"

namespace roridud {

enum class AnchoredInsertionLearningEligibility { automaticCorrection, explicitOnly };
enum class AnchoredInsertionReceiptPurpose { explicitCorrection, automaticCorrection };

// The receipts this process issued, in memory only, so that correction learning trusts an edit only of an
// insertion it made itself, recently, for the purpose at hand. Callers pass their own `now`.
// Threading: `mutex_` guards everything and is held for the whole of each call, pruning included; any thread.
class AnchoredInsertionLedger {
 public:
  static constexpr std::size_t kMaximumEntries = 256;
  static constexpr double kMaximumAgeSeconds = 1800;

  // `bounds`: where the text begins and ends in its field, when the insertion's proof could read its neighbours.
  void record(const AnchoredInsertionReceipt& receipt, AnchoredInsertionLearningEligibility learningEligibility,
              Date now, std::optional<InsertedTextBounds> bounds = std::nullopt);
  // Clearing the learned corrections: no edit of an earlier insertion may teach anything any more.
  void clear();
  [[nodiscard]] bool owns(const AnchoredInsertionReceipt& receipt, AnchoredInsertionReceiptPurpose purpose, Date now);
  // The bounds recorded with a receipt this ledger still owns.
  [[nodiscard]] std::optional<InsertedTextBounds> bounds(const AnchoredInsertionReceipt& receipt, Date now);

 private:
  struct Entry {
    AnchoredInsertionReceipt receipt;
    AnchoredInsertionLearningEligibility learningEligibility;
    std::optional<InsertedTextBounds> bounds;
  };

  void pruneLocked(Date now);

  std::mutex mutex_;
  std::map<std::string, Entry> receipts_;
  std::vector<std::string> order_;
};

}  // namespace roridud
