#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/SyntheticCapture.hpp"
#include "base/Bytes.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

// The microphone of QA runs and end-to-end tests: holds one armed recording or a staged series bound to SHA-256
// digests, and feeds a recording into the capture path one chunk per interval on a timer, so that it is
// deterministic under a manual clock and real-time under the system clock.
// Threading: arming, staging, taking and `start` from the owner's thread; ticks, chunk delivery on
// `feedExecutor`; completions on `completionExecutor`; `stop` from any thread. One std::mutex guards the plans,
// the timer and the feed's generation and totals; the running feed and its read offset belong to `feedExecutor`.
class SyntheticCaptureSource : public std::enable_shared_from_this<SyntheticCaptureSource> {
 public:
  static constexpr std::size_t kMaximumStagedCaptures = 8;

  // Delivers one chunk through the capture path; answers the bytes it accepted (0 when it refused the chunk).
  using ChunkSink = std::function<std::size_t(ByteView pcm16, MonotonicPCMSampleInterval sampleInterval)>;

  // The clock and both executors must outlive the source.
  [[nodiscard]] static std::shared_ptr<SyntheticCaptureSource> make(Clock& clock, Executor& feedExecutor,
                                                                    Executor& completionExecutor,
                                                                    std::size_t captureByteLimit);
  SyntheticCaptureSource(const SyntheticCaptureSource&) = delete;
  SyntheticCaptureSource& operator=(const SyntheticCaptureSource&) = delete;
  ~SyntheticCaptureSource();

  // Arms one recording for the next start; throws Error<SyntheticCaptureError>(planInvalid) while capturing,
  // while one is armed, or for an invalid recording or pacing.
  void arm(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
           std::function<void(SyntheticCaptureReceipt)> completion, bool capturing);
  // Replaces the staged series; answers its length. Only while physical capture is disabled.
  std::size_t stage(std::vector<StagedSyntheticCapturePlan> plans);
  // Drops the staged series (nothing when none is staged).
  void clearStaged();
  void setPhysicalCaptureDisabled(bool disabled);
  [[nodiscard]] bool physicalCaptureDisabled() const;

  [[nodiscard]] std::optional<SyntheticCapture> takeArmed();
  // The next staged recording whose audio still matches its digest; a mismatch empties the whole series.
  [[nodiscard]] std::optional<SyntheticCapture> takeStaged();

  // Starts feeding `capture` into `sink`; `beforeEmission` runs once, before the first chunk can be emitted.
  // A running feed is replaced.
  void start(SyntheticCapture capture, ChunkSink sink, const std::function<void()>& beforeEmission = {});
  // Ends the feed: no later tick delivers or counts a chunk, and a pending completion is not called.
  void stop();

  [[nodiscard]] bool active() const;
  [[nodiscard]] SyntheticCaptureReceipt totals() const;

  [[nodiscard]] static std::string digest(ByteView bytes);

 private:
  struct Feed {
    std::uint64_t generation = 0;
    SyntheticCapture capture;
    ChunkSink sink;
    std::size_t offset = 0;
  };

  SyntheticCaptureSource(Clock& clock, Executor& feedExecutor, Executor& completionExecutor,
                         std::size_t captureByteLimit);
  [[nodiscard]] bool isValid(const Bytes& pcm16, int chunkMilliseconds, double realTimeFactor) const;
  static SyntheticCapture makeCapture(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                                      std::optional<std::string> expectedSHA256,
                                      std::function<void(SyntheticCaptureReceipt)> completion);
  void beginOnFeed(std::uint64_t generation);
  void tick(std::uint64_t generation);

  Clock& clock_;
  Executor& feedExecutor_;
  Executor& completionExecutor_;
  const std::size_t captureByteLimit_;

  mutable std::mutex mutex_;
  std::optional<SyntheticCapture> armed_;
  std::vector<SyntheticCapture> staged_;
  bool physicalCaptureDisabled_ = false;
  std::uint64_t generation_ = 0;
  bool active_ = false;
  SyntheticCaptureReceipt totals_;
  std::optional<Feed> pendingFeed_;  // handed from `start` to the feed executor
  TimerHandle timer_;

  // Feed executor only.
  std::optional<Feed> feed_;
};

}  // namespace roridud
