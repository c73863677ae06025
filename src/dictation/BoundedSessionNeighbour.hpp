#pragma once

#include <cstdint>
#include <optional>

#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CaptureGenerationReceipt.hpp"
#include "audio/CapturedPCMMetadata.hpp"
#include "base/Bytes.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// What dictation uses of bounded sessions (long conversations and long recordings started from the same key).
// The defaults answer "none active", and the dictation road works with them.
// Threading: main executor.
class BoundedSessionNeighbour {
 public:
  enum class RecordingPhase { idle, recording, checkpointing, paused, ending, poisoned };
  enum class ConversationPhase { idle, capturing, thinking, speaking, poisoned };

  virtual ~BoundedSessionNeighbour() = default;

  [[nodiscard]] virtual RecordingPhase recordingPhase() const { return RecordingPhase::idle; }
  // A recording bridge and session identifier exist.
  [[nodiscard]] virtual bool recordingSessionActive() const { return false; }
  [[nodiscard]] virtual bool recordingStartInFlight() const { return false; }
  // A physical capture binding or a checkpoint continuation is set: the recording owns the capture buffer.
  [[nodiscard]] virtual bool recordingOwnsCaptureBuffer() const { return false; }
  [[nodiscard]] virtual ConversationPhase conversationPhase() const { return ConversationPhase::idle; }
  [[nodiscard]] virtual std::optional<TurnReference> conversationTurn() const { return std::nullopt; }
  [[nodiscard]] virtual bool hasConversationBridge() const { return false; }
  [[nodiscard]] virtual bool conversationObservedVoice() const { return false; }

  // The next fn release is swallowed; `takeSwallowedFnUp` clears the recording's flag, else the conversation's,
  // and answers whether one was set.
  virtual void swallowNextRecordingFnUp() {}
  virtual void swallowNextConversationFnUp() {}
  virtual bool takeSwallowedFnUp() { return false; }

  // Pauses the running recording for a spoken control turn, retrying while the bridge is busy.
  virtual void pauseRecordingForFnVoiceTurn() {}
  virtual void requestConversationCommit(std::uint64_t /*committedAtNanoseconds*/) {}
  virtual void stopConversationFailSafe() {}
  virtual void beginConversationBargeIn() {}
  // A capture death while a recording session is active: the recording seals exactly instead.
  virtual void stopRecordingForCaptureDeath(const std::string& /*reason*/) {}
  // The capture reached its byte limit: a bound recording segment checkpoints, a continuation already between
  // segments does nothing. False when no recording owns the capture.
  virtual bool takeCaptureLimit() { return false; }
  // The recording's capture binding (or its continuation) follows the capture from `from` to `to` after a route
  // change, under the capture's privacy permit.
  enum class RecordingRebind { refused, binding, continuation };
  virtual RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt /*from*/, CaptureGenerationReceipt /*to*/,
                                                 PrivacyEffectPermit /*capturePermit*/) {
    return RecordingRebind::refused;
  }

  // Chunk ownership, for a chunk of `chunkGeneration` while dictation's buffer generation is `captureGeneration`.
  [[nodiscard]] virtual bool conversationOwnsChunk(const std::optional<TurnReference>& /*activeSessionTurn*/,
                                                   std::optional<std::uint64_t> /*chunkGeneration*/,
                                                   std::optional<std::uint64_t> /*captureGeneration*/) const {
    return false;
  }
  [[nodiscard]] virtual bool recordingOwnsChunk(const CapturedPCMMetadata& /*metadata*/,
                                                std::optional<std::uint64_t> /*chunkGeneration*/,
                                                std::optional<std::uint64_t> /*captureGeneration*/) const {
    return false;
  }
  // A chunk the recording owns, captured with no assistant playback: true when the recording consumed it (its
  // checkpoint continuation is pending, or its segment's detector analysed it) and it must not be forwarded.
  virtual bool consumeRecordingChunk(ByteView /*pcm*/) { return false; }
  // A chunk the conversation owns, captured with no assistant playback: its detector analyses it.
  virtual void consumeConversationChunk(ByteView /*pcm*/) {}
};

}  // namespace roridud
