#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/AudioFlowPacket.hpp"

namespace roridud {

// The window's state at one moment.
struct AudioFlowSnapshot {
  std::optional<TurnReference> turn;
  std::int64_t windowBytes = 0;
  std::int64_t maximumFrameBytes = 0;
  std::int64_t highWaterBytes = 0;
  std::int64_t availableCreditBytes = 0;
  std::int64_t pendingBytes = 0;
  std::int64_t inFlightBytes = 0;
  std::int64_t pendingFrames = 0;

  friend bool operator==(const AudioFlowSnapshot&, const AudioFlowSnapshot&) = default;
};

// The client's side of the gateway's credit contract for one stream connection: queues the current turn's
// packets, releases them in order while credit lasts, bounds what it holds, and reports every breach as a
// typed refusal. It decides only; it never sends, logs or times anything. A refused operation leaves the
// window exactly as it was.
// Threading: any thread; every operation holds `lock_` from start to end and calls nothing out.
class AudioSendWindow {
 public:
  enum class FlowError : std::uint8_t {
    staleTurn,
    invalidConfiguration,
    frameTooLarge,
    bufferFull,
    missingRanges,
    invalidGrant,
  };

  // Either the packets that may be sent now (oldest first, possibly none) or one refusal.
  struct Result {
    std::vector<AudioFlowPacket> released;
    std::optional<FlowError> error;

    [[nodiscard]] bool ok() const noexcept { return !error.has_value(); }
  };

  static constexpr std::int64_t streamBufferLimit = 2'097'152;

  explicit AudioSendWindow(std::int64_t maxBufferedBytes = streamBufferLimit);

  // Makes `turn` current: counters to 0, nothing pending, not configured.
  void begin(const TurnReference& turn);
  // With no turn, or the current one: back to idle. Any other turn leaves everything as it was.
  void cancel(const std::optional<TurnReference>& turn);

  [[nodiscard]] Result enqueue(AudioFlowPacket packet);
  // From "turn.ack". An absent maximum frame size is taken as the window size. A turn is configured once.
  [[nodiscard]] Result configure(const TurnReference& turn, std::int64_t windowBytes, std::int64_t initialCreditBytes,
                                 std::optional<std::int64_t> maximumFrameBytes);
  // From "audio.ack". Reported missing ranges are refused: the window never resends.
  [[nodiscard]] Result grant(const TurnReference& turn, std::int64_t releasedCreditBytes, bool hasMissingRanges);

  [[nodiscard]] AudioFlowSnapshot snapshot() const;

 private:
  void resetLocked(std::optional<TurnReference> turn);
  std::vector<AudioFlowPacket> drainLocked();

  mutable std::mutex lock_;
  const std::int64_t maxBufferedBytes_;
  std::optional<TurnReference> turn_;
  std::int64_t windowBytes_ = 0;
  std::int64_t maximumFrameBytes_ = 0;
  std::int64_t availableCreditBytes_ = 0;
  std::deque<AudioFlowPacket> pending_;
  std::int64_t pendingBytes_ = 0;
  std::int64_t inFlightBytes_ = 0;
  bool configured_ = false;
};

[[nodiscard]] std::string_view describe(AudioSendWindow::FlowError error) noexcept;

}  // namespace roridud
