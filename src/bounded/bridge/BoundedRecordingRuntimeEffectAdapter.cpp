/*
 * Carries out the runtime's effects through the application's ports and the encrypted store, and
 * keeps the evidence that one step leaves for the next. A capture start stores readiness, a seal
 * turns readiness into held PCM and seal evidence, persistence adds a durability proof, and
 * rotation, archive presentation and egress go ahead only when the evidence they need is there.
 * The shared maps are guarded by `mutex_`, which is released before a port or the store is called,
 * so a slow port does not block other callers. An empty result means the effect was not done.
 */
#include "bounded/bridge/BoundedRecordingRuntimeEffectAdapter.hpp"

#include <exception>
#include <functional>

#include "base/SecretBytes.hpp"
#include "base/Text.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"

namespace roridud {

using namespace BoundedSessionArbiter;
using RecordingAdapter = BoundedRecordingRuntimeEffectAdapter;
using RecordingAppEffect = BoundedRecordingAppEffect;
using RecordingSealFailure = BoundedRecordingCaptureSealFailure;
using EffectReceipt = std::optional<BoundedSessionEffectApplicationReceipt>;

namespace {

constexpr std::size_t kMaximumArchiveIDBytes = 256;

// The acknowledgement is built from the runtime's own request, so nothing a port returned travels
// back to the runtime.
EffectReceipt echo(const BoundedSessionEffectApplicationRequest& request) {
  return BoundedSessionEffectApplicationReceipt{request.applicationID, request.authorityGeneration, request.effect};
}

// The core segment the store keeps a handle's PCM under: the identifiers as lower-case UUID texts.
RecordingSegment storeSegment(const BoundedRecordingSegmentHandle& handle) {
  return {SessionID{handle.sessionID.lowercaseString()}, SegmentID{handle.segmentID.lowercaseString()},
          handle.ordinal, handle.authorityGeneration};
}

// Hex digests may differ in letter case between producers: "AB12" and "ab12" count as the same
// digest.
bool sameDigest(std::string_view a, std::string_view b) { return text::lowercased(a) == text::lowercased(b); }

}  // namespace

RecordingAdapter::BoundedRecordingRuntimeEffectAdapter(BoundedRecordingAppPorts ports,
                                              BoundedRecordingEncryptedSegmentStore& store)
    : ports_(std::move(ports)), store_(store) {}

std::size_t RecordingAdapter::KeyHash::operator()(const SegmentLookupKey& key) const {
  // The factors keep equal texts from cancelling: without the 31, a session and a segment with the
  // same identifier would XOR to zero.
  const std::size_t a = std::hash<std::string>{}(key.sessionID);
  const std::size_t b = std::hash<std::string>{}(key.segmentID);
  return a ^ (b * 31) ^ (std::hash<std::uint64_t>{}(key.authorityGeneration) * 131);
}

std::size_t RecordingAdapter::KeyHash::operator()(const STTSubmissionKey& key) const {
  // Starts from the segment's hash, so one segment under two grants gives two separate keys.
  return (*this)(key.segment) ^ (std::hash<std::string>{}(key.grantID) * 17);
}

RecordingAdapter::SegmentLookupKey RecordingAdapter::keyOf(const Handle& handle) {
  // Must yield the same text as the overload for durable receipts, or a receipt would never find
  // the segment recorded under its handle. The ordinal is not part of the key.
  return {handle.sessionID.lowercaseString(), handle.segmentID.lowercaseString(), handle.authorityGeneration};
}

RecordingAdapter::SegmentLookupKey RecordingAdapter::keyOf(const DurableSegmentReceipt& receipt) {
  // Lower-cases without parsing. An identifier that is no UUID still gives a key, but one that
  // matches no known segment, because those keys are made from handles.
  return {text::lowercased(receipt.sessionID.rawValue), text::lowercased(receipt.segmentID.rawValue),
          receipt.authorityGeneration};
}

std::optional<BoundedRecordingSegmentHandle> RecordingAdapter::handleForBridge(const RecordingSegment& segment) {
  const auto session = Uuid::parse(segment.sessionID.rawValue);
  const auto id = Uuid::parse(segment.segmentID.rawValue);
  // Generation 0 is refused here, so the callers need no check of their own and treat an empty
  // handle as a refused effect.
  if (!session || !id || segment.authorityGeneration == 0) return std::nullopt;
  return BoundedRecordingSegmentHandle{*session, *id, segment.ordinal, segment.authorityGeneration};
}

std::optional<BoundedRecordingArchiveHandle> RecordingAdapter::archiveHandle(const RecordingArchive& archive) {
  const auto session = Uuid::parse(archive.sessionID.rawValue);
  const std::string& id = archive.archiveID.rawValue;
  // The archive identifier is measured as it stands, untrimmed: 256 bytes pass, 257 do not. It
  // stays text, while the session must parse as a UUID.
  if (!session || id.empty() || id.size() > kMaximumArchiveIDBytes) return std::nullopt;
  return BoundedRecordingArchiveHandle{id, archive.ownerID.rawValue, *session,
                                       {archive.durableSegments.begin(), archive.durableSegments.end()},
                                       archive.endReason};
}

// ---- Effects ----------------------------------------------------------------------------------------------------

EffectReceipt RecordingAdapter::apply(const BoundedSessionEffectApplicationRequest& request) {
  // Each capture or session branch first matches the generation inside the effect with that of the
  // request, so an effect from another generation is dropped before it reaches a port. State is
  // recorded after the port has answered, so a refused effect leaves no trace in the maps.
  const std::uint64_t generation = request.authorityGeneration;
  const auto& value = request.effect.value;
  if (const auto* started = std::get_if<Effect::SessionStarted>(&value)) {
    const auto& receipt = started->receipt;
    const auto session = Uuid::parse(receipt.sessionID.rawValue);
    if (receipt.kind != SessionKind::recording || receipt.authorityGeneration != generation || !session) return {};
    return applyPort(RecordingAppEffect::presentSession({*session, receipt.authorityGeneration}), request, std::nullopt);
  }
  if (const auto* revoke = std::get_if<Effect::RevokeMicrophone>(&value)) {
    const auto* recording = std::get_if<MicrophoneOwner::Recording>(&revoke->owner.value);
    if (recording == nullptr || recording->segment.authorityGeneration != generation) return {};
    const auto handle = handleForBridge(recording->segment);
    if (!handle) return {};
    // `seal` returns a failure or nothing, so a value here means the microphone stop is not proven
    // and the effect stays unacknowledged. The request's application identifier goes along because
    // the seal receipt has to repeat it.
    if (seal(*handle, BoundedRecordingCaptureSealPurpose::pauseOrCloseout, request.applicationID)) return {};
    return echo(request);
  }
  if (const auto* authorize = std::get_if<Effect::AuthorizeRecordingCapture>(&value)) {
    if (authorize->segment.authorityGeneration != generation) return {};
    const auto handle = handleForBridge(authorize->segment);
    if (!handle) return {};
    auto receipt = applyPort(RecordingAppEffect::startCapture(*handle), request, handle);
    if (receipt) {
      const std::lock_guard lock(mutex_);
      // Durable receipts are later mapped back to handles through this table. A segment missing
      // from it can be neither sent to speech-to-text nor counted in an archive.
      knownSegments_.insert_or_assign(keyOf(*handle), *handle);
    }
    return receipt;
  }
  if (const auto* rotate = std::get_if<Effect::RotateRecordingCapture>(&value)) {
    if (rotate->from.authorityGeneration != generation || rotate->to.authorityGeneration != generation) return {};
    const auto from = handleForBridge(rotate->from);
    const auto to = handleForBridge(rotate->to);
    if (!from || !to) return {};
    {
      // Capture moves on only from a segment that is sealed and durable.
      const std::lock_guard lock(mutex_);
      // Asks for seal evidence, not for PCM: an accepted speech-to-text submission may already
      // have dropped the PCM, and the rotation must still go through.
      if (!sealMetadata_.contains(*from) || !durabilityProofs_.contains(*from)) return {};
    }
    auto receipt = applyPort(RecordingAppEffect::rotateCapture(*from, *to), request, to);
    if (receipt) {
      const std::lock_guard lock(mutex_);
      knownSegments_.insert_or_assign(keyOf(*to), *to);
      // Capture has left `from`, so its readiness must not support a new seal. From now on a seal
      // of `from` succeeds only while its earlier PCM and evidence are still held; otherwise it
      // ends in `captureNotReady`.
      readiness_.erase(*from);
    }
    return receipt;
  }
  if (const auto* stt = std::get_if<Effect::SubmitDurableSegmentForGatewaySTT>(&value)) {
    return submitGatewaySTT(stt->receipt, stt->grant, request);
  }
  if (const auto* analysis = std::get_if<Effect::SubmitRecordingArchiveForAnalysis>(&value)) {
    return submitAnalysis(analysis->archive, analysis->grant, request);
  }
  if (const auto* sealed = std::get_if<Effect::RecordingArchiveSealed>(&value)) {
    if (generation == 0) return {};
    const auto archive = archiveHandle(sealed->archive);
    if (!archive) return {};
    {
      const std::lock_guard lock(mutex_);
      // The proofs themselves are not needed here, only that there is one for each segment. They
      // are gathered again when the archive is submitted for analysis.
      if (!proofsLocked(*archive)) return {};
    }
    auto receipt = applyPort(RecordingAppEffect::presentSealedArchive(*archive), request, std::nullopt);
    if (receipt) {
      const std::lock_guard lock(mutex_);
      // Recorded only after the application has accepted the archive; analysis of an archive not
      // in this table is refused.
      sealedArchives_.insert_or_assign(archive->archiveID, *archive);
    }
    return receipt;
  }
  if (const auto* ended = std::get_if<Effect::SessionEnded>(&value)) {
    const auto& receipt = ended->receipt;
    const auto session = Uuid::parse(receipt.sessionID.rawValue);
    if (receipt.kind != SessionKind::recording || receipt.authorityGeneration != generation || !session) return {};
    return applyPort(RecordingAppEffect::endSession({*session, receipt.authorityGeneration, receipt.reason}), request,
                     std::nullopt);
  }
  // Persistence comes through `persist`; a recording serves no conversation effect.
  return {};
}

EffectReceipt RecordingAdapter::applyPort(const RecordingAppEffect& effect, const BoundedSessionEffectApplicationRequest& request,
                           const std::optional<Handle>& expectedCapture) {
  // Shared path of the effects the application carries out. `expectedCapture` names the segment
  // whose capture must have started, or is empty for effects that start none. The receipt must
  // repeat the application identifier, generation and effect exactly, so an answer to another
  // request is not taken for this one.
  if (!ports_.apply) return {};
  const auto receipt = ports_.apply({request.applicationID, request.authorityGeneration, effect});
  if (!receipt || receipt->applicationID != request.applicationID ||
      receipt->authorityGeneration != request.authorityGeneration || !(receipt->effect == effect) ||
      !isSafeBoundedRecordingIdentifier(receipt->receiptID)) {
    return {};
  }
  const auto& readiness = receipt->captureReadiness;
  if (!expectedCapture) {
    // Readiness on an effect that starts no capture breaks the receipt's contract, so the whole
    // receipt is refused rather than the extra part ignored.
    if (readiness) return {};
    return echo(request);
  }
  // A time of 0 counts as not set. The device digest is required now because the seal is later
  // compared with it to notice a changed device.
  if (!readiness || readiness->segment != *expectedCapture || readiness->captureReadyAtMonotonicNanoseconds == 0 ||
      !isSafeBoundedRecordingIdentifier(readiness->receiptID) ||
      !isSafeBoundedRecordingIdentifier(readiness->physicalDeviceUIDDigest)) {
    return {};
  }
  {
    const std::lock_guard lock(mutex_);
    // Stored before the effect is acknowledged, so a seal that follows the acknowledgement finds
    // the readiness it needs.
    readiness_.insert_or_assign(*expectedCapture, *readiness);
  }
  return echo(request);
}

// ---- Capture seals and persistence ------------------------------------------------------------------------------

std::optional<RecordingSealFailure> RecordingAdapter::sealForCheckpoint(const Handle& segment) {
  // No runtime effect lies behind a checkpoint seal, so a fresh random identifier stands for the
  // request. The receipt must repeat it, which ties the answer to this one call.
  return seal(segment, BoundedRecordingCaptureSealPurpose::checkpoint, Uuid::random());
}

std::optional<RecordingSealFailure> RecordingAdapter::seal(const Handle& segment, BoundedRecordingCaptureSealPurpose purpose,
                                         const Uuid& applicationID) {
  // Returns nothing on success, including for a segment sealed before. The state is read under the
  // lock and copied out, then the port and the store run unlocked, and the lock is taken again to
  // record the outcome.
  BoundedRecordingCaptureReadiness readiness;
  bool sealed = false;
  bool captureGoesOn = false;
  {
    const std::lock_guard lock(mutex_);
    const auto held = sealMetadata_.find(segment);
    // Both parts are required. Evidence without PCM, as after an accepted speech-to-text
    // submission, does not count as sealed, and the readiness is looked up instead.
    sealed = held != sealMetadata_.end() && transientPCM_.contains(segment);
    if (sealed) {
      // Sealed already (a checkpoint's seal, then the pause or end that follows it): the first evidence stands.
      // A checkpoint's cut let the capture go on into the next segment, so a stop still has a microphone to stop:
      // after a checkpoint whose persistence failed, the session ends through this very revocation.
      captureGoesOn = purpose == BoundedRecordingCaptureSealPurpose::pauseOrCloseout &&
                      held->second.boundary == BoundedRecordingCaptureSealBoundary::checkpointContinuation;
    } else {
      const auto found = readiness_.find(segment);
      if (found == readiness_.end()) return RecordingSealFailure::captureNotReady;
      readiness = found->second;
    }
  }
  // A second seal does not call `sealCapture` again, so the first PCM is not replaced. For
  // example, a checkpoint seal followed by a pause only asks the application to stop the capture,
  // while a pause repeated after a physical stop does nothing.
  if (sealed) {
    if (captureGoesOn) bestEffortRevoke(segment);
    return std::nullopt;
  }
  if (!ports_.sealCapture) return RecordingSealFailure::receiptUnavailable;
  const BoundedRecordingCaptureSealRequest request{applicationID, segment.authorityGeneration, segment, purpose};
  auto receipt = ports_.sealCapture(request);
  if (!receipt) return RecordingSealFailure::receiptUnavailable;
  if (auto failure = checkBoundedRecordingCaptureSeal(*receipt, request, readiness)) return failure;
  // Staging comes before the evidence is recorded. If it throws, neither map changes, the segment
  // does not count as sealed and `persist` refuses it.
  try {
    store_.stage(receipt->pcm16, storeSegment(segment));
  } catch (const std::exception&) {
    return RecordingSealFailure::encryptedStageFailed;
  }
  CaptureSealEvidence evidence{receipt->captureStartReceiptID,
                               receipt->boundary,
                               receipt->sealedAtMonotonicNanoseconds,
                               receipt->stoppedAndDrainedAtMonotonicNanoseconds,
                               std::string(text::trimmed(receipt->physicalDeviceUIDDigest)),
                               std::string(text::trimmed(receipt->receiptID))};
  // Evidence and PCM are entered under one lock, so no other thread sees a segment with only half
  // of its seal.
  const std::lock_guard lock(mutex_);
  sealMetadata_.insert_or_assign(segment, std::move(evidence));
  transientPCM_.insert_or_assign(segment, std::move(receipt->pcm16));
  return std::nullopt;
}

std::optional<BoundedRecordingSegmentDurabilityProof> RecordingAdapter::persist(
    const BoundedRecordingSegmentPersistenceRequest& request) {
  const auto handle = handleForBridge(request.segment);
  if (!handle) return std::nullopt;
  {
    const std::lock_guard lock(mutex_);
    // Only a segment sealed through this adapter may be persisted. This refusal leaves the
    // disk-full flag as it was, because no write was tried.
    if (!transientPCM_.contains(*handle) || !sealMetadata_.contains(*handle)) return std::nullopt;
  }
  // Every exception derived from `std::exception` ends in the same way, with no proof. Only the
  // store's own failure type can tell a full disk from the rest.
  std::optional<BoundedRecordingSegmentDurabilityProof> proof;
  bool diskFull = false;
  try {
    proof = store_.persist(request);
  } catch (const BoundedRecordingEncryptedSegmentStoreFailure& failure) {
    diskFull = failure.code() == BoundedRecordingEncryptedSegmentStoreError::diskFull;
  } catch (const std::exception&) {
  }
  if (!proof) {
    // The runtime poisons on a failed persistence and never asks again: the staged audio is wiped now.
    store_.discard(request.segment);
    const std::lock_guard lock(mutex_);
    lastPersistenceFoundDiskFull_ = diskFull;
    return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  lastPersistenceFoundDiskFull_ = false;
  // This entry opens the way for rotation, archive presentation and egress. It survives
  // `releaseTransientPCM`, so a segment can still be proven after its audio is gone.
  durabilityProofs_.insert_or_assign(*handle, *proof);
  return proof;
}

bool RecordingAdapter::lastPersistenceFoundDiskFull() {
  const std::lock_guard lock(mutex_);
  return lastPersistenceFoundDiskFull_;
}

void RecordingAdapter::releaseTransientPCM(const Handle& segment) {
  const std::lock_guard lock(mutex_);
  if (const auto held = transientPCM_.find(segment); held != transientPCM_.end()) {
    // The bytes are overwritten first because erasing the entry would free the memory without
    // clearing it. Releasing a segment that is not held does nothing.
    wipeMemory(held->second.data(), held->second.size());
    transientPCM_.erase(held);
  }
  // With the evidence gone, the segment can no longer be rotated from or persisted. Its proof and
  // its entry among the known segments remain for the archive.
  sealMetadata_.erase(segment);
}

void RecordingAdapter::bestEffortRevoke(const Handle& segment) {
  // Must be called without `mutex_` held, since the port may take long. `seal` leaves its locked
  // block before coming here.
  if (ports_.bestEffortRevoke) ports_.bestEffortRevoke(segment);
}

bool RecordingAdapter::holdsSealedCapture(const Handle& segment) {
  const std::lock_guard lock(mutex_);
  // Either part is enough: after an accepted speech-to-text submission the PCM is gone, but the
  // evidence stays until the segment is released.
  return transientPCM_.contains(segment) || sealMetadata_.contains(segment);
}

// ---- Egress -----------------------------------------------------------------------------------------------------

bool RecordingAdapter::registerSTTAuthority(const BoundedRecordingSTTEgressAuthority& authority) {
  if (authority.authorityGeneration == 0 || !isSafeBoundedRecordingIdentifier(authority.approvedScopeDigest) ||
      !isSafeBoundedRecordingIdentifier(authority.reviewReceiptID)) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  // Keyed by the lower-case grant identifier, because the runtime's grants arrive as text and are
  // lower-cased for the lookup. Registering the same grant again replaces the earlier authority.
  sttAuthorities_.insert_or_assign(authority.grantID.lowercaseString(), authority);
  return true;
}

bool RecordingAdapter::registerAnalysisAuthority(const BoundedRecordingAnalysisAuthority& authority) {
  if (authority.authorityGeneration == 0 || authority.archiveID.empty() ||
      authority.archiveID.size() > kMaximumArchiveIDBytes ||
      !isSafeBoundedRecordingIdentifier(authority.approvedScopeDigest) ||
      !isSafeBoundedRecordingIdentifier(authority.reviewReceiptID)) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  // Only the form is checked here. Whether the grant fits a sealed archive is decided when the
  // analysis effect arrives.
  analysisAuthorities_.insert_or_assign(authority.grantID.lowercaseString(), authority);
  return true;
}

void RecordingAdapter::unregisterSTTAuthority(const Uuid& grantID) {
  const std::lock_guard lock(mutex_);
  // Erasing an unknown grant is harmless. A submission that has already copied its authority and
  // left the lock is not called back.
  sttAuthorities_.erase(grantID.lowercaseString());
}

void RecordingAdapter::unregisterAnalysisAuthority(const Uuid& grantID) {
  const std::lock_guard lock(mutex_);
  analysisAuthorities_.erase(grantID.lowercaseString());
}

void RecordingAdapter::clearSTTAuthorities() {
  const std::lock_guard lock(mutex_);
  // Completed submissions stay on record, but with no authority left even a repeat of one is
  // refused, because the authority is checked first.
  sttAuthorities_.clear();
}

void RecordingAdapter::clearAnalysisAuthorities() {
  const std::lock_guard lock(mutex_);
  analysisAuthorities_.clear();
}

bool RecordingAdapter::isArchiveSealed(const std::string& archiveID) {
  const std::lock_guard lock(mutex_);
  return sealedArchives_.contains(archiveID);
}

EffectReceipt RecordingAdapter::submitGatewaySTT(const DurableSegmentReceipt& durable, const SegmentSTTEgressGrant& grant,
                                  const BoundedSessionEffectApplicationRequest& request) {
  // Collects all that the port needs under the lock, sends it unlocked, then records the
  // acceptance. The segment must be known and durable with the same ciphertext digest, and its
  // grant must be registered.
  const SegmentLookupKey key = keyOf(durable);
  const std::string grantKey = text::lowercased(grant.grantID.rawValue);
  BoundedRecordingGatewaySTTRequest submission;
  {
    const std::lock_guard lock(mutex_);
    const auto known = knownSegments_.find(key);
    if (known == knownSegments_.end()) return {};
    const Handle handle = known->second;
    const auto proof = durabilityProofs_.find(handle);
    if (proof == durabilityProofs_.end()) return {};
    if (!sameDigest(proof->second.ciphertextSHA256, durable.ciphertextDigest)) return {};
    const auto authority = sttAuthorities_.find(grantKey);
    if (authority == sttAuthorities_.end()) return {};
    const auto& granted = authority->second;
    // The registered authority, the runtime's grant and the segment must agree on session and
    // generation. A grant for generation 3 therefore cannot send a segment of generation 4, even
    // within the same session.
    if (granted.sessionID != handle.sessionID || granted.authorityGeneration != grant.authorityGeneration ||
        text::lowercased(grant.sessionID.rawValue) != handle.sessionID.lowercaseString() ||
        granted.authorityGeneration != handle.authorityGeneration) {
      return {};
    }
    // A pair already accepted is acknowledged without sending the audio twice. This has to come
    // before the PCM lookup: the first acceptance erased the PCM, so a repeat would otherwise be
    // refused.
    if (completedSTT_.contains({key, grantKey})) return echo(request);
    const auto pcm = transientPCM_.find(handle);
    if (pcm == transientPCM_.end()) return {};
    // The PCM is copied rather than moved, so a refused or failed submission leaves the held audio
    // in place.
    submission = {request.applicationID, request.authorityGeneration, handle, granted, durable, proof->second,
                  pcm->second};
  }
  if (!ports_.submitGatewaySTT) return {};
  const auto accepted = ports_.submitGatewaySTT(submission);
  // The receipt must name this request, session, segment, grant and ciphertext, and carry a time
  // other than 0. Any difference leaves the pair not completed.
  if (!accepted || accepted->applicationID != submission.applicationID ||
      accepted->authorityGeneration != submission.authorityGeneration ||
      accepted->sessionID != submission.segment.sessionID || accepted->segmentID != submission.segment.segmentID ||
      accepted->grantID != submission.grant.grantID ||
      !sameDigest(accepted->ciphertextSHA256, submission.durabilityProof.ciphertextSHA256) ||
      accepted->acceptedAtMonotonicNanoseconds == 0 || !isSafeBoundedRecordingIdentifier(accepted->receiptID)) {
    return {};
  }
  const std::lock_guard lock(mutex_);
  completedSTT_.insert({key, grantKey});
  // Without its PCM the segment cannot be sent again, under this grant or any other.
  transientPCM_.erase(submission.segment);
  return echo(request);
}

std::optional<std::vector<BoundedRecordingSegmentDurabilityProof>> RecordingAdapter::proofsLocked(
    const BoundedRecordingArchiveHandle& archive) const {
  // The caller holds `mutex_`. The result is all or nothing: with three segments and one missing
  // proof nothing comes back, not two proofs. An archive without segments gives an empty list,
  // which still counts as success.
  std::vector<BoundedRecordingSegmentDurabilityProof> proofs;
  proofs.reserve(archive.durableSegments.size());
  for (const auto& durable : archive.durableSegments) {
    const auto known = knownSegments_.find(keyOf(durable));
    if (known == knownSegments_.end()) return std::nullopt;
    const auto proof = durabilityProofs_.find(known->second);
    if (proof == durabilityProofs_.end() || !sameDigest(proof->second.ciphertextSHA256, durable.ciphertextDigest)) {
      return std::nullopt;
    }
    // Appended in the archive's order, so the proof at index 1 belongs to the segment at index 1.
    proofs.push_back(proof->second);
  }
  return proofs;
}

EffectReceipt RecordingAdapter::submitAnalysis(const RecordingArchive& archive, const AnalysisEgressGrant& grant,
                                const BoundedSessionEffectApplicationRequest& request) {
  const std::string grantKey = text::lowercased(grant.grantID.rawValue);
  BoundedRecordingAnalysisSubmissionRequest submission;
  {
    const std::lock_guard lock(mutex_);
    const auto authority = analysisAuthorities_.find(grantKey);
    if (authority == analysisAuthorities_.end()) return {};
    const auto& granted = authority->second;
    // The scope digest is compared byte for byte, unlike the ciphertext digests, so the approved
    // scope must be repeated exactly.
    if (granted.archiveID != archive.archiveID.rawValue || granted.authorityGeneration != grant.authorityGeneration ||
        granted.approvedScopeDigest != grant.approvedScopeDigest) {
      return {};
    }
    const auto sealed = sealedArchives_.find(archive.archiveID.rawValue);
    if (sealed == sealedArchives_.end()) return {};
    const auto& handle = sealed->second;
    // The four-iterator form also compares lengths. The archive must hold the same segments in the
    // same order as the one presented to the application; one segment more or fewer refuses it.
    if (!std::equal(handle.durableSegments.begin(), handle.durableSegments.end(), archive.durableSegments.begin(),
                    archive.durableSegments.end())) {
      return {};
    }
    auto proofs = proofsLocked(handle);
    if (!proofs) return {};
    // Acceptance removes the authority, so a finished grant gets this far only if it was
    // registered again. It is then acknowledged without a second submission.
    if (completedAnalysisGrantIDs_.contains(grantKey)) return echo(request);
    submission = {request.applicationID, request.authorityGeneration, handle, granted, std::move(*proofs)};
  }
  if (!ports_.submitAnalysis) return {};
  const auto accepted = ports_.submitAnalysis(submission);
  if (!accepted || accepted->applicationID != submission.applicationID ||
      accepted->authorityGeneration != submission.authorityGeneration ||
      accepted->archiveID != submission.archive.archiveID || accepted->grantID != submission.grant.grantID ||
      accepted->acceptedAtMonotonicNanoseconds == 0 || !isSafeBoundedRecordingIdentifier(accepted->receiptID)) {
    return {};
  }
  const std::lock_guard lock(mutex_);
  // Marking the grant done and dropping its authority happen under one lock. After a refusal
  // neither happens, and the authority stays registered until it is withdrawn.
  completedAnalysisGrantIDs_.insert(grantKey);
  analysisAuthorities_.erase(grantKey);
  return echo(request);
}

}  // namespace roridud
