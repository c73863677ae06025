#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// Threading: called on the threads the capture backend delivers buffers on; it keeps no state of its own beyond
// what it was built with, and the converter, the queue and the fence guard themselves.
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

 private:
  void handleInsideFence(const TimedAudioCaptureBuffer& buffer, bool entered) const;

  std::uint64_t tapGeneration_;
  std::shared_ptr<DynamicInputConverter> converter_;
  std::shared_ptr<StartupConvertedPCMQueue> startupQueue_;
  std::shared_ptr<MicrophoneCallbackDrainFence> fence_;
  Hooks hooks_;
};

}  // namespace roridud
