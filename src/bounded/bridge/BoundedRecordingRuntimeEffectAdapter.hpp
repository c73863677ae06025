#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"

namespace roridud {

class BoundedRecordingEncryptedSegmentStore;

// The recording runtime's bindings: turns each core effect of a recording into calls of the application's ports
// and answers the runtime only with a receipt that echoes its request. A segment's PCM may be persisted only after
// the application proved, with a capture seal, that the segment's capture was cut (a checkpoint) or physically
// stopped and drained (a pause or the end) on the device and capture it started; the sealed PCM is staged in the
// encrypted segment store and nowhere else on disk. Audio leaves the machine only under a registered grant: a
// durable segment goes to gateway speech-to-text at most once per grant (its PCM is dropped once accepted), a
// sealed archive to analysis at most once per grant (the grant is used up). A refusal changes nothing here and
// is never retried.
// Threading: any thread. The tables are read before a port or store call and written after it, with no lock held
// meanwhile; the runtime applies one transaction's effects one after another and the bridge runs one operation at
// a time, so no second seal, persistence or submission for the same segment runs during one.
class BoundedRecordingRuntimeEffectAdapter {
 public:
  // `store` must outlive the adapter.
  BoundedRecordingRuntimeEffectAdapter(BoundedRecordingAppPorts ports, BoundedRecordingEncryptedSegmentStore& store);
  BoundedRecordingRuntimeEffectAdapter(const BoundedRecordingRuntimeEffectAdapter&) = delete;
  BoundedRecordingRuntimeEffectAdapter& operator=(const BoundedRecordingRuntimeEffectAdapter&) = delete;

  [[nodiscard]] std::optional<BoundedSessionEffectApplicationReceipt> apply(
      const BoundedSessionEffectApplicationRequest& request);
  [[nodiscard]] std::optional<BoundedRecordingSegmentDurabilityProof> persist(
      const BoundedRecordingSegmentPersistenceRequest& request);

  // Whether the last persistence failed because the disk is full; false after one that succeeded.
  [[nodiscard]] bool lastPersistenceFoundDiskFull();

  // Cuts the segment's capture while it runs on into the next segment; nothing on success.
  [[nodiscard]] std::optional<BoundedRecordingCaptureSealFailure> sealForCheckpoint(
      const BoundedRecordingSegmentHandle& segment);
  // Drops the segment's sealed PCM and seal evidence.
  void releaseTransientPCM(const BoundedRecordingSegmentHandle& segment);
  void bestEffortRevoke(const BoundedRecordingSegmentHandle& segment);
  void clearSTTAuthorities();
  void clearAnalysisAuthorities();

  // Egress authorities. A registration replaces one of the same grant; it is refused (false) for generation 0,
  // or a scope digest or review receipt that is not a usable identifier (an analysis authority also needs an
  // archive identifier of 1 to 256 bytes).
  [[nodiscard]] bool registerSTTAuthority(const BoundedRecordingSTTEgressAuthority& authority);
  [[nodiscard]] bool registerAnalysisAuthority(const BoundedRecordingAnalysisAuthority& authority);
  void unregisterSTTAuthority(const Uuid& grantID);
  void unregisterAnalysisAuthority(const Uuid& grantID);
  [[nodiscard]] bool isArchiveSealed(const std::string& archiveID);
  // Whether sealed PCM or seal evidence of the segment is held.
  [[nodiscard]] bool holdsSealedCapture(const BoundedRecordingSegmentHandle& segment);

  // The handle of a core segment: both identifiers UUID texts (either case) and a non-zero generation.
  [[nodiscard]] static std::optional<BoundedRecordingSegmentHandle> handleForBridge(
      const BoundedSessionArbiter::RecordingSegment& segment);
  // The handle of a core archive: a UUID session and an archive identifier of 1 to 256 bytes.
  [[nodiscard]] static std::optional<BoundedRecordingArchiveHandle> archiveHandle(
      const BoundedSessionArbiter::RecordingArchive& archive);

 private:
  struct SegmentLookupKey {
    std::string sessionID;
    std::string segmentID;
    std::uint64_t authorityGeneration = 0;
    friend bool operator==(const SegmentLookupKey&, const SegmentLookupKey&) = default;
  };
  struct STTSubmissionKey {
    SegmentLookupKey segment;
    std::string grantID;
    friend bool operator==(const STTSubmissionKey&, const STTSubmissionKey&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const SegmentLookupKey& key) const;
    std::size_t operator()(const STTSubmissionKey& key) const;
  };
  struct CaptureSealEvidence {
    std::string captureStartReceiptID;
    BoundedRecordingCaptureSealBoundary boundary = BoundedRecordingCaptureSealBoundary::checkpointContinuation;
    std::uint64_t sealedAtMonotonicNanoseconds = 0;
    std::optional<std::uint64_t> stoppedAndDrainedAtMonotonicNanoseconds;
    std::string physicalDeviceUIDDigest;  // trimmed
    std::string receiptID;                // trimmed
    friend bool operator==(const CaptureSealEvidence&, const CaptureSealEvidence&) = default;
  };
  using Handle = BoundedRecordingSegmentHandle;

  static SegmentLookupKey keyOf(const Handle& handle);
  static SegmentLookupKey keyOf(const BoundedSessionArbiter::DurableSegmentReceipt& receipt);

  std::optional<BoundedRecordingCaptureSealFailure> seal(const Handle& segment, BoundedRecordingCaptureSealPurpose purpose,
                                                        const Uuid& applicationID);
  std::optional<BoundedSessionEffectApplicationReceipt> applyPort(const BoundedRecordingAppEffect& effect,
                                                                  const BoundedSessionEffectApplicationRequest& request,
                                                                  const std::optional<Handle>& expectedCapture);
  std::optional<BoundedSessionEffectApplicationReceipt> submitGatewaySTT(
      const BoundedSessionArbiter::DurableSegmentReceipt& receipt, const BoundedSessionArbiter::SegmentSTTEgressGrant& grant,
      const BoundedSessionEffectApplicationRequest& request);
  std::optional<BoundedSessionEffectApplicationReceipt> submitAnalysis(
      const BoundedSessionArbiter::RecordingArchive& archive, const BoundedSessionArbiter::AnalysisEgressGrant& grant,
      const BoundedSessionEffectApplicationRequest& request);
  // Under the lock.
  std::optional<std::vector<BoundedRecordingSegmentDurabilityProof>> proofsLocked(
      const BoundedRecordingArchiveHandle& archive) const;

  const BoundedRecordingAppPorts ports_;
  BoundedRecordingEncryptedSegmentStore& store_;
  std::mutex mutex_;
  std::unordered_map<SegmentLookupKey, Handle, KeyHash> knownSegments_;
  std::unordered_map<Handle, BoundedRecordingCaptureReadiness> readiness_;
  std::unordered_map<Handle, CaptureSealEvidence> sealMetadata_;
  std::unordered_map<Handle, Bytes> transientPCM_;
  std::unordered_map<Handle, BoundedRecordingSegmentDurabilityProof> durabilityProofs_;
  bool lastPersistenceFoundDiskFull_ = false;
  std::unordered_map<std::string, BoundedRecordingSTTEgressAuthority> sttAuthorities_;
  std::unordered_map<std::string, BoundedRecordingAnalysisAuthority> analysisAuthorities_;
  std::unordered_map<std::string, BoundedRecordingArchiveHandle> sealedArchives_;
  std::unordered_set<STTSubmissionKey, KeyHash> completedSTT_;
  std::unordered_set<std::string> completedAnalysisGrantIDs_;
};

}  // namespace roridud
