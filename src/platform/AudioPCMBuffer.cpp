#include "platform/AudioPCMBuffer.hpp"

namespace roridud {

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioStreamFormat& format, std::uint32_t frameCapacity) {
  if (!format.isValid() || frameCapacity == 0) return nullptr;
  return std::shared_ptr<AudioPCMBuffer>(new AudioPCMBuffer(format, frameCapacity));
}

AudioPCMBuffer::AudioPCMBuffer(const AudioStreamFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  const std::size_t bytes = static_cast<std::size_t>(frameCapacity) * format.bytesPerFramePerPlane();
  planes_.assign(format.planeCount(), std::vector<std::uint8_t>(bytes, 0));
  planeByteSizes_.assign(format.planeCount(), 0);
}

bool AudioPCMBuffer::setFrameLength(std::uint32_t frames) noexcept {
  if (frames > frameCapacity_) return false;
  frameLength_ = frames;
  for (auto& size : planeByteSizes_) size = static_cast<std::size_t>(frames) * format_.bytesPerFramePerPlane();
  return true;
}

std::size_t AudioPCMBuffer::planeCapacityBytes() const noexcept {
  return static_cast<std::size_t>(frameCapacity_) * format_.bytesPerFramePerPlane();
}

std::span<const std::uint8_t> AudioPCMBuffer::plane(std::size_t index) const noexcept {
  if (index >= planes_.size()) return {};
  return {planes_[index].data(), planeByteSizes_[index]};
}

std::span<std::uint8_t> AudioPCMBuffer::mutablePlane(std::size_t index) noexcept {
  if (index >= planes_.size()) return {};
  return {planes_[index].data(), planes_[index].size()};
}

bool AudioPCMBuffer::setPlaneByteSize(std::size_t index, std::size_t bytes) noexcept {
  if (index >= planes_.size() || bytes > planes_[index].size()) return false;
  planeByteSizes_[index] = bytes;
  return true;
}

}  // namespace roridud
