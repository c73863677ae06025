#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Uuid.hpp"
#include "privacy/PrivacyReason.hpp"

namespace roridud {

// The bounded conversation and recording sessions as a privacy boundary reaches them. Until bounded sessions
// land, `NoBoundedSessionPrivacyBridges` answers "no bridge, no session".
// Threading: every method is called on the main executor; completions run there too.
class BoundedSessionPrivacyBridges {
 public:
  // One answer of the recording bridge; `detail` is the bridge's own result, handed back unchanged.
  struct RecordingResult {
    bool operationInFlight = false;
    std::shared_ptr<const void> detail;
  };

  BoundedSessionPrivacyBridges() = default;
  BoundedSessionPrivacyBridges(const BoundedSessionPrivacyBridges&) = delete;
  BoundedSessionPrivacyBridges& operator=(const BoundedSessionPrivacyBridges&) = delete;
  virtual ~BoundedSessionPrivacyBridges() = default;

  [[nodiscard]] virtual bool hasConversationBridge() const = 0;
  [[nodiscard]] virtual bool hasBoundedConversationTurn() const = 0;
  // Applies the boundary (or, for nullopt, stops explicitly with the fn voice turn as source), consumes the
  // bridge's result and then calls `done`.
  virtual void applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                                std::function<void()> done) = 0;

  [[nodiscard]] virtual bool hasRecordingBridge() const = 0;
  [[nodiscard]] virtual std::optional<Uuid> boundedRecordingSessionID() const = 0;
  [[nodiscard]] virtual std::uint64_t boundedRecordingAuthority() const = 0;
  // One call of the recording bridge: the boundary, or for nullopt an explicit stop.
  virtual void applyRecordingPrivacyBoundary(const Uuid& sessionID,
                                             std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                             std::uint64_t authorityGeneration,
                                             std::function<void(RecordingResult)> completion) = 0;
  virtual void consumeBoundedRecordingBridgeResult(const RecordingResult& result) = 0;

  // A bounded recording's capture binding or checkpoint continuation holds the microphone.
  [[nodiscard]] virtual bool boundedRecordingOwnsMicrophone() const = 0;
  // Stops that capture asynchronously for its own engine receipt, showing the privacy pill "ending" with the
  // microphone on, and off once the engine reports a complete, drained stop of exactly that capture.
  virtual void stopBoundedRecordingCaptureForPrivacy() = 0;
  [[nodiscard]] virtual bool boundedRecordingSessionExists() const = 0;
  [[nodiscard]] virtual bool boundedRecordingStartInFlight() const = 0;
  virtual void clearBoundedRecordingSwallowNextFnUp() = 0;
};

}  // namespace roridud
