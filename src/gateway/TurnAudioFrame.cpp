#include "gateway/TurnAudioFrame.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cassert>

namespace roridud {

namespace {

void appendBigEndian(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

#if defined(__x86_64__)
// CRC-32 by folding, over a multiple of 16 bytes, at least 64, with the inverted CRC so far: 64 bytes a step
// folded with carry-less multiplication by x^(512+32) and x^512 modulo the polynomial (bit-reflected), then
// to 128 bits, to 64 and by Barrett reduction to 32 (Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Intel, 2009). zlib's tables take 13-14 us for a second of audio.
#define RORIDUD_CARRYLESS __attribute__((target("pclmul,sse4.1")))

RORIDUD_CARRYLESS inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The 128 bits `x` carried over the next 128 by the constant pair `k`, added to `next`.
RORIDUD_CARRYLESS inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

RORIDUD_CARRYLESS std::uint32_t foldedCrc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    x1 = fold(x1, k1k2, load(data));
    x2 = fold(x2, k1k2, load(data + 16));
    x3 = fold(x3, k1k2, load(data + 32));
    x4 = fold(x4, k1k2, load(data + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold(x1, k3k4, load(data));

  // 128 bits to 64, then to the 32 bits Barrett's reduction takes.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

#undef RORIDUD_CARRYLESS

bool foldsWithCarrylessMultiply() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

Bytes TurnAudioFrame::encode(ByteView payload, const TurnReference& turn, std::uint32_t sequence,
                             std::uint8_t frameType, std::uint8_t flags) {
  assert(payload.size() <= 0xFFFF'FFFFu);
  Bytes out;
  out.reserve(headerBytes + payload.size());
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(version);
  out.push_back(frameType);
  out.push_back(wireByte(turn.mode));
  out.push_back(flags);
  const auto& id = turn.id.bytes();
  out.insert(out.end(), id.begin(), id.end());
  appendBigEndian(out, turn.generation);
  appendBigEndian(out, sequence);
  appendBigEndian(out, static_cast<std::uint32_t>(payload.size()));
  appendBigEndian(out, crc32(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint32_t TurnAudioFrame::crc32(ByteView bytes) noexcept {
  std::uint32_t crc = 0;
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
#if defined(__x86_64__)
  if (left >= 64 && foldsWithCarrylessMultiply()) {
    const std::size_t folded = left & ~std::size_t{15};
    crc = ~foldedCrc32(data, folded, ~crc);
    data += folded;
    left -= folded;
  }
#endif
  // zlib's for what is left (and for every byte on a processor without carry-less multiplication).
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, chunk));
    data += chunk;
    left -= chunk;
  }
  return crc;
}

}  // namespace roridud
