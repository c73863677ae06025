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
// `NoBoundedSessions` answers "none active" while the program has none, and the dictation road works with it.
// Threading: main executor.
class BoundedSessionNeighbour {
 public:
  enum class RecordingPhase { idle, recording, checkpointing, paused, ending, poisoned };
  enum class ConversationPhase { idle, capturing, thinking, speaking, poisoned };

  virtual ~BoundedSessionNeighbour() = default;

  [[nodiscard]] virtual RecordingPhase recordingPhase() const = 0;
  // A recording bridge and session identifier exist.
  [[nodiscard]] virtual bool recordingSessionActive() const = 0;
  [[nodiscard]] virtual bool recordingStartInFlight() const = 0;
  // A physical capture binding or a checkpoint continuation is set: the recording owns the capture buffer.
  [[nodiscard]] virtual bool recordingOwnsCaptureBuffer() const = 0;
  [[nodiscard]] virtual ConversationPhase conversationPhase() const = 0;
  [[nodiscard]] virtual std::optional<TurnReference> conversationTurn() const = 0;
  [[nodiscard]] virtual bool hasConversationBridge() const = 0;
  [[nodiscard]] virtual bool conversationObservedVoice() const = 0;

  // The next fn release is swallowed; `takeSwallowedFnUp` clears the recording's flag, else the conversation's,
  // and answers whether one was set.
  virtual void swallowNextRecordingFnUp() = 0;
  virtual void swallowNextConversationFnUp() = 0;
  virtual bool takeSwallowedFnUp() = 0;

  // Pauses the running recording for a spoken control turn, retrying while the bridge is busy.
  virtual void pauseRecordingForFnVoiceTurn() = 0;
  virtual void requestConversationCommit(std::uint64_t committedAtNanoseconds) = 0;
  virtual void stopConversationFailSafe() = 0;
  virtual void beginConversationBargeIn() = 0;
  // A capture death while a recording session is active: the recording seals exactly instead.
  virtual void stopRecordingForCaptureDeath(const std::string& reason) = 0;
  // A capture death while a conversation's turn listens (dictation has closed the capture and its turn out): the
  // conversation stops fail-closed.
  virtual void stopConversationForCaptureDeath(const std::string& reason) = 0;
  // The capture reached its byte limit: a bound recording segment checkpoints, a continuation already between
  // segments does nothing. False when no recording owns the capture.
  virtual bool takeCaptureLimit() = 0;
  // The recording's capture binding (or its continuation) follows the capture from `from` to `to` after a route
  // change, under the capture's privacy permit.
  enum class RecordingRebind { refused, binding, continuation };
  virtual RecordingRebind rebindRecordingCapture(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                                 PrivacyEffectPermit capturePermit) = 0;

  // Chunk ownership, for a chunk of `chunkGeneration` while dictation's buffer generation is `captureGeneration`.
  [[nodiscard]] virtual bool conversationOwnsChunk(const std::optional<TurnReference>& activeSessionTurn,
                                                   std::optional<std::uint64_t> chunkGeneration,
                                                   std::optional<std::uint64_t> captureGeneration) const = 0;
  [[nodiscard]] virtual bool recordingOwnsChunk(const CapturedPCMMetadata& metadata,
                                                std::optional<std::uint64_t> chunkGeneration,
                                                std::optional<std::uint64_t> captureGeneration) const = 0;
  // A chunk the recording owns, captured with no assistant playback: true when the recording consumed it (its
  // checkpoint continuation is pending, or its segment's detector analysed it) and it must not be forwarded.
  virtual bool consumeRecordingChunk(ByteView pcm) = 0;
  // A chunk the conversation owns, captured with no assistant playback: its detector analyses it.
  virtual void consumeConversationChunk(ByteView pcm) = 0;
};

}  // namespace roridud
