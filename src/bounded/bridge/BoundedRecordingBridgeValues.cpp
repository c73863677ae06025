/*
 * Checks identifiers and capture seal receipts, names the segment an effect starts capture for,
 * and hashes segment handles so they can key the adapter's maps. None of it keeps state. The seal
 * check compares a receipt with both the request just sent and the readiness stored when capture
 * began, so a receipt has to fit both ends of the segment's capture.
 */
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"

#include "base/Text.hpp"

namespace roridud {

namespace {

constexpr std::size_t kMaximumIdentifierBytes = 256;
constexpr std::size_t kMaximumSealedPCMBytes = 33'554'432;

}  // namespace

std::optional<BoundedRecordingSegmentHandle> captureTargetOf(const BoundedRecordingAppEffect& effect) {
  if (const auto* start = std::get_if<BoundedRecordingAppEffect::StartCapture>(&effect.value)) return start->segment;
  if (const auto* rotate = std::get_if<BoundedRecordingAppEffect::RotateCapture>(&effect.value)) return rotate->to;
  return std::nullopt;
}

bool isSafeBoundedRecordingIdentifier(std::string_view identifier) {
  // The length is measured after trimming: 256 bytes between spaces pass, 257 bytes or spaces
  // alone fail.
  const std::string_view trimmed = text::trimmed(identifier);
  return !trimmed.empty() && trimmed.size() <= kMaximumIdentifierBytes;
}

std::optional<BoundedRecordingCaptureSealFailure> checkBoundedRecordingCaptureSeal(
    const BoundedRecordingCaptureSealReceipt& receipt, const BoundedRecordingCaptureSealRequest& request,
    const BoundedRecordingCaptureReadiness& readiness) {
  using Purpose = BoundedRecordingCaptureSealPurpose;
  using Boundary = BoundedRecordingCaptureSealBoundary;
  const auto mismatch = BoundedRecordingCaptureSealFailure::receiptMismatch;
  if (receipt.applicationID != request.applicationID || receipt.authorityGeneration != request.authorityGeneration ||
      receipt.segment != request.segment || receipt.purpose != request.purpose) {
    return mismatch;
  }
  const auto& drained = receipt.stoppedAndDrainedAtMonotonicNanoseconds;
  // A checkpoint must carry no drain time, since capture runs on. A stop needs one between
  // readiness and seal, both ends included: with ready 100 and sealed 200, 100 and 150 pass, 99
  // and 201 do not.
  if (request.purpose == Purpose::checkpoint) {
    if (receipt.boundary != Boundary::checkpointContinuation || drained) return mismatch;
  } else if (receipt.boundary != Boundary::physicalStopAndCallbackDrain || !drained ||
             *drained < readiness.captureReadyAtMonotonicNanoseconds ||
             *drained > receipt.sealedAtMonotonicNanoseconds) {
    return mismatch;
  }
  if (receipt.captureStartReceiptID != readiness.receiptID) return mismatch;
  if (receipt.sealedAtMonotonicNanoseconds < readiness.captureReadyAtMonotonicNanoseconds) return mismatch;
  // The device must not have changed since capture started.
  if (text::trimmed(receipt.physicalDeviceUIDDigest) != text::trimmed(readiness.physicalDeviceUIDDigest)) return mismatch;
  if (!isSafeBoundedRecordingIdentifier(receipt.receiptID)) return mismatch;
  // A 16-bit sample takes two bytes, so an odd length means a cut sample.
  if (receipt.pcm16.empty() || receipt.pcm16.size() % 2 != 0 || receipt.pcm16.size() > kMaximumSealedPCMBytes) {
    return BoundedRecordingCaptureSealFailure::invalidPCM;
  }
  return std::nullopt;
}

}  // namespace roridud

std::size_t std::hash<roridud::BoundedRecordingSegmentHandle>::operator()(
    const roridud::BoundedRecordingSegmentHandle& handle) const noexcept {
  std::size_t seed = std::hash<roridud::Uuid>{}(handle.sessionID);
  // The running seed enters each step, so field order counts and equal UUIDs do not cancel out as
  // under a plain XOR.
  const auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  combine(std::hash<roridud::Uuid>{}(handle.segmentID));
  combine(std::hash<std::uint32_t>{}(handle.ordinal));
  combine(std::hash<std::uint64_t>{}(handle.authorityGeneration));
  return seed;
}
