#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/DynamicInputConverter.hpp"
#include "audio/MicrophoneCallbackDrainFence.hpp"
#include "audio/StartupConvertedPCMQueue.hpp"
#include "base/Bytes.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

// The microphone callback of one start attempt with tap generation N: checks each buffer against the start's
// authorization and the drain fence, converts it, and either holds the PCM for the startup flush or delivers it.
// The engine hands `operator()` to the capture lane as the start's buffer callback.
// Threading: called on the threads the capture backend delivers buffers on (the tail on the engine's main); its
// order mutex serializes conversion and delivery and is taken before the engine's lock, never under it. The
// converter, the queue and the fence guard themselves.
class MicrophoneCaptureCallback {
 public:
  struct Hooks {
    // The start's authorization still admits callbacks of tap generation N (the engine's own check).
    std::function<bool()> isAuthorized;
    // Delivers converted PCM with its microphone peak, for tap generation N.
    std::function<std::size_t(ByteView pcm16, std::int16_t peak, MonotonicPCMSampleInterval interval)> deliver;
    // Reports a capture failure for tap generation N; the engine posts it to its main executor.
    std::function<void(std::string reason)> reportFailure;
  };

  MicrophoneCaptureCallback(std::uint64_t tapGeneration, std::shared_ptr<DynamicInputConverter> converter,
                            std::shared_ptr<StartupConvertedPCMQueue> startupQueue,
                            std::shared_ptr<MicrophoneCallbackDrainFence> fence, Hooks hooks);

  void operator()(const TimedAudioCaptureBuffer& buffer) const;
  // The end of the capture, called before its admission closes: delivers what the converter still holds (the
  // resampler's delay, the end of the last word) right after the last converted buffer, once the start forwards.
  // Never waits: while a buffer is being delivered, nothing is.
  void deliverTail() const;

 private:
  // Conversion and delivery of one buffer, and the tail, run one at a time so that chunks leave in input order;
  // `lastSampleEnd` is where the last converted buffer ended.
  struct Order {
    std::mutex mutex;
    std::optional<std::uint64_t> lastSampleEnd;
  };

  void handleInsideFence(const TimedAudioCaptureBuffer& buffer, bool entered) const;

  std::uint64_t tapGeneration_;
  std::shared_ptr<DynamicInputConverter> converter_;
  std::shared_ptr<StartupConvertedPCMQueue> startupQueue_;
  std::shared_ptr<MicrophoneCallbackDrainFence> fence_;
  Hooks hooks_;
  std::shared_ptr<Order> order_ = std::make_shared<Order>();
};

}  // namespace roridud
