/*
 * A plain value that keeps one utterance's audio together with its turn, text target and commit
 * details, without behaviour of its own.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// A committed utterance waiting for its transcript.
struct PendingDictation {
  Bytes audio;
  std::string appName;
  TurnReference turn;
  std::optional<TargetFingerprint> target;
  std::uint64_t committedAtNanoseconds = 0;
  std::optional<VoiceTurnCommitLane> commitLane;
  bool fallbackStarted = false;
  // Empty while no recovery segment is tied to this utterance.
  std::optional<Uuid> recoverySegmentID;
};

}  // namespace roridud
