#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// What dictation uses of long-dictation durability, which owns the checkpoint recovery queue and the state of a
// long dictation (its finished segments, the continuation, the requested final): the quarantine, the context the
// segments give, and the resets at a start, a commit and a settlement. The defaults answer "no recovery queue,
// no long dictation".
// Threading: main executor; the queue's own lock is taken inside.
class DictationRecoveryNeighbour {
 public:
  virtual ~DictationRecoveryNeighbour() = default;

  [[nodiscard]] virtual bool cleanupQuarantined() const { return false; }
  // The final text of the last complete segment of the recovery queue that has one.
  [[nodiscard]] virtual std::optional<std::string> lastCompleteSegmentText() const { return std::nullopt; }
  // The final text of the last finished segment of the running long dictation.
  [[nodiscard]] virtual std::optional<std::string> lastDictationSegmentText() const { return std::nullopt; }
  // A new gesture found finished segments of an earlier long dictation: they are dropped with the current turn's
  // durable delivery ("new_gesture_drops_stale_segments"). Whether there were any.
  virtual bool dropStaleDictationSegments() { return false; }
  // A new dictation starts: the segments, the continuation, the last checkpoint time, the durable final delivery,
  // the requested final and the launch-recovery mark are forgotten.
  virtual void resetForNewDictation() {}
  // The commit of a dictation whose segments wait in the queue (when recovery is usable and has an active
  // session) is remembered for the ordered final.
  virtual void recordDurableFinalCommit(std::uint64_t /*committedAtNanoseconds*/, VoiceTurnCommitLane /*lane*/) {}
  // A dictation turn was settled: the requested final, the continuation and the segments are forgotten.
  virtual void clearForSettledDictationTurn() {}
  // The 300-second checkpoint of a running dictation.
  virtual void checkpointDictationSegment() {}
};

}  // namespace roridud
