#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "durability/DeliveredTurnRecord.hpp"

namespace roridud {

// The last few texts confirmed written into other applications, newest last, for read-back and spoken
// corrections. Memory only: a restart starts empty.
// Threading: any thread; `lock_` guards `entries_` for the whole of each instance operation.
class RecentDeliveryLog {
 public:
  static constexpr std::size_t maximumEntries = 8;
  static constexpr double referenceWindowSeconds = 600.0;

  // Replaces the turn's earlier entry, then drops the oldest beyond eight.
  void append(DeliveredTurnRecord record);
  void clear();
  [[nodiscard]] std::vector<DeliveredTurnRecord> entries() const;

  // The newest entry when it is at most 600 seconds old.
  [[nodiscard]] std::optional<DeliveredTurnRecord> immediatePreviousDelivery(Date now) const;
  // The newest entry when it is a verbatim delivery with a receipt and a target, at most 600 seconds old;
  // an older entry is never offered in its place.
  [[nodiscard]] std::optional<DeliveredTurnRecord> latestFidelityAnchored(Date now) const;
  // The newest entry of that result, when it is a verbatim delivery; any age, receipt or not.
  [[nodiscard]] std::optional<DeliveredTurnRecord> fidelityEntryForAutomaticReadback(std::string_view resultID) const;

  // Whether the cue's match key is non-empty and occurs in the key of the record's final text.
  [[nodiscard]] static bool matches(std::string_view cue, const DeliveredTurnRecord& record);
  // NFKC, lower-cased, reduced to letters, marks and numbers.
  [[nodiscard]] static std::string matchKey(std::string_view text);

 private:
  mutable std::mutex lock_;
  std::vector<DeliveredTurnRecord> entries_;
};

}  // namespace roridud
