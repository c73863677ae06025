#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/SyntheticCaptureSource.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "dictation/DictationAudioEngine.hpp"

namespace roridud::fixtures {

// A microphone made of the synthetic capture source: a start feeds the armed recording, chunk by chunk on the
// feed executor (standing for the audio thread), into `sink` with the metadata of a fresh capture owner; a stop
// ends the feed. Completions are posted to `main`.
// Threading: the port's calls on `main`; `sink` on the feed executor; `mutex_` guards the receipt.
class SyntheticFeedEngine final : public DictationAudioEngine {
 public:
  using Sink = std::function<void(ByteView, const CapturedPCMMetadata&)>;

  SyntheticFeedEngine(Clock& clock, Executor& main, Executor& feed)
      : main_(main), source_(SyntheticCaptureSource::make(clock, feed, main, 14'400'000)) {}

  // The recording the next start feeds, and where its chunks go.
  void arm(std::shared_ptr<const Bytes> pcm16, std::size_t chunkBytes, std::chrono::nanoseconds interval,
           std::function<void(SyntheticCaptureReceipt)> completion) {
    capture_ = SyntheticCapture{std::move(pcm16), chunkBytes, interval, std::nullopt, std::move(completion)};
  }
  Sink sink;

  void startCaptureAsync(std::function<void(CaptureStartResult)> completion) override {
    CaptureGenerationReceipt receipt;
    {
      std::lock_guard guard(mutex_);
      receipt_ = CaptureGenerationReceipt{++generation_, 1};
      receipt = *receipt_;
    }
    // Like the engine, which holds PCM until the start commits, the feed begins only after the start's completion
    // (and whatever it posted) has run on main.
    main_.post([this, receipt, completion = std::move(completion)] {
      completion(CaptureStartResult::started());
      main_.post([this, receipt] { startFeed(receipt); });
    });
  }
  CaptureStopReceipt stopCapture() override { return stopNow(); }
  void stopCaptureAsync(std::optional<CaptureGenerationReceipt>, std::function<void(CaptureStopReceipt)> completion) override {
    auto receipt = stopNow();
    main_.post([completion = std::move(completion), receipt] { completion(receipt); });
  }
  bool cancelCapturePreparation() override { return false; }
  std::optional<CaptureGenerationReceipt> adoptCaptureSessionForNewTurn(std::function<bool(CaptureGenerationReceipt)>) override {
    return std::nullopt;
  }
  std::optional<CaptureGenerationReceipt> currentCaptureReceipt() const override {
    std::lock_guard guard(mutex_);
    return receipt_;
  }
  bool playbackIdle() const override { return true; }

 private:
  void startFeed(CaptureGenerationReceipt receipt) {
    if (!capture_ || currentCaptureReceipt() != receipt) return;
    source_->start(std::move(*capture_), [this, receipt](ByteView pcm, MonotonicPCMSampleInterval interval) {
      CapturedPCMMetadata metadata;
      metadata.captureGeneration = receipt.captureGeneration;
      metadata.ownerGeneration = receipt.ownerGeneration;
      metadata.sampleStartMonotonicNanoseconds = interval.startNanoseconds;
      metadata.sampleEndMonotonicNanoseconds = interval.endNanoseconds;
      metadata.capturedAtMonotonicNanoseconds = interval.endNanoseconds;
      sink(pcm, metadata);
      return pcm.size();
    });
    capture_.reset();
  }

  CaptureStopReceipt stopNow() {
    source_->stop();
    std::lock_guard guard(mutex_);
    CaptureStopReceipt receipt;
    receipt.retiredCaptureReceipt = receipt_.value_or(CaptureGenerationReceipt{});
    receipt.stoppedAndDrainedAtMonotonicNanoseconds = 1;
    receipt_.reset();
    return receipt;
  }

  Executor& main_;
  std::shared_ptr<SyntheticCaptureSource> source_;
  std::optional<SyntheticCapture> capture_;
  mutable std::mutex mutex_;
  std::optional<CaptureGenerationReceipt> receipt_;
  std::uint64_t generation_ = 0;
};

}  // namespace roridud::fixtures
