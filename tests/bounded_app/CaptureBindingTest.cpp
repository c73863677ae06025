// A segment tied to one exact capture and device: identifiers as the independent oracle computes them, the
// device identifier's bounds, route-change moves and chunk ownership across a checkpoint.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bounded/app/BoundedRecordingCaptureBinding.hpp"

namespace roridud {
namespace {

BoundedRecordingSegmentHandle segment(std::uint32_t ordinal = 2, std::uint64_t generation = 7) {
  return {*Uuid::parse("0A1B2C3D-0000-4000-8000-00000000AB01"), *Uuid::parse("0a1b2c3d-0000-4000-8000-00000000ab02"),
          ordinal, generation};
}

std::string oracle(const std::string& arguments) {
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_START_RECEIPT_ORACLE + " " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  char buffer[4096];
  for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(CaptureBinding, ItsDigestAndStartReceiptAreTheOraclesAndAPaddedDeviceNamesTheSameDevice) {
  const std::string uid = "alsa_input.usb-Mic_01.analog-stereo\x1f" "card:abc";
  const auto binding = BoundedRecordingPhysicalCaptureBinding::make(segment(), {11, 12}, 987'654'321, "  " + uid + "\n");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->physicalDeviceUIDDigest, oracle("digest '" + uid + "'"));
  EXPECT_EQ(binding->currentPhysicalDeviceUIDDigest, binding->physicalDeviceUIDDigest);
  EXPECT_EQ(binding->startReceiptID,
            oracle("start 0A1B2C3D-0000-4000-8000-00000000AB01 0a1b2c3d-0000-4000-8000-00000000ab02 2 7 11 12 "
                   "987654321 '" + uid + "'"));
  EXPECT_EQ(binding->startReceiptID.size(), std::string("recording-start-").size() + 48);
  EXPECT_EQ(BoundedRecordingPhysicalCaptureBinding::make(segment(), {11, 12}, 987'654'321, uid), binding);

  const auto readiness = binding->readiness();
  EXPECT_EQ(readiness.segment, segment());
  EXPECT_EQ(readiness.receiptID, binding->startReceiptID);
  EXPECT_EQ(readiness.physicalDeviceUIDDigest, binding->physicalDeviceUIDDigest);
}

TEST(CaptureBinding, OnlyAProvenCaptureOnANamedDeviceIsBoundAndEveryIdentityFieldNamesAnotherCapture) {
  struct Case {
    std::uint64_t ready;
    std::string uid;
    bool made;
  };
  for (const Case& c : {Case{1, std::string(1024, 'u'), true}, Case{1, std::string(1025, 'u'), false},
                        Case{1, "", false}, Case{1, "   \n\t", false}, Case{0, "mic", false},
                        Case{1, " " + std::string(1024, 'u') + " ", true}}) {
    EXPECT_EQ(BoundedRecordingPhysicalCaptureBinding::make(segment(), {1, 1}, c.ready, c.uid).has_value(), c.made)
        << c.uid.size() << " bytes, ready " << c.ready;
  }
  const auto id = [](BoundedRecordingSegmentHandle s, CaptureGenerationReceipt r, std::uint64_t ready) {
    return BoundedRecordingPhysicalCaptureBinding::make(s, r, ready, "mic")->startReceiptID;
  };
  const std::string base = id(segment(), {3, 4}, 100);
  for (const std::string& other : {id(segment(3), {3, 4}, 100), id(segment(2, 8), {3, 4}, 100),
                                   id(segment(), {3, 5}, 100), id(segment(), {9, 4}, 100), id(segment(), {3, 4}, 101)}) {
    EXPECT_NE(other, base);
  }
}

TEST(CaptureBinding, ARouteChangeMovesTheBindingOrContinuationOnlyToTheSameCaptureUnderANewOwner) {
  const auto binding = *BoundedRecordingPhysicalCaptureBinding::make(segment(), {5, 1}, 42, "mic-a");
  const BoundedRecordingCheckpointContinuation continuation{segment(), {5, 1}, 42, binding.physicalDeviceUIDDigest, 9};
  struct Case {
    CaptureGenerationReceipt from, to;
    std::string uid;
    bool moves;
  };
  for (const Case& c : {Case{{5, 1}, {5, 2}, " mic-b ", true}, Case{{5, 1}, {6, 2}, "mic-b", false},
                        Case{{5, 1}, {5, 1}, "mic-b", false}, Case{{5, 2}, {5, 3}, "mic-b", false},
                        Case{{5, 1}, {5, 2}, "  ", false}, Case{{5, 1}, {5, 2}, std::string(1025, 'm'), false}}) {
    const auto movedBinding = binding.rebound(c.from, c.to, c.uid);
    const auto movedContinuation = continuation.rebound(c.from, c.to, c.uid);
    ASSERT_EQ(movedBinding.has_value(), c.moves) << c.uid;
    ASSERT_EQ(movedContinuation.has_value(), c.moves) << c.uid;
    if (!c.moves) continue;
    EXPECT_EQ(movedBinding->engineReceipt, c.to);
    EXPECT_EQ(movedBinding->currentPhysicalDeviceUIDDigest, boundedRecordingDeviceUIDDigest("mic-b"));
    EXPECT_EQ(movedBinding->physicalDeviceUIDDigest, binding.physicalDeviceUIDDigest);
    EXPECT_EQ(movedBinding->startReceiptID, binding.startReceiptID);
    EXPECT_EQ(movedContinuation->engineReceipt, c.to);
    EXPECT_EQ(movedContinuation->physicalDeviceUIDDigest, boundedRecordingDeviceUIDDigest("mic-b"));
    EXPECT_EQ(movedContinuation->captureBufferGeneration, 9u);
    EXPECT_EQ(movedContinuation->sealedSegment, segment());
  }
}

TEST(CaptureBinding, AContinuationOwnsOnlyChunksOfItsReceiptBufferedUnderItsStillActiveGeneration) {
  const BoundedRecordingCheckpointContinuation continuation{segment(), {5, 2}, 42, "d", 9};
  struct Case {
    CaptureGenerationReceipt receipt;
    std::optional<std::uint64_t> chunk, active;
    bool owns;
  };
  for (const Case& c : {Case{{5, 2}, 9, 9, true}, Case{{5, 2}, std::nullopt, 9, false},
                        Case{{5, 2}, 9, std::nullopt, false}, Case{{5, 2}, 8, 9, false}, Case{{5, 2}, 9, 10, false},
                        Case{{5, 1}, 9, 9, false}, Case{{4, 2}, 9, 9, false}}) {
    EXPECT_EQ(continuation.owns(c.receipt, c.chunk, c.active), c.owns)
        << c.receipt.captureGeneration << "/" << c.receipt.ownerGeneration;
  }
}

}  // namespace
}  // namespace roridud
