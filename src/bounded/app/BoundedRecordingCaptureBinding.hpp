#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/CaptureGenerationReceipt.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"

namespace roridud {

// The input device is only ever kept as this: the SHA-256 of its identifier's UTF-8 bytes, 64 lowercase hex
// digits. Nothing is trimmed here; callers decide what identifier they digest.
[[nodiscard]] std::string boundedRecordingDeviceUIDDigest(std::string_view deviceUID);

// "recording-start-" and the first 48 hex digits of the SHA-256 over the capture's identity: the segment's
// session and segment (lowercase UUIDs), ordinal and generation, the engine receipt's two generations, the ready
// time and the device digest, joined by U+001F. A fresh capture start and the rotation into the next segment
// after a checkpoint both name their capture this way.
[[nodiscard]] std::string boundedRecordingStartReceiptID(const BoundedRecordingSegmentHandle& segment,
                                                         CaptureGenerationReceipt engineReceipt,
                                                         std::uint64_t captureReadyAtMonotonicNanoseconds,
                                                         std::string_view deviceDigest);

// One recording segment tied to one exactly identified physical capture and input device. Only made for a proven
// capture (a non-zero ready time) on an identified device.
struct BoundedRecordingPhysicalCaptureBinding {
  static constexpr std::size_t maximumDeviceUIDBytes = 1024;

  BoundedRecordingSegmentHandle segment;
  CaptureGenerationReceipt engineReceipt;
  std::uint64_t captureReadyAtMonotonicNanoseconds = 0;
  std::string physicalDeviceUIDDigest;         // the device the capture started on
  std::string currentPhysicalDeviceUIDDigest;  // the device in use now (moves on route changes)
  std::string startReceiptID;

  // Nothing for a ready time of 0, or a device identifier that is empty or over 1,024 UTF-8 bytes once trimmed
  // of whitespace and newlines; a padded identifier names the same device as the trimmed one.
  [[nodiscard]] static std::optional<BoundedRecordingPhysicalCaptureBinding> make(
      const BoundedRecordingSegmentHandle& segment, CaptureGenerationReceipt engineReceipt,
      std::uint64_t captureReadyAtMonotonicNanoseconds, std::string_view physicalDeviceUID);

  // The binding moved to the engine's new receipt after a route change: only from exactly its own receipt, only
  // to the same physical capture under a new owner, on an identified device. The start device and the start
  // receipt identifier stay; the current device follows.
  [[nodiscard]] std::optional<BoundedRecordingPhysicalCaptureBinding> rebound(
      CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::string_view physicalDeviceUID) const;

  // The readiness a capture start or rotation answers the runtime with.
  [[nodiscard]] BoundedRecordingCaptureReadiness readiness() const;

  friend bool operator==(const BoundedRecordingPhysicalCaptureBinding&,
                         const BoundedRecordingPhysicalCaptureBinding&) = default;
};

// Where capture continues after a checkpoint sealed `sealedSegment`, until the next segment's start takes it over.
struct BoundedRecordingCheckpointContinuation {
  BoundedRecordingSegmentHandle sealedSegment;
  CaptureGenerationReceipt engineReceipt;
  std::uint64_t captureReadyAtMonotonicNanoseconds = 0;
  std::string physicalDeviceUIDDigest;  // the latest device only
  std::uint64_t captureBufferGeneration = 0;

  // A chunk belongs to the continuation only when it carries the continuation's engine receipt and was buffered
  // under its buffer generation, which is still the active one; a missing generation on either side is no proof.
  [[nodiscard]] bool owns(CaptureGenerationReceipt metadataCaptureReceipt,
                          std::optional<std::uint64_t> bufferReceiptGeneration,
                          std::optional<std::uint64_t> activeBufferGeneration) const;

  // As for the binding; the device digest becomes the new device's.
  [[nodiscard]] std::optional<BoundedRecordingCheckpointContinuation> rebound(
      CaptureGenerationReceipt from, CaptureGenerationReceipt to, std::string_view physicalDeviceUID) const;

  friend bool operator==(const BoundedRecordingCheckpointContinuation&,
                         const BoundedRecordingCheckpointContinuation&) = default;
};

// The default input device's identifier, or nothing when no input device is selected or it cannot be read. On
// this system it is answered by the audio server adapter (the default source's name and its card's properties).
using BoundedRecordingInputDeviceIdentity = std::function<std::optional<std::string>()>;

}  // namespace roridud
