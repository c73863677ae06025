#pragma once

#include "privacy/BoundedSessionPrivacyBridges.hpp"

namespace roridud {

// The bounded sessions as a privacy boundary reaches them while this program has none: no bridge, no session; a
// boundary's completion follows at once. Named, so that its use shows where the feature is absent.
// Threading: main executor.
class NoBoundedSessionPrivacyBridges : public BoundedSessionPrivacyBridges {
 public:
  [[nodiscard]] bool hasConversationBridge() const override { return false; }
  [[nodiscard]] bool hasBoundedConversationTurn() const override { return false; }
  void applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> /*reason*/,
                                        std::function<void()> done) override { done(); }
  [[nodiscard]] bool hasRecordingBridge() const override { return false; }
  [[nodiscard]] std::optional<Uuid> boundedRecordingSessionID() const override { return std::nullopt; }
  [[nodiscard]] std::uint64_t boundedRecordingAuthority() const override { return 0; }
  void applyRecordingPrivacyBoundary(const Uuid& /*sessionID*/,
                                     std::optional<BoundedSessionPrivacyBoundaryReason> /*reason*/,
                                     std::uint64_t /*authorityGeneration*/,
                                     std::function<void(RecordingResult)> completion) override { completion({}); }
  void consumeBoundedRecordingBridgeResult(const RecordingResult& /*result*/) override {}
  [[nodiscard]] bool boundedRecordingOwnsMicrophone() const override { return false; }
  void stopBoundedRecordingCaptureForPrivacy() override {}
  [[nodiscard]] bool boundedRecordingSessionExists() const override { return false; }
  [[nodiscard]] bool boundedRecordingStartInFlight() const override { return false; }
  void clearBoundedRecordingSwallowNextFnUp() override {}
};

}  // namespace roridud
