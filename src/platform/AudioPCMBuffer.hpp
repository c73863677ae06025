#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace roridud {

enum class AudioSampleFormat : std::uint8_t { int16, float32 };

// The layout of PCM as a device delivers it: the capture path takes the device's own format and converts later.
struct AudioStreamFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  AudioSampleFormat sampleFormat = AudioSampleFormat::int16;
  // Interleaved: one plane with every channel; otherwise one plane per channel.
  bool interleaved = true;

  [[nodiscard]] std::uint32_t bytesPerSample() const noexcept {
    return sampleFormat == AudioSampleFormat::int16 ? 2 : 4;
  }
  [[nodiscard]] std::uint32_t planeCount() const noexcept { return interleaved ? 1 : channelCount; }
  [[nodiscard]] std::uint32_t bytesPerFramePerPlane() const noexcept {
    return bytesPerSample() * (interleaved ? channelCount : 1);
  }
  [[nodiscard]] bool isValid() const noexcept { return sampleRate > 0 && channelCount > 0 && channelCount <= 64; }

  friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

// One block of PCM frames in a stream format, with its planes allocated for `frameCapacity` frames. Each plane
// also carries the byte size of its valid data, as a device callback reports it.
// Threading: none; a buffer is filled by one thread and then only read.
class AudioPCMBuffer {
 public:
  // Nothing for an invalid format or a zero capacity.
  [[nodiscard]] static std::shared_ptr<AudioPCMBuffer> make(const AudioStreamFormat& format,
                                                            std::uint32_t frameCapacity);

  [[nodiscard]] const AudioStreamFormat& format() const noexcept { return format_; }
  [[nodiscard]] std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
  [[nodiscard]] std::uint32_t frameLength() const noexcept { return frameLength_; }
  // Sets the frame length (at most the capacity) and every plane's byte size to match it.
  bool setFrameLength(std::uint32_t frames) noexcept;

  [[nodiscard]] std::size_t planeCount() const noexcept { return planes_.size(); }
  [[nodiscard]] std::size_t planeCapacityBytes() const noexcept;
  // The plane's valid bytes.
  [[nodiscard]] std::span<const std::uint8_t> plane(std::size_t index) const noexcept;
  // The plane's whole storage, for filling; then `setPlaneByteSize`.
  [[nodiscard]] std::span<std::uint8_t> mutablePlane(std::size_t index) noexcept;
  bool setPlaneByteSize(std::size_t index, std::size_t bytes) noexcept;

 private:
  AudioPCMBuffer(const AudioStreamFormat& format, std::uint32_t frameCapacity);

  AudioStreamFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<std::vector<std::uint8_t>> planes_;
  std::vector<std::size_t> planeByteSizes_;
};

}  // namespace roridud
