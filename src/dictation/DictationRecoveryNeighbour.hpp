#pragma once

#include <optional>
#include <string>

#include "base/Uuid.hpp"

namespace roridud {

// What dictation uses of long-dictation durability: the checkpoint recovery queue, its quarantine and the discard
// of the current turn's durable delivery. The defaults answer "no recovery queue".
// Threading: main executor; the queue's own lock is taken inside.
class DictationRecoveryNeighbour {
 public:
  virtual ~DictationRecoveryNeighbour() = default;

  [[nodiscard]] virtual bool cleanupQuarantined() const { return false; }
  // The session of the queue's checkpoint segments, when the queue exists and holds segments.
  [[nodiscard]] virtual std::optional<Uuid> activeSessionID() const { return std::nullopt; }
  // The final text of the last complete segment that has one, when the queue holds segments.
  [[nodiscard]] virtual std::optional<std::string> lastCompleteSegmentText() const { return std::nullopt; }
  virtual void discardDurableDeliveryAfterCurrentTurn(const std::string& /*reason*/) {}
  // A new dictation starts: the durable final delivery and the launch-recovery mark are forgotten.
  virtual void resetForNewDictation() {}
  // The 300-second checkpoint of a running dictation.
  virtual void checkpointDictationSegment() {}
};

}  // namespace roridud
