/*
 * Feeds recorded PCM to a sink in timed chunks, as a microphone would. Captures are prepared by
 * arm or stage, handed out once by takeArmed or takeStaged, and played by start. The generation
 * number ties timer ticks and the completion to one start, so work left from an earlier feed ends
 * without effect. The mutex guards the shared state, while feed_ is touched just by beginOnFeed
 * and tick on the feed executor.
 */
#include "audio/SyntheticCaptureSource.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Error.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {

namespace {
// 24 samples of 2 bytes each.
constexpr std::int64_t kSyntheticBytesPerMillisecond = 48;  // 24 kHz mono 16-bit
constexpr std::int64_t kSyntheticSampleRate = 24'000;
}  // namespace

std::shared_ptr<SyntheticCaptureSource> SyntheticCaptureSource::make(Clock& clock, Executor& feedExecutor,
                                                                     Executor& completionExecutor,
                                                                     std::size_t captureByteLimit) {
  // The callbacks rely on weak_from_this, which needs an object owned by a shared_ptr.
  return std::shared_ptr<SyntheticCaptureSource>(
      new SyntheticCaptureSource(clock, feedExecutor, completionExecutor, captureByteLimit));
}

SyntheticCaptureSource::SyntheticCaptureSource(Clock& clock, Executor& feedExecutor, Executor& completionExecutor,
                                               std::size_t captureByteLimit)
    : clock_(clock),
      feedExecutor_(feedExecutor),
      completionExecutor_(completionExecutor),
      captureByteLimit_(captureByteLimit) {}

SyntheticCaptureSource::~SyntheticCaptureSource() { timer_.cancel(); }

std::string SyntheticCaptureSource::digest(ByteView bytes) { return crypto::sha256Hex(bytes); }

bool SyntheticCaptureSource::isValid(const Bytes& pcm16, int chunkMilliseconds, double realTimeFactor) const {
  // An even size means whole 16-bit samples. The bounds on the factor also rule out a division by
  // zero in makeCapture.
  return !pcm16.empty() && pcm16.size() % 2 == 0 && pcm16.size() <= captureByteLimit_ && chunkMilliseconds >= 10 &&
         chunkMilliseconds <= 100 && std::isfinite(realTimeFactor) && realTimeFactor >= 0.25 &&
         realTimeFactor <= 8;
}

SyntheticCapture SyntheticCaptureSource::makeCapture(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                                                     std::optional<std::string> expectedSHA256,
                                                     std::function<void(SyntheticCaptureReceipt)> completion) {
  SyntheticCapture capture;
  capture.pcm16 = std::make_shared<const Bytes>(std::move(pcm16));
  // The factor changes the pace, not the chunk size: 20 ms at factor 2 gives 960 bytes every 10
  // ms.
  capture.chunkBytes = static_cast<std::size_t>(chunkMilliseconds * kSyntheticBytesPerMillisecond);
  capture.interval = std::chrono::nanoseconds(
      std::llround(static_cast<double>(chunkMilliseconds) * 1'000'000.0 / realTimeFactor));
  capture.expectedSHA256 = std::move(expectedSHA256);
  capture.completion = std::move(completion);
  return capture;
}

void SyntheticCaptureSource::arm(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                                 std::function<void(SyntheticCaptureReceipt)> completion, bool capturing) {
  std::lock_guard lock(mutex_);
  // Refuses a second plan while one is armed; the check and the store share one lock, so two
  // callers cannot both succeed.
  if (capturing || armed_ || !isValid(pcm16, chunkMilliseconds, realTimeFactor)) {
    throw Error<SyntheticCaptureError>(SyntheticCaptureError::planInvalid);
  }
  armed_ = makeCapture(std::move(pcm16), chunkMilliseconds, realTimeFactor, std::nullopt, std::move(completion));
}

std::size_t SyntheticCaptureSource::stage(std::vector<StagedSyntheticCapturePlan> plans) {
  {
    std::lock_guard lock(mutex_);
    if (!physicalCaptureDisabled_ || plans.empty() || plans.size() > kMaximumStagedCaptures) {
      throw Error<SyntheticCaptureError>(SyntheticCaptureError::stagedQueueNotAuthorized);
    }
  }
  // Hashing runs without the lock, and staged_ is replaced after all plans pass, so a bad plan
  // leaves the earlier series in place.
  std::vector<SyntheticCapture> captures;
  for (auto& plan : plans) {
    if (digest(plan.pcm16) != plan.sha256 || !isValid(plan.pcm16, plan.chunkMilliseconds, plan.realTimeFactor)) {
      throw Error<SyntheticCaptureError>(SyntheticCaptureError::stagedPlanInvalid);
    }
    captures.push_back(makeCapture(std::move(plan.pcm16), plan.chunkMilliseconds, plan.realTimeFactor,
                                   std::move(plan.sha256), std::move(plan.completion)));
  }
  std::lock_guard lock(mutex_);
  staged_ = std::move(captures);
  return staged_.size();
}

void SyntheticCaptureSource::clearStaged() {
  std::lock_guard lock(mutex_);
  staged_.clear();
}

void SyntheticCaptureSource::setPhysicalCaptureDisabled(bool disabled) {
  std::lock_guard lock(mutex_);
  physicalCaptureDisabled_ = disabled;
}

