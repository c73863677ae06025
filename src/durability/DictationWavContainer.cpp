/*
 * Wraps PCM in a WAV header and returns both in one new buffer. Two helpers fill the header at
 * fixed byte offsets, tags as four characters and numbers low byte first.
 */
#include "durability/DictationWavContainer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <cstdint>
#include <limits>

namespace roridud {
namespace {

void putWavLittleEndian(std::array<std::uint8_t, dictationWavHeaderBytes>& header, std::size_t at, std::uint32_t value,
                        int width) {
  // For example, 24,000 is 0x5DC0, so the four bytes from offset 24 become C0, 5D, 00, 00.
  for (int byte = 0; byte < width; ++byte) header[at + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
}

void putWavTag(std::array<std::uint8_t, dictationWavHeaderBytes>& header, std::size_t at, std::string_view tag) {
  for (std::size_t i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(tag[i]);
}

}  // namespace

Bytes dictationWav(ByteView pcm16) {
  // The RIFF size counts everything after its first 8 bytes, 44 - 8 = 36 more than the body, so
  // taking 36 off the maximum keeps body + 36 from wrapping. One second of PCM, 48,000 bytes,
  // gives sizes 48,036 and 48,000.
  constexpr std::uint64_t largestBody = std::numeric_limits<std::uint32_t>::max() - 36;
  const auto body = static_cast<std::uint32_t>(std::min<std::uint64_t>(pcm16.size(), largestBody));
  std::array<std::uint8_t, dictationWavHeaderBytes> header{};
  putWavTag(header, 0, "RIFF");
  putWavLittleEndian(header, 4, body + 36, 4);
  putWavTag(header, 8, "WAVE");
  putWavTag(header, 12, "fmt ");
  putWavLittleEndian(header, 16, 16, 4);
  putWavLittleEndian(header, 20, 1, 2);
  putWavLittleEndian(header, 22, 1, 2);
  putWavLittleEndian(header, 24, 24'000, 4);
  putWavLittleEndian(header, 28, 48'000, 4);
  putWavLittleEndian(header, 32, 2, 2);
  putWavLittleEndian(header, 34, 16, 2);
  putWavTag(header, 36, "data");
  putWavLittleEndian(header, 40, body, 4);
  Bytes out(dictationWavHeaderBytes + pcm16.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(pcm16.begin(), pcm16.end(), out.begin() + dictationWavHeaderBytes);
  return out;
}

}  // namespace roridud
