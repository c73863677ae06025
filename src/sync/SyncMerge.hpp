#pragma once

#include <string>
#include <vector>

#include "sync/SyncEnvelope.hpp"

// The one merge rule every device applies, so that devices that have seen the same operations hold the same
// entries whatever order the operations arrived in: the higher logical clock wins, then the greater source device
// identifier, then the greater canonical digest; deletions are final and event records append-only.
namespace roridud::sync {

// SHA-256 of the value's sync JSON text, as 64 lower-case hex digits; only breaks ties, never stored.
[[nodiscard]] std::string canonicalDigest(const SyncVersionedRecord& record);
[[nodiscard]] std::string canonicalDigest(const SyncDeletion& deletion);

// Merges one operation into entries kept in key order (`sortEntries`), keeping that order; true when they changed. Throws SyncError (kind mismatch,
// capacityExceeded, appendOnlyConflict, malformedEnvelope) before changing anything.
bool merge(const SyncOperation& operation, std::vector<SyncMergedEntry>& entries);

void sortEntries(std::vector<SyncMergedEntry>& entries);

}  // namespace roridud::sync
