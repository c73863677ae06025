#include "gateway/TurnAudioFrame.hpp"

#include <gtest/gtest.h>

#include "base/Hex.hpp"

namespace roridud {
namespace {

TurnReference turnFrom(std::string_view id, std::uint32_t generation, TurnMode mode) {
  return TurnReference{*Uuid::parse(id), generation, mode};
}

TEST(TurnAudioFrameTest, Crc32KnownValues) {
  EXPECT_EQ(TurnAudioFrame::crc32(asBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(TurnAudioFrame::crc32({}), 0u);
  EXPECT_EQ(TurnAudioFrame::crc32(asBytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  const Bytes zeros(32, 0);
  EXPECT_EQ(TurnAudioFrame::crc32(zeros), 0x190A55ADu);
}

// The CRC folds 64 bytes a step and leaves the tail to zlib: at every length around the steps, from every
// alignment, and over a second of audio, it is the CRC computed bit by bit.
TEST(TurnAudioFrameTest, Crc32OfEveryLengthAndAlignmentIsTheBitwiseOne) {
  const auto bitwise = [](const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFF'FFFFu;
    for (std::size_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  Bytes bytes(48'000 + 16);
  std::uint32_t state = 0x2545F491u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; size <= 200; ++size) {
      ASSERT_EQ(TurnAudioFrame::crc32(ByteView(bytes.data() + offset, size)), bitwise(bytes.data() + offset, size))
          << size << " bytes from " << offset;
    }
    const ByteView second(bytes.data() + offset, 48'000);
    EXPECT_EQ(TurnAudioFrame::crc32(second), bitwise(second.data(), second.size())) << "a second from " << offset;
  }
}

// The golden header pins every field, its offset, width and byte order.
TEST(TurnAudioFrameTest, GoldenFrames) {
  struct Case {
    const char* name;
    TurnMode mode;
    std::uint32_t generation;
    std::uint32_t sequence;
    std::uint8_t frameType;
    std::uint8_t flags;
    std::string payload;
    const char* hex;
  };
  const Case cases[] = {
      {"dictate with payload", TurnMode::dictate, 1, 258, 1, 0, "123456789",
       "5a415232"  // "ZAR2"
       "02" "01" "01" "00"
       "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5"
       "00000001" "00000102" "00000009" "cbf43926"
       "313233343536373839"},
      {"agent, empty payload", TurnMode::agent, 0xDEADBEEF, 0xFFFFFFFF, 7, 0x80, "",
       "5a415232"
       "02" "07" "02" "80"
       "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5"
       "deadbeef" "ffffffff" "00000000" "00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto turn = turnFrom("A0B1C2D3-E4F5-A6B7-C8D9-E0F1A2B3C4D5", c.generation, c.mode);
    const Bytes frame = TurnAudioFrame::encode(asBytes(c.payload), turn, c.sequence, c.frameType, c.flags);
    EXPECT_EQ(hex::encode(frame), c.hex);
    EXPECT_EQ(frame.size(), TurnAudioFrame::headerBytes + c.payload.size());
  }
}

TEST(TurnAudioFrameTest, OnePayloadByteChangesOnlyTheCrcInTheHeader) {
  const auto turn = turnFrom("00000000-0000-4000-8000-000000000001", 3, TurnMode::dictate);
  Bytes payload(4800, 0x11);
  const Bytes before = TurnAudioFrame::encode(payload, turn, 9, 1, 0);
  payload[1234] ^= 0x01;
  const Bytes after = TurnAudioFrame::encode(payload, turn, 9, 1, 0);
  for (std::size_t i = 0; i < TurnAudioFrame::headerBytes; ++i) {
    if (i >= 36) continue;
    EXPECT_EQ(before[i], after[i]) << "header byte " << i;
  }
  EXPECT_NE(Bytes(before.begin() + 36, before.begin() + 40), Bytes(after.begin() + 36, after.begin() + 40));
}

}  // namespace
}  // namespace roridud