bool SyntheticCaptureSource::physicalCaptureDisabled() const {
  std::lock_guard lock(mutex_);
  return physicalCaptureDisabled_;
}

std::optional<SyntheticCapture> SyntheticCaptureSource::takeArmed() {
  std::lock_guard lock(mutex_);
  // The exchange empties the slot; a plain move would leave the optional engaged and block the
  // next arm.
  return std::exchange(armed_, std::nullopt);
}

std::optional<SyntheticCapture> SyntheticCaptureSource::takeStaged() {
  std::lock_guard lock(mutex_);
  // The flag is checked again here, so clearing it after staging withholds the series without
  // discarding it.
  if (!physicalCaptureDisabled_ || staged_.empty()) return std::nullopt;
  SyntheticCapture next = std::move(staged_.front());
  staged_.erase(staged_.begin());
  // The audio is checked again when it is used, so a series whose audio changed after staging stops whole.
  if (next.expectedSHA256 && digest(*next.pcm16) == *next.expectedSHA256) return next;
  staged_.clear();
  return std::nullopt;
}

void SyntheticCaptureSource::start(SyntheticCapture capture, ChunkSink sink,
                                   const std::function<void()>& beforeEmission) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    timer_.cancel();
    // The new number makes ticks of the previous feed fail their check, even those already queued
    // when the timer was cancelled.
    generation = ++generation_;
    active_ = true;
    totals_ = {};
    // The feed waits in a separate slot because a tick of the previous one may still be using
    // feed_ outside the lock.
    pendingFeed_ = Feed{generation, std::move(capture), std::move(sink), 0};
  }
  // Runs unlocked and before the post, so it finishes before the first chunk of this feed can be
  // emitted.
  if (beforeEmission) beforeEmission();
  feedExecutor_.post([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->beginOnFeed(generation);
  });
}

void SyntheticCaptureSource::beginOnFeed(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A stop or a newer start may have come between the post and this job.
    if (!active_ || generation_ != generation || !pendingFeed_ || pendingFeed_->generation != generation) return;
    feed_ = std::move(pendingFeed_);
    pendingFeed_.reset();
    timer_ = clock_.scheduleRepeating(feed_->capture.interval, feedExecutor_, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->tick(generation);
    });
  }
  tick(generation);  // the first chunk is due at once
}

void SyntheticCaptureSource::tick(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || generation_ != generation || !feed_ || feed_->generation != generation) {
      // A stopped feed lets go of its recording at its next tick.
      if (feed_ && feed_->generation == generation) feed_.reset();
      return;
    }
  }
  // Used without the lock: stop and start leave feed_ alone, so the reference stays valid while
  // the sink runs.
  Feed& feed = *feed_;
  const Bytes& pcm = *feed.capture.pcm16;
  // The end is noticed one tick after the last chunk. With 960-byte chunks, 2400 bytes go out as
  // 960, 960 and 480, and the fourth tick completes.
  if (feed.offset >= pcm.size()) {
    SyntheticCaptureReceipt receipt;
    {
      std::lock_guard lock(mutex_);
      timer_.cancel();
      receipt = totals_;
    }
    // Moved out first, because the reset below destroys the capture that holds it.
    auto completion = std::move(feed.capture.completion);
    feed_.reset();
    if (!completion) return;
    completionExecutor_.post([weak = weak_from_this(), generation, receipt, completion = std::move(completion)] {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        // A stop or a new start before this job runs suppresses the completion. The lock is
        // released before the call, so the completion can use this source's methods.
        if (!self->active_ || self->generation_ != generation) return;
      }
      completion(receipt);
    });
    return;
  }
  const std::size_t length = std::min(feed.capture.chunkBytes, pcm.size() - feed.offset);
  const ByteView chunk(pcm.data() + feed.offset, length);
  feed.offset += length;
  const auto samples = static_cast<std::int64_t>(length / 2);
  // 960 bytes are 480 samples, or 20,000,000 ns. The interval given to the sink reflects the
  // audio's own length, whatever the real-time factor.
  const std::uint64_t durationNanoseconds = static_cast<std::uint64_t>(samples * 1'000'000'000 / kSyntheticSampleRate);
  if (durationNanoseconds == 0) return;
  const auto now = static_cast<std::uint64_t>(clock_.uptime().count());
  const std::size_t delivered = feed.sink(chunk, {now, now + durationNanoseconds});
  // The offset has already moved on, so a chunk the sink reports as 0 bytes is neither counted nor
  // offered again.
  if (delivered == 0) return;
  std::lock_guard lock(mutex_);
  // The sink ran unlocked, so the feed may have been stopped or replaced meanwhile; its bytes must
  // not enter the new totals.
  if (!active_ || generation_ != generation) return;
  totals_.deliveredBytes += static_cast<std::int64_t>(delivered);
  totals_.deliveredChunks += 1;
}

// Does not wait for a sink call already under way. The recording in feed_ is left for the feed
// executor to release, and the totals stay readable until the next start.
void SyntheticCaptureSource::stop() {
  std::lock_guard lock(mutex_);
  active_ = false;
  ++generation_;
  pendingFeed_.reset();
  timer_.cancel();
}

bool SyntheticCaptureSource::active() const {
  std::lock_guard lock(mutex_);
  // Stays true after the last chunk until stop is called, which the completion job depends on.
  return active_;
}

SyntheticCaptureReceipt SyntheticCaptureSource::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

}  // namespace roridud
