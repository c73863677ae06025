#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/PlaybackMuteReceipt.hpp"
#include "base/Bytes.hpp"

namespace roridud {

// A playback that will never finish normally: the utterance's sample receipt, the playback epoch it was scheduled
// in and the generation that failed.
struct PlaybackStallReceipt {
  std::string sampleReceiptID;
  std::uint64_t playbackEpoch = 0;
  std::uint64_t engineGeneration = 0;

  friend bool operator==(const PlaybackStallReceipt&, const PlaybackStallReceipt&) = default;
};

// The speech player as the speech coordinator holds it: chunks of 24 kHz mono 16-bit PCM in, proof of the first
// audible sample, of the drain, or of a stall out, each on the main executor.
// Threading: `play` and `playbackIdle` from any thread; the callbacks are set once, on main, before playback.
class PCMPlaying {
 public:
  using FirstPlaybackSample = std::function<void(std::optional<std::string> sampleReceiptID, std::uint64_t at)>;
  using PlaybackDrained = std::function<void(std::optional<std::string> sampleReceiptID, bool renderedAudible)>;
  using PlaybackRenderStalled = std::function<void(PlaybackStallReceipt)>;

  virtual ~PCMPlaying() = default;

  virtual void setOnFirstPlaybackSample(FirstPlaybackSample callback) = 0;
  virtual void setOnPlaybackDrained(PlaybackDrained callback) = 0;
  virtual void setOnPlaybackRenderStalled(PlaybackRenderStalled callback) = 0;

  // True when the chunk was enqueued or held for later; false when refused.
  virtual bool play(Bytes pcm16, std::optional<std::string> correlationID,
                    std::optional<std::string> sampleReceiptID) = 0;
  // The completion receives the mute receipt, or nothing when the mute could not be proven.
  virtual void stopPlayback(std::function<void(std::optional<PlaybackMuteReceipt>)> completion) = 0;
  [[nodiscard]] virtual bool playbackIdle() const = 0;

  // What is being played now, read together: the sample receipt of the audio and its physical playback
  // generation; either may be absent (nothing scheduled, or the generation not yet known).
  struct CurrentPlayback {
    std::optional<std::string> sampleReceiptID;
    std::optional<std::uint64_t> generation;
  };
  [[nodiscard]] virtual CurrentPlayback currentPlayback() const = 0;
};

}  // namespace roridud
