#pragma once

#include <memory>

#include "dictation/BoundedSessionNeighbour.hpp"

namespace roridud {

class BoundedRecordingAppController;

// Dictation's view of bounded sessions when the program has bounded recordings (and no bounded conversations
// yet): the recording's phase, its capture buffer and chunks, the fn press that pauses it, the capture limit,
// route changes and capture death, all answered by the recording controller; the conversation side answers
// "none active".
// Threading: main executor.
class BoundedRecordingDictationNeighbour final : public BoundedSessionNeighbour {
 public:
  explicit BoundedRecordingDictationNeighbour(std::shared_ptr<BoundedRecordingAppController> recording)
      : recording_(std::move(recording)) {}

  [[nodiscard]] RecordingPhase recordingPhase() const override;
  [[nodiscard]] bool recordingSessionActive() const override;
  [[nodiscard]] bool recordingStartInFlight() const override;
  [[nodiscard]] bool recordingOwnsCaptureBuffer() const override;
  [[nodiscard]] ConversationPhase conversationPhase() const override { return ConversationPhase::idle; }
  [[nodiscard]] std::optional<TurnReference> conversationTurn() const override { return std::nullopt; }
  [[nodiscard]] bool hasConversationBridge() const override { return false; }
  [[nodiscard]] bool conversationObservedVoice() const override { return false; }
  void swallowNextRecordingFnUp() override;
  void swallowNextConversationFnUp() override {}
  bool takeSwallowedFnUp() override;
  void pauseRecordingForFnVoiceTurn() override;
  void requestConversationCommit(std::uint64_t /*committedAtNanoseconds*/) override {}
  void stopConversationFailSafe() override {}
  void beginConversationBargeIn() override {}
  void stopRecordingForCaptureDeath(const std::string& reason) override;
  void stopConversationForCaptureDeath(const std::string& /*reason*/) override {}
  bool takeCaptureLimit() override;
  RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                         PrivacyEffectPermit capturePermit) override;
  [[nodiscard]] bool conversationOwnsChunk(const std::optional<TurnReference>& /*activeSessionTurn*/,
                                           std::optional<std::uint64_t> /*chunkGeneration*/,
                                           std::optional<std::uint64_t> /*captureGeneration*/) const override {
    return false;
  }
  [[nodiscard]] bool recordingOwnsChunk(const CapturedPCMMetadata& metadata,
                                        std::optional<std::uint64_t> chunkGeneration,
                                        std::optional<std::uint64_t> captureGeneration) const override;
  bool consumeRecordingChunk(ByteView pcm) override;
  void consumeConversationChunk(ByteView /*pcm*/) override {}

 private:
  std::shared_ptr<BoundedRecordingAppController> recording_;
};

}  // namespace roridud
