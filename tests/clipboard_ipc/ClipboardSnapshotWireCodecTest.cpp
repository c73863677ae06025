/*
 * Checks the clipboard snapshot wire format in both directions: exact bytes for known envelopes,
 * the limits on counts and sizes, damaged frames with their expected error, and random input.
 * Hand-made frames start from rawHeader, grow through the append helpers and are finished by
 * sealLength, which has to run after the last byte is added or removed. They are needed because
 * the encoder refuses to write what breaks a bound. decodeError and encodeError turn the codec's
 * exception into a value, so that a table can hold the expected outcome beside each case.
 */
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

namespace roridud {
namespace {

using Wire = ClipboardSnapshotWireError;
using Limits = ClipboardSnapshotWireLimits;

// Gives nullopt when the frame decodes. Only the codec's own error type is caught, so any other
// exception leaves this function and fails the test.
std::optional<Wire> decodeError(const Bytes& frame) {
  try {
    (void)ClipboardSnapshotWireCodec::decode(frame);
    return std::nullopt;
  } catch (const Error<Wire>& error) {
    return error.code();
  }
}

std::optional<Wire> encodeError(const ClipboardSnapshotWireEnvelope& envelope) {
  try {
    (void)ClipboardSnapshotWireCodec::encode(envelope);
    return std::nullopt;
  } catch (const Error<Wire>& error) {
    return error.code();
  }
}

// Writes big-endian: the loop starts at the last byte and shifts the value down by eight bits each
// time, so 18 in four bytes becomes 0, 0, 0, 18. Higher bits that do not fit are dropped. The
// bytes must already exist in the frame, since nothing is resized here.
void putInteger(Bytes& frame, std::size_t offset, std::uint64_t value, int bytes) {
  for (int index = bytes - 1; index >= 0; --index, value >>= 8) frame[offset + index] = static_cast<std::uint8_t>(value);
}

void appendInteger(Bytes& frame, std::uint64_t value, int bytes) {
  frame.resize(frame.size() + bytes);
  putInteger(frame, frame.size() - bytes, value, bytes);
}

// Writes the length prefix of a hand-made body.
void sealLength(Bytes& frame) { putInteger(frame, 0, frame.size() - 4, 4); }

// A hand-made frame header with `itemCount`, to which tests append item fields the encoder would never write.
Bytes rawHeader(std::uint64_t itemCount) {
  // The first four bytes hold the place of the length until sealLength fills them. With the change
  // count and item count the header takes 4 + 4 + 2 + 8 + 4 = 22 bytes, so a sealed frame without
  // items declares 18.
  Bytes frame{0, 0, 0, 0, 'V', 'L', 'P', 'B', 0x00, 0x01};
  appendInteger(frame, 42, 8);
  appendInteger(frame, itemCount, 4);
  return frame;
}

// The declared data length and the number of bytes really added are separate, so a test can
// announce 100 bytes and supply 10. The identifier's length is always the true one; a test that
// needs a false one appends the integer itself.
void appendRepresentation(Bytes& frame, std::string_view type, std::uint64_t declaredDataLength, std::size_t dataBytes) {
  appendInteger(frame, type.size(), 4);
  const ByteView typeBytes = asBytes(type);
  frame.insert(frame.end(), typeBytes.begin(), typeBytes.end());
  appendInteger(frame, declaredDataLength, 8);
  frame.insert(frame.end(), dataBytes, 0x5A);
}

// Both items carry the same text identifier, which is allowed across items, and one representation
// is not text. The encoded frame is 171 bytes long, 167 of them after the length prefix.
ClipboardSnapshotWireEnvelope twoItemEnvelope() {
  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = 7;
  envelope.items = {{{"text/plain;charset=utf-8", toBytes("hello")}, {"text/html", toBytes("<b>hello</b>")}},
                    {{"text/plain;charset=utf-8", toBytes("second")}, {"image/png", Bytes{0x89, 'P', 'N', 'G'}}}};
  return envelope;
}

TEST(ClipboardSnapshotWireCodecTest, GoldenFramesRoundTrip) {
  ClipboardSnapshotWireEnvelope empty;
  // Eight different bytes, so a wrong byte order or a shifted field shows in the expected frame.
  empty.changeCount = 0x0102030405060708;
  const Bytes emptyFrame = ClipboardSnapshotWireCodec::encode(empty);
  EXPECT_EQ(emptyFrame, (Bytes{0, 0, 0, 18, 'V', 'L', 'P', 'B', 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_EQ(ClipboardSnapshotWireCodec::decode(emptyFrame), empty);

  ClipboardSnapshotWireEnvelope negative;
  negative.changeCount = -2;
  // An item without representations still takes its four-byte count. The length is 18 for the
  // header fields, 4 for the empty item, 4 for the second item's count and 4 + 1 + 8 + 1 for its
  // representation, which makes 40.
  negative.items = {{}, {{"a", Bytes{0xFF}}}};
  const Bytes negativeFrame = ClipboardSnapshotWireCodec::encode(negative);
  EXPECT_EQ(negativeFrame, (Bytes{0, 0, 0, 40, 'V', 'L', 'P', 'B', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFE, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 1,
                                  0xFF}));
  EXPECT_EQ(negativeFrame.size(), 44u);
  EXPECT_EQ(ClipboardSnapshotWireCodec::decode(negativeFrame), negative);

  const auto envelope = twoItemEnvelope();
  EXPECT_EQ(ClipboardSnapshotWireCodec::decode(ClipboardSnapshotWireCodec::encode(envelope)), envelope);
}

TEST(ClipboardSnapshotWireCodecTest, BoundsAreInclusiveAndOneMoreFailsBothWays) {
  struct Case {
    std::string name;
    std::function<void(ClipboardSnapshotWireEnvelope&)> build;
    // The error expected from both encoder and decoder; nullopt means the envelope must survive
    // the round trip.
    std::optional<Wire> expected;
  };
  const std::string longestType(Limits::maximumTypeIdentifierBytes, 't');
  const std::vector<Case> cases = {
      {"33 items", [](auto& e) { e.items.assign(33, {}); }, Wire::boundsExceeded},
      {"32 items", [](auto& e) { e.items.assign(32, {}); }, std::nullopt},
      {"33 types in one item",
       [](auto& e) {
         e.items.emplace_back();
         // The identifiers differ so that the rule against duplicates within an item cannot be
         // what refuses this case.
         for (int i = 0; i < 33; ++i) e.items[0].push_back({"t" + std::to_string(i), {}});
       },
       Wire::boundsExceeded},
      {"129 types in all",
       [](auto& e) {
         for (int item = 0; item < 5; ++item) {
           e.items.emplace_back();
           // Four items of 32 types and a fifth with one give 129. No item exceeds its own limit
           // of 32, so only the limit on the total can refuse it.
           for (int i = 0; i < (item == 4 ? 1 : 32); ++i) e.items.back().push_back({"t" + std::to_string(i), {}});
         }
       },
       Wire::boundsExceeded},
      {"identifier of 4,096 bytes", [&](auto& e) { e.items = {{{longestType, {}}}}; }, std::nullopt},
      {"identifier of 4,097 bytes", [&](auto& e) { e.items = {{{longestType + "t", {}}}}; }, Wire::boundsExceeded},
      {"empty identifier", [](auto& e) { e.items = {{{"", {}}}}; }, Wire::boundsExceeded},
      {"identifier that is not UTF-8", [](auto& e) { e.items = {{{"\xC3\x28", {}}}}; }, Wire::boundsExceeded},
      {"same identifier twice in one item", [](auto& e) { e.items = {{{"a", {}}, {"a", {}}}}; },
       Wire::boundsExceeded},
      {"same identifier in two items", [](auto& e) { e.items = {{{"a", {}}}, {{"a", {}}}}; }, std::nullopt},
      {"data of 8 MiB", [](auto& e) { e.items = {{{"a", Bytes(Limits::maximumBytesPerRepresentation)}}}; },
       std::nullopt},
      {"data of 8 MiB and one byte",
       [](auto& e) { e.items = {{{"a", Bytes(Limits::maximumBytesPerRepresentation + 1)}}}; }, Wire::boundsExceeded},
      {"32 MiB of data in all",
       [](auto& e) {
         for (int i = 0; i < 4; ++i) e.items.push_back({{"a", Bytes(Limits::maximumBytesPerRepresentation)}});
       },
       std::nullopt},
      {"32 MiB and one byte in all",
       [](auto& e) {
         for (int i = 0; i < 4; ++i) e.items.push_back({{"a", Bytes(Limits::maximumBytesPerRepresentation)}});
         // Each representation is within its own limit, so this single byte breaks nothing but the
         // total.
         e.items.push_back({{"a", Bytes(1)}});
       },
       Wire::boundsExceeded},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ClipboardSnapshotWireEnvelope envelope;
    testCase.build(envelope);
    EXPECT_EQ(encodeError(envelope), testCase.expected);
    if (testCase.expected) {
      // Written by hand, since the encoder refuses it: the reader must refuse it as well.
      Bytes frame = rawHeader(envelope.items.size());
      for (const auto& item : envelope.items) {
        appendInteger(frame, item.size(), 4);
        for (const auto& representation : item) {
          // Declared and actual length agree here, so the broken bound is the frame's only fault.
          appendRepresentation(frame, representation.typeIdentifier, representation.data.size(),
                               representation.data.size());
        }
      }
      sealLength(frame);
      EXPECT_EQ(decodeError(frame), testCase.expected);
    } else {
      const Bytes frame = ClipboardSnapshotWireCodec::encode(envelope);
      EXPECT_EQ(ClipboardSnapshotWireCodec::decode(frame), envelope);
    }
  }
}

// Each mutation of a well-formed frame, and which error wins when a frame is wrong in more than one way.
TEST(ClipboardSnapshotWireCodecTest, MutatedFramesFailWithTheFirstViolation) {
  // The cases that start from this frame change a copy, so no mutation carries over into another
  // case.
  const Bytes good = ClipboardSnapshotWireCodec::encode(twoItemEnvelope());
  struct Case {
    std::string name;
    std::function<Bytes()> frame;
    Wire expected;
  };
  const std::vector<Case> cases = {
      {"empty input", [] { return Bytes{}; }, Wire::frameTooLarge},
      {"3 bytes", [] { return Bytes{0, 0, 0}; }, Wire::frameTooLarge},
      {"above the largest frame, before any field is read",
       [] { return Bytes(std::size_t{Limits::maximumFrameBytes} + 5, 0); }, Wire::frameTooLarge},
      {"length one less than what follows",
       [&] {
         Bytes f = good;
         // The right value is the size minus 4, as the prefix does not count itself: 167 for this
         // 171-byte frame, where 166 is written.
         putInteger(f, 0, f.size() - 5, 4);
         return f;
       },
       Wire::malformed},
      {"length one more than what follows",
       [&] {
         Bytes f = good;
         putInteger(f, 0, f.size() - 3, 4);
         return f;
       },
       Wire::malformed},
      {"length above the largest frame",
       [&] {
         Bytes f = good;
         // The input itself is small, so this counts as a prefix that disagrees with what follows,
         // not as frameTooLarge.
         putInteger(f, 0, Limits::maximumFrameBytes + 1, 4);
         return f;
       },
       Wire::malformed},
      {"wrong magic, version 2 as well",
       [&] {
         Bytes f = good;
         f[4] = 'X';
         // Byte 9 is the low byte of the version. The wrong magic has to win over the unsupported
         // version.
         f[9] = 2;
         return f;
       },
       Wire::malformed},
      {"version 2, otherwise well-formed",
       [&] {
         Bytes f = good;
         f[9] = 2;
         return f;
       },
       Wire::unsupportedVersion},
      {"version 2 with 33 items",
       [&] {
         Bytes f = good;
         f[9] = 2;
         // Offset 18 is the item count, after 4 bytes of length, 4 of magic, 2 of version and 8 of
         // change count. The version must be refused before the count is judged.
         putInteger(f, 18, 33, 4);
         return f;
       },
       Wire::unsupportedVersion},
      {"cut inside the change count",
       [] {
         Bytes f = rawHeader(0);
         // Leaves four of the change count's eight bytes, which start at offset 10.
         f.resize(14);
         sealLength(f);
         return f;
       },
       Wire::malformed},
      {"33 items, nothing after the count",
       [] {
         // The count alone breaks the bound, so it must be refused before the missing items are
         // noticed. A count of 1 with nothing after it is malformed instead.
         Bytes f = rawHeader(33);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"one item announced, none present",
       [] {
         Bytes f = rawHeader(1);
         sealLength(f);
         return f;
       },
       Wire::malformed},
      {"33 representations announced in one item, none present",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 33, 4);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"identifier length 4,097 with nothing after it",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         appendInteger(f, 4097, 4);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"identifier length past the end",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         // Ten is a permitted identifier length, so the fault is that only one byte follows.
         appendInteger(f, 10, 4);
         f.push_back('a');
         sealLength(f);
         return f;
       },
       Wire::malformed},
      {"identifier length 0",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         appendRepresentation(f, "", 0, 0);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"data length past the end",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         appendRepresentation(f, "a", 100, 10);
         sealLength(f);
         return f;
       },
       Wire::malformed},
      {"data length above 8 MiB, also past the end",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         // Too long and cut short at once: the bound wins over the missing bytes.
         appendRepresentation(f, "a", Limits::maximumBytesPerRepresentation + 1, 10);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"data length of 2^64 - 1",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         // Added to a read position, this length would wrap around in 64 bits and could seem to
         // fit, so it has to fail on the bound first.
         appendRepresentation(f, "a", ~std::uint64_t{0}, 0);
         sealLength(f);
         return f;
       },
       Wire::boundsExceeded},
      {"cut inside a data length",
       [] {
         Bytes f = rawHeader(1);
         appendInteger(f, 1, 4);
         appendRepresentation(f, "a", 0, 0);
         // Takes three bytes off the eight-byte data length, which ends the frame as the
         // representation has no data.
         f.resize(f.size() - 3);
         sealLength(f);
         return f;
       },
       Wire::malformed},
      {"one trailing byte",
       [&] {
         Bytes f = good;
         f.push_back(0);
         // With the prefix corrected, the surplus byte after the last item is the only thing
         // wrong.
         sealLength(f);
         return f;
       },
       Wire::malformed},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(decodeError(testCase.frame()), testCase.expected);
  }
}

// Random damage to well-formed frames and random bytes: decoding either throws the codec's own error or gives
// an envelope that encodes back to exactly the input (the codec is symmetric, so nothing else is acceptable).
TEST(ClipboardSnapshotWireCodecTest, FuzzedFramesDecodeSymmetricallyOrFailCleanly) {
  // The fixed seed repeats the same sequence on each run, so the round printed by a failure can be
  // reached again.
  std::mt19937_64 random(20261214);
  std::vector<Bytes> seeds;
  seeds.push_back(ClipboardSnapshotWireCodec::encode(twoItemEnvelope()));
  seeds.push_back(ClipboardSnapshotWireCodec::encode(ClipboardSnapshotWireEnvelope{-1, {{}, {{"a", {}}}}}));
  seeds.push_back(ClipboardSnapshotWireCodec::encode(ClipboardSnapshotWireEnvelope{}));
  int decoded = 0;
  for (int round = 0; round < 60'000; ++round) {
    Bytes frame = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (random() % 5) {
        case 0:  // flip a bit
          // The frame cannot be empty here, which the modulo relies on: the seeds are not, and an
          // emptied frame gets a byte back after each mutation.
          frame[random() % frame.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
          break;
        case 1:  // cut the tail
          frame.resize(random() % (frame.size() + 1));
          break;
        case 2:  // insert a byte
          // The position may equal the size, so a byte can also be added at the very end.
          frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(random() % (frame.size() + 1)),
                       static_cast<std::uint8_t>(random()));
          break;
        case 3:  // overwrite a byte
          if (!frame.empty()) frame[random() % frame.size()] = static_cast<std::uint8_t>(random());
          break;
        default:  // keep the length prefix honest so that the deeper fields are reached
          // A shorter frame has no room for the four-byte prefix, and its size minus 4 would wrap
          // around.
          if (frame.size() >= 4) sealLength(frame);
          break;
      }
      if (frame.empty()) frame.push_back(static_cast<std::uint8_t>(random()));
    }
    try {
      const auto envelope = ClipboardSnapshotWireCodec::decode(frame);
      ++decoded;
      // Re-encoding must give the very bytes that were read, so a decoder that ignored or repaired
      // part of a frame would be caught here.
      ASSERT_EQ(ClipboardSnapshotWireCodec::encode(envelope), frame) << "round " << round;
    } catch (const Error<Wire>&) {
    }
  }
  // Lengths run from 0 to 63, so empty input and frames shorter than the prefix can occur.
  for (int round = 0; round < 5'000; ++round) {
    Bytes frame(random() % 64);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    // The codec's own error is caught inside, so this fails only when some other exception
    // escapes.
    EXPECT_NO_THROW({
      try {
        (void)ClipboardSnapshotWireCodec::decode(frame);
      } catch (const Error<Wire>&) {
      }
    });
  }
  EXPECT_GT(decoded, 0);  // the mutations must reach the well-formed road too, not only the first check
}

}  // namespace
}  // namespace roridud
