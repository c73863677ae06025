#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/AudioPCMBuffer.hpp"

namespace roridud {

// Monotonic-clock nanoseconds of a buffer's first sample and of the instant just after its last sample.
struct MonotonicPCMSampleInterval {
  std::uint64_t startNanoseconds = 0;
  std::uint64_t endNanoseconds = 0;

  friend bool operator==(const MonotonicPCMSampleInterval&, const MonotonicPCMSampleInterval&) = default;
};

// One microphone callback as a capture backend delivers it, in the device's own format.
struct TimedAudioCaptureBuffer {
  std::shared_ptr<const AudioPCMBuffer> buffer;
  std::optional<MonotonicPCMSampleInterval> sampleInterval;
};

// One audio-graph configuration change (route or device) noted by a startup gate, by the gate's count.
struct AudioCaptureConfigurationChange {
  std::uint64_t configurationGeneration = 0;

  friend bool operator==(const AudioCaptureConfigurationChange&, const AudioCaptureConfigurationChange&) = default;
};

enum class AudioCaptureConfigurationResumeResult : std::uint8_t {
  resumed,     // capture continues; the audio buffered during the change was flushed
  superseded,  // a newer change arrived; that one decides
  failed,
  serverGone,  // the sound server that fed the capture went away: it cannot resume
};

}  // namespace roridud
