#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/AudioFormatFingerprint.hpp"
#include "base/Bytes.hpp"
#include "base/async/Executor.hpp"
#include "platform/AudioPCMBuffer.hpp"

namespace roridud {

// Converts microphone buffers of any device format into the capture format (24 kHz, one channel, signed 16-bit,
// interleaved) with a streaming resampler that keeps its history between buffers. Several channels are averaged
// into one. A new input format never builds a resampler on the audio thread: its buffers are dropped while a build
// runs on the build queue, and after eight drops the format is given up.
// One converter serves one physical start attempt.
// Threading: one std::mutex guards every field; `convert` holds it while converting, because the resampler and
// its output buffer are reused. `prepare` and builds create resamplers outside the lock and install them under it.
class DynamicInputConverter : public std::enable_shared_from_this<DynamicInputConverter> {
 public:
  static constexpr double kOutputSampleRate = 24'000;
  static constexpr int kMaximumPendingDrops = 8;

  struct Converted {
    Bytes pcm16;
    std::int16_t peak = 0;
  };
  struct Failed {
    std::string reason;
  };
  struct NoOutput {};
  using Result = std::variant<NoOutput, Converted, Failed>;

  // `buildQueue` runs resampler builds; it must outlive the converter and every build posted to it.
  [[nodiscard]] static std::shared_ptr<DynamicInputConverter> make(Executor& buildQueue);
  ~DynamicInputConverter();
  DynamicInputConverter(const DynamicInputConverter&) = delete;
  DynamicInputConverter& operator=(const DynamicInputConverter&) = delete;

  // Output frames needed for one input buffer: ceil(24000 / input rate × frames) + 32; nothing when that is not a
  // finite positive number that fits 32 bits.
  [[nodiscard]] static std::optional<std::uint32_t> outputCapacity(const AudioPCMBuffer& buffer) noexcept;

  // Builds, synchronously, a resampler for the buffer's format. Called off the main thread while a start activates.
  bool prepare(const AudioPCMBuffer& buffer);
  // Called on the thread that delivers microphone buffers. A read of any length is converted whole.
  Result convert(const AudioPCMBuffer& buffer);
  // The end of the capture: the audio the resampler still holds (its filter delay, some 30 ms), after which the
  // converter produces nothing more.
  Result finish();

 private:
  struct Stream;
  struct Built {
    std::unique_ptr<Stream> stream;
    std::string error;
  };
  struct BuildRequest {
    std::uint64_t token = 0;
    AudioFormatFingerprint fingerprint;
    AudioStreamFormat sourceFormat;
    std::uint32_t outputCapacity = 0;
  };

  explicit DynamicInputConverter(Executor& buildQueue);
  static Built build(const AudioStreamFormat& source, std::uint32_t outputCapacity);
  static void mixToMono(const AudioPCMBuffer& buffer, std::size_t offset, std::size_t frames, float* mono) noexcept;
  // Resamples `frames` of `input` (null: the end of input) and appends the output; an error text on failure.
  static const char* resampleInto(Stream& stream, const float* input, std::size_t frames, Bytes& pcm16, int& lowest,
                                  int& highest);
  void rejectLocked(const AudioFormatFingerprint& fingerprint);
  void scheduleBuild(BuildRequest request);

  Executor& buildQueue_;
  std::mutex mutex_;
  std::optional<AudioFormatFingerprint> readyFingerprint_;
  std::optional<AudioFormatFingerprint> pendingFingerprint_;
  std::optional<AudioFormatFingerprint> rejectedFingerprint_;
  std::uint64_t buildToken_ = 0;
  int pendingDrops_ = 0;
  bool failureSignalled_ = false;
  bool finished_ = false;
  std::unique_ptr<Stream> stream_;
};

}  // namespace roridud
