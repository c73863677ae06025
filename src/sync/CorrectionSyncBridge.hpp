#pragma once

#include <cstdint>
#include <cstddef>

namespace roridud {
class CorrectionLearningEngine;
}

// Carries learned corrections between correction learning and folder sync for one pass: before the folder
// exchange it publishes the promoted lexicon and style corrections and the correction tombstones; after it, it
// hands what other devices published to correction learning's merges. It keeps nothing and writes nothing itself.
// Threading: the caller's thread; each call takes the two engines' locks one after the other, never together.
namespace roridud::sync {

class SyncEngine;

// What a bounded export did: how many it enqueued, and how many it found to publish but left for a later round.
struct SyncExportCount {
  std::size_t enqueued = 0;
  std::size_t waiting = 0;
  // Some of what waits needs a record the merged state has no room for (it waits for good).
  bool recordBoundMet = false;
  friend bool operator==(const SyncExportCount&, const SyncExportCount&) = default;
};

class CorrectionSyncBridge {
 public:
  CorrectionSyncBridge(CorrectionLearningEngine& corrections, SyncEngine& sync) : corrections_(corrections), sync_(sync) {}

  // Enqueues the promoted corrections that are new or improved against the merged state; answers how many.
  std::size_t exportPromotedUpserts();
  // The same into at most `room` outbox rows: when more are due, the most recently updated go first (still
  // enqueued in the order of their local identifiers), the others wait for the room a push makes.
  SyncExportCount exportPromotedUpserts(std::size_t room);
  // Records a deletion for each tombstone above the clock that the merged state does not hold yet; answers how
  // many. Throws SyncError::invalidPayload("invalid correction tombstone") at the first that fails its checks.
  std::size_t exportTombstones(std::uint64_t afterLogicalClock);
  // The same into at most `room` outbox rows, the oldest tombstones first.
  SyncExportCount exportTombstones(std::uint64_t afterLogicalClock, std::size_t room);
  // Hands the merged state's correction tombstones that correction learning does not know to it; answers how many.
  std::size_t importTombstones();
  // Hands every correction record another device published to correction learning; answers how many it applied.
  std::size_t importPromotedUpserts();

 private:
  CorrectionLearningEngine& corrections_;
  SyncEngine& sync_;
};

}  // namespace roridud::sync
