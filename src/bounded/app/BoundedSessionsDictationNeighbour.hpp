#pragma once

#include <memory>

#include "dictation/BoundedSessionNeighbour.hpp"

namespace roridud {

class BoundedConversationAppController;

// Dictation's view of both bounded session kinds: the recording's side answered by the recording's own view, the
// conversation's (its phase and turn, its fn releases, commits, barge-in and fail-safe stop, its chunks) by the
// conversation controller.
// Threading: main executor.
class BoundedSessionsDictationNeighbour final : public BoundedSessionNeighbour {
 public:
  BoundedSessionsDictationNeighbour(BoundedSessionNeighbour& recording,
                                    std::shared_ptr<BoundedConversationAppController> conversation)
      : recording_(recording), conversation_(std::move(conversation)) {}

  [[nodiscard]] RecordingPhase recordingPhase() const override { return recording_.recordingPhase(); }
  [[nodiscard]] bool recordingSessionActive() const override { return recording_.recordingSessionActive(); }
  [[nodiscard]] bool recordingStartInFlight() const override { return recording_.recordingStartInFlight(); }
  [[nodiscard]] bool recordingOwnsCaptureBuffer() const override { return recording_.recordingOwnsCaptureBuffer(); }
  [[nodiscard]] ConversationPhase conversationPhase() const override;
  [[nodiscard]] std::optional<TurnReference> conversationTurn() const override;
  [[nodiscard]] bool hasConversationBridge() const override;
  [[nodiscard]] bool conversationObservedVoice() const override;
  void swallowNextRecordingFnUp() override { recording_.swallowNextRecordingFnUp(); }
  void swallowNextConversationFnUp() override;
  bool takeSwallowedFnUp() override;
  void pauseRecordingForFnVoiceTurn() override { recording_.pauseRecordingForFnVoiceTurn(); }
  void requestConversationCommit(std::uint64_t committedAtNanoseconds) override;
  void stopConversationFailSafe() override;
  void beginConversationBargeIn() override;
  void stopRecordingForCaptureDeath(const std::string& reason) override {
    recording_.stopRecordingForCaptureDeath(reason);
  }
  void stopConversationForCaptureDeath(const std::string& reason) override;
  bool takeCaptureLimit() override { return recording_.takeCaptureLimit(); }
  RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                         PrivacyEffectPermit capturePermit) override {
    return recording_.rebindRecordingCapture(from, to, capturePermit);
  }
  [[nodiscard]] bool conversationOwnsChunk(const std::optional<TurnReference>& activeSessionTurn,
                                           std::optional<std::uint64_t> chunkGeneration,
                                           std::optional<std::uint64_t> captureGeneration) const override;
  [[nodiscard]] bool recordingOwnsChunk(const CapturedPCMMetadata& metadata,
                                        std::optional<std::uint64_t> chunkGeneration,
                                        std::optional<std::uint64_t> captureGeneration) const override {
    return recording_.recordingOwnsChunk(metadata, chunkGeneration, captureGeneration);
  }
  bool consumeRecordingChunk(ByteView pcm) override { return recording_.consumeRecordingChunk(pcm); }
  void consumeConversationChunk(ByteView pcm) override;

 private:
  BoundedSessionNeighbour& recording_;
  std::shared_ptr<BoundedConversationAppController> conversation_;
};

}  // namespace roridud
