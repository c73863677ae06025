#pragma once

#include <optional>

#include "bounded/core/BoundedSessionRecords.hpp"

namespace roridud::BoundedSessionArbiter {

// `pausing`: a recording's segment is being sealed for a pause; the session goes on, paused, once it is durable.
enum class PrivacyPillStatus { preparing, listening, thinking, recording, checkpointing, pausing, paused, ending };

// The facts the always-visible privacy pill shows for the active session.
struct PrivacyPillProjection {
  SessionID sessionID;
  SessionKind kind = SessionKind::conversation;
  PrivacyPillStatus status = PrivacyPillStatus::listening;
  bool microphoneOn = false;
  bool localEncryptedRecording = false;
  bool gatewaySegmentSTTAuthorized = false;
  bool analysisEgressAuthorized = false;
  bool stopVisible = false;
  friend bool operator==(const PrivacyPillProjection&, const PrivacyPillProjection&) = default;
};

// Pure; absent without an active session. `preparing` is never projected: the application shows it itself
// while it sets up a recording's capture.
[[nodiscard]] std::optional<PrivacyPillProjection> privacyPill(const State& state);

}  // namespace roridud::BoundedSessionArbiter
