/*
 * Ties a started capture on an identified input device to one recording segment, and carries that
 * tie along when the running capture passes to a new owner. Creation and both moves screen the
 * device identifier the same way before digesting it, so padding never changes the digest. A move
 * answers with a changed copy and leaves the original as it was, so the caller must store the
 * answer for it to take effect.
 */
#include "bounded/app/BoundedRecordingCaptureBinding.hpp"

#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

// The identifier as the recording keeps it, or nothing when it names no device.
std::optional<std::string_view> usableDeviceUID(std::string_view uid) {
  const std::string_view trimmedUID = text::trimmed(uid);
  // The limit counts bytes after trimming: 1,024 bytes plus a trailing newline pass, 1,025 bytes
  // without padding do not.
  if (trimmedUID.empty() || trimmedUID.size() > BoundedRecordingPhysicalCaptureBinding::maximumDeviceUIDBytes) {
    return std::nullopt;
  }
  return trimmedUID;
}

// Both generations move on together only when the same physical capture continues under a new owner.
bool isOwnerHandOver(CaptureGenerationReceipt held, CaptureGenerationReceipt from, CaptureGenerationReceipt to) {
  // With capture 7 under owner 2 held, a move to capture 7 under owner 3 passes. Capture 8 is
  // another capture and owner 2 again is no move, so both are refused.
  return held == from && to.captureGeneration == from.captureGeneration && to.ownerGeneration != from.ownerGeneration;
}

}  // namespace

std::string boundedRecordingDeviceUIDDigest(std::string_view deviceUID) { return crypto::sha256Hex(deviceUID); }

std::string boundedRecordingStartReceiptID(const BoundedRecordingSegmentHandle& segment,
                                           CaptureGenerationReceipt engineReceipt,
                                           std::uint64_t captureReadyAtMonotonicNanoseconds,
                                           std::string_view deviceDigest) {
  // Without a separator, ordinal 1 with generation 12 and ordinal 11 with generation 2 would both
  // read "112" and hash alike.
  constexpr char separator = '\x1f';
  std::string input = segment.sessionID.lowercaseString();
  // The order of the parts is part of the identifier: swapping two of them gives the same capture
  // another name.
  for (const std::string& part :
       {segment.segmentID.lowercaseString(), std::to_string(segment.ordinal),
        std::to_string(segment.authorityGeneration), std::to_string(engineReceipt.captureGeneration),
        std::to_string(engineReceipt.ownerGeneration), std::to_string(captureReadyAtMonotonicNanoseconds),
        std::string(deviceDigest)}) {
    input += separator;
    input += part;
  }
  return "recording-start-" + crypto::sha256Hex(std::string_view(input)).substr(0, 48);
}

std::optional<BoundedRecordingPhysicalCaptureBinding> BoundedRecordingPhysicalCaptureBinding::make(
    const BoundedRecordingSegmentHandle& segment, CaptureGenerationReceipt engineReceipt,
    std::uint64_t captureReadyAtMonotonicNanoseconds, std::string_view physicalDeviceUID) {
  const auto uid = usableDeviceUID(physicalDeviceUID);
  if (captureReadyAtMonotonicNanoseconds == 0 || !uid) return std::nullopt;
  const std::string digest = text::lowercased(text::trimmed(boundedRecordingDeviceUIDDigest(*uid)));
  if (!hex::isLowercase(digest, 64)) return std::nullopt;
  // Both digests start out equal; only a later move to another device makes them differ.
  return BoundedRecordingPhysicalCaptureBinding{
      segment,
      engineReceipt,
      captureReadyAtMonotonicNanoseconds,
      digest,
      digest,
      boundedRecordingStartReceiptID(segment, engineReceipt, captureReadyAtMonotonicNanoseconds, digest)};
}

std::optional<BoundedRecordingPhysicalCaptureBinding> BoundedRecordingPhysicalCaptureBinding::rebound(
    CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::string_view physicalDeviceUID) const {
  const auto uid = usableDeviceUID(physicalDeviceUID);
  if (!isOwnerHandOver(engineReceipt, from, to) || !uid) return std::nullopt;
  auto moved = *this;
  // The start receipt identifier was hashed with the old owner generation and is deliberately
  // carried over, so recomputing it from the moved receipt gives a different value.
  moved.engineReceipt = to;
  moved.currentPhysicalDeviceUIDDigest = boundedRecordingDeviceUIDDigest(*uid);
  return moved;
}

BoundedRecordingCaptureReadiness BoundedRecordingPhysicalCaptureBinding::readiness() const {
  // Uses the start device's digest, not the current one, so the answer is the same before and
  // after a move.
  return {segment, captureReadyAtMonotonicNanoseconds, physicalDeviceUIDDigest, startReceiptID};
}

bool BoundedRecordingCheckpointContinuation::owns(CaptureGenerationReceipt metadataCaptureReceipt,
                                                  std::optional<std::uint64_t> bufferReceiptGeneration,
                                                  std::optional<std::uint64_t> activeBufferGeneration) const {
  // An empty optional never equals a number, so missing generations fail without a check of their
  // own. With buffer generation 5 held, a chunk buffered under 4 is refused even if its engine
  // receipt matches.
  return metadataCaptureReceipt == engineReceipt && bufferReceiptGeneration == captureBufferGeneration &&
         activeBufferGeneration == captureBufferGeneration;
}

std::optional<BoundedRecordingCheckpointContinuation> BoundedRecordingCheckpointContinuation::rebound(
    CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::string_view physicalDeviceUID) const {
  const auto uid = usableDeviceUID(physicalDeviceUID);
  if (!isOwnerHandOver(engineReceipt, from, to) || !uid) return std::nullopt;
  auto moved = *this;
  moved.engineReceipt = to;
  moved.physicalDeviceUIDDigest = boundedRecordingDeviceUIDDigest(*uid);
  return moved;
}

}  // namespace roridud
