#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Bytes.hpp"
#include "durability/PendingAudio.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// The committed utterance of a dictation turn that awaits its transcript. The text target captured when the
// dictation started stays with the dictation controller, which owns this value.
struct PendingDictation {
  PendingAudio audio;
  std::string appName;
  TurnReference turn;
  std::uint64_t committedAtNanoseconds = 0;
  std::optional<VoiceTurnCommitLane> commitLane;
  // The whole-utterance upload was started for it: it never runs twice.
  bool fallbackStarted = false;
  // The checkpoint segment of the recovery queue that holds this utterance's audio.
  std::optional<Uuid> recoverySegmentID;
};

}  // namespace roridud
