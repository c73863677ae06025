#pragma once

#include <cstdint>
#include <optional>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "base/Uuid.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

struct BoundedConversationBridgeResult;
struct BoundedRecordingBridgeResult;
struct TurnFinalResult;
struct VoiceTurnSessionTransition;

// The application's copy of one session kind's authority generation. It only moves forward: a result whose
// generation is 0 or older than the copy is a rollback and is refused.
struct BoundedSessionAuthorityGenerationMirror {
  std::uint64_t value = 1;

  // Takes `generation` and answers true, or answers false (a rollback) and stays.
  bool advance(std::uint64_t generation) {
    if (generation == 0 || generation < value) return false;
    value = generation;
    return true;
  }
  friend bool operator==(const BoundedSessionAuthorityGenerationMirror&,
                         const BoundedSessionAuthorityGenerationMirror&) = default;
};

// The one staged bounded-session start: what a voice turn asked for, under the permit it ran with.
struct PendingBoundedSessionStart {
  enum class Kind { conversation, recording, recordingResume };
  Kind kind = Kind::recording;
  TurnReference sourceTurn;
  PrivacyEffectPermit privacyPermit;
  friend bool operator==(const PendingBoundedSessionStart&, const PendingBoundedSessionStart&) = default;
};

// Whether a bridge's start result may be taken as the start the application asked for: the source turn is still
// current, the permit still valid, the result carries no failure and the current authority generation, and the
// started segment (or turn) is exactly the one the snapshot reports. Pure.
namespace BoundedSessionStartReceiptPolicy {
// `sessionID`: nothing for a new recording, the paused session for a resume.
[[nodiscard]] bool acceptsRecording(const BoundedRecordingBridgeResult& result, std::uint64_t authorityGeneration,
                                    const std::optional<Uuid>& sessionID, bool sourceTurnStillCurrent,
                                    bool privacyStillValid);
[[nodiscard]] bool acceptsConversation(const BoundedConversationBridgeResult& result,
                                       std::uint64_t authorityGeneration, bool sourceTurnStillCurrent,
                                       bool privacyStillValid);
}  // namespace BoundedSessionStartReceiptPolicy

// Whether a voice turn's final transcript may start (or end) a bounded recording: an authoritative, complete,
// undegraded transcript of exactly the source turn, with no risk flag and a usable result identifier, whose
// outcome is `record` with a transition of the same action naming no conversation. Pure.
namespace BoundedRecordingAppTransitionAdmissionPolicy {
[[nodiscard]] bool admits(AgentLoopSessionAction action, const TurnReference& sourceTurn, const TurnFinalResult& final,
                          const VoiceTurnSessionTransition& transition);
}  // namespace BoundedRecordingAppTransitionAdmissionPolicy

}  // namespace roridud
