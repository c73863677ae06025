#pragma once

#include "dictation/BoundedSessionNeighbour.hpp"

namespace roridud {

// Bounded sessions (long conversations and long recordings from the same key) while this program has none: no
// recording, no conversation, nothing owned or swallowed. Named, so that its use shows where the feature is absent.
// Threading: main executor.
class NoBoundedSessions : public BoundedSessionNeighbour {
 public:
  [[nodiscard]] RecordingPhase recordingPhase() const override { return RecordingPhase::idle; }
  [[nodiscard]] bool recordingSessionActive() const override { return false; }
  [[nodiscard]] bool recordingStartInFlight() const override { return false; }
  [[nodiscard]] bool recordingOwnsCaptureBuffer() const override { return false; }
  [[nodiscard]] ConversationPhase conversationPhase() const override { return ConversationPhase::idle; }
  [[nodiscard]] std::optional<TurnReference> conversationTurn() const override { return std::nullopt; }
  [[nodiscard]] bool hasConversationBridge() const override { return false; }
  [[nodiscard]] bool conversationObservedVoice() const override { return false; }
  void swallowNextRecordingFnUp() override {}
  void swallowNextConversationFnUp() override {}
  bool takeSwallowedFnUp() override { return false; }
  void pauseRecordingForFnVoiceTurn() override {}
  void requestConversationCommit(std::uint64_t /*committedAtNanoseconds*/) override {}
  void stopConversationFailSafe() override {}
  void beginConversationBargeIn() override {}
  void stopRecordingForCaptureDeath(const std::string& /*reason*/) override {}
  void stopConversationForCaptureDeath(const std::string& /*reason*/) override {}
  bool takeCaptureLimit() override { return false; }
  RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt /*from*/, CaptureGenerationReceipt /*to*/,
                                         PrivacyEffectPermit /*capturePermit*/) override {
    return RecordingRebind::refused;
  }
  [[nodiscard]] bool conversationOwnsChunk(const std::optional<TurnReference>& /*activeSessionTurn*/,
                                           std::optional<std::uint64_t> /*chunkGeneration*/,
                                           std::optional<std::uint64_t> /*captureGeneration*/) const override {
    return false;
  }
  [[nodiscard]] bool recordingOwnsChunk(const CapturedPCMMetadata& /*metadata*/,
                                        std::optional<std::uint64_t> /*chunkGeneration*/,
                                        std::optional<std::uint64_t> /*captureGeneration*/) const override {
    return false;
  }
  bool consumeRecordingChunk(ByteView /*pcm*/) override { return false; }
  void consumeConversationChunk(ByteView /*pcm*/) override {}
};

}  // namespace roridud
