/*
 * Supplies the recording bridge tests with an application that answers each port call, an
 * encrypted segment store in a temporary folder, and rigs that join them to a bridge. A call on
 * the bridge reaches the double through the ports it hands out; the double records the request
 * under its mutex, builds a matching receipt and lets a test edit it before it goes back. Starting
 * a capture leaves a readiness behind, and sealing that segment needs it, so a seal with no
 * earlier start gets no receipt. The receipts that carry a time draw on one shared counter, which
 * makes later ones later.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "BridgeTestSupport.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "bounded_store/SegmentStoreFixture.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// The default for both segmentPCM and the double's pcmBytes. A test that changes pcmBytes has to
// pass the same size to segmentPCM, or it looks for audio that was never sealed.
inline constexpr std::size_t kSegmentPCMBytes = 4'096;

// The PCM the application hands over for a segment: distinct for every segment, so that it can be looked for on
// disk.
inline Bytes segmentPCM(const BoundedRecordingSegmentHandle& segment, std::size_t bytes = kSegmentPCMBytes) {
  // The seed comes from the handle alone, so a test can rebuild a segment's audio from its handle,
  // as the kill loop does in another process. Setting the lowest bit keeps the seed from being
  // zero.
  return distinctPCM(bytes, std::hash<BoundedRecordingSegmentHandle>{}(segment) | 1);
}

// The application's recording ports: they start capture with a readiness on "device-1", seal with a receipt
// that meets the seal contract, accept every submission, and remember every call, unless a test edits the answer.
struct RecordingAppDouble {
  // Guards the recorded calls, the readiness map and the counter. It is held while editApply and
  // editSeal run, and it is not recursive, so an edit must not call kinds() or lock it again.
  std::mutex mutex;
  std::vector<BoundedRecordingAppEffectRequest> applied;
  std::vector<BoundedRecordingCaptureSealRequest> seals;
  std::vector<BoundedRecordingGatewaySTTRequest> sttSubmissions;
  std::vector<BoundedRecordingAnalysisSubmissionRequest> analysisSubmissions;
  std::vector<BoundedRecordingSegmentHandle> revoked;
  // The latest readiness by segment, written by apply and read by sealCapture. Entries stay after
  // a seal, so a segment can be sealed more than once.
  std::unordered_map<BoundedRecordingSegmentHandle, BoundedRecordingCaptureReadiness> readiness;
  // Runs after the receipt is complete, and may change it or reset it to answer with nothing. The
  // readiness map is filled before that, so an edit to the readiness in the receipt does not
  // change what a later seal refers to.
  std::function<void(const BoundedRecordingAppEffectRequest&, std::optional<BoundedRecordingAppEffectReceipt>&)>
      editApply;
  std::function<void(const BoundedRecordingCaptureSealRequest&, std::optional<BoundedRecordingCaptureSealReceipt>&)>
      editSeal;
  std::size_t pcmBytes = kSegmentPCMBytes;
  // Incremented before use, so the first time handed out is 1'001.
  std::uint64_t nanoseconds = 1'000;
  BoundedBridgeExecutor* executor = nullptr;  // the port's own wait counts as a suspension point

  // Runs the body directly, or through the executor when one is set. The bodies fill locals of the
  // calling port by reference and the port returns them straight afterwards, so the body must have
  // finished when this returns.
  template <class F>
  void answer(const char* point, F&& body) {
    if (executor) executor->suspend(point, body); else body();
  }

  // The callbacks hold this pointer, so the double must stay in place and outlive whatever holds
  // the ports.
  BoundedRecordingAppPorts ports() {
    BoundedRecordingAppPorts ports;
    ports.apply = [this](const BoundedRecordingAppEffectRequest& request) {
      std::optional<BoundedRecordingAppEffectReceipt> receipt;
      answer("port.apply", [&] {
        const std::lock_guard lock(mutex);
        applied.push_back(request);
        // The request is recorded first, so the number in the receipt identifier counts from 1:
        // the first effect is answered with "app-1".
        receipt = BoundedRecordingAppEffectReceipt{request.applicationID, request.authorityGeneration, request.effect,
                                                   "app-" + std::to_string(applied.size()), std::nullopt};
        // An effect without a capture target is answered without a readiness, and the map stays as
        // it was.
        const auto target = captureTargetOf(request.effect);
        if (target) {
          receipt->captureReadiness =
              BoundedRecordingCaptureReadiness{*target, ++nanoseconds, "device-1", "capture-" + std::to_string(applied.size())};
          readiness.insert_or_assign(*target, *receipt->captureReadiness);
        }
        if (editApply) editApply(request, receipt);
      });
      return receipt;
    };
    ports.sealCapture = [this](const BoundedRecordingCaptureSealRequest& request) {
      std::optional<BoundedRecordingCaptureSealReceipt> receipt;
      answer("port.seal", [&] {
        const std::lock_guard lock(mutex);
        seals.push_back(request);
        const auto ready = readiness.find(request.segment);
        // The request is already in seals at this point, but the receipt stays empty and editSeal
        // is not run.
        if (ready == readiness.end()) return;
        const bool stop = request.purpose == BoundedRecordingCaptureSealPurpose::pauseOrCloseout;
        // Taken before the receipt's own time so that the drain comes first: after a readiness at
        // 1'001, the drain is 1'002 and the seal 1'003. A checkpoint uses up the same two values
        // but reports no drain.
        const std::uint64_t drained = ++nanoseconds;
        receipt = BoundedRecordingCaptureSealReceipt{
            request.applicationID, request.authorityGeneration, request.segment, request.purpose,
            stop ? BoundedRecordingCaptureSealBoundary::physicalStopAndCallbackDrain
                 : BoundedRecordingCaptureSealBoundary::checkpointContinuation,
            ready->second.receiptID, ++nanoseconds, stop ? std::optional(drained) : std::nullopt, "device-1",
            "seal-" + std::to_string(seals.size()), segmentPCM(request.segment, pcmBytes)};
        if (editSeal) editSeal(request, receipt);
      });
      return receipt;
    };
    ports.submitGatewaySTT = [this](const BoundedRecordingGatewaySTTRequest& request) {
      std::optional<BoundedRecordingGatewaySTTReceipt> receipt;
      answer("port.stt", [&] {
        const std::lock_guard lock(mutex);
        sttSubmissions.push_back(request);
        // Echoes the grant and the ciphertext digest of the request, which tie the receipt to that
        // one submission.
        receipt = BoundedRecordingGatewaySTTReceipt{request.applicationID, request.authorityGeneration,
                                                    request.segment.sessionID, request.segment.segmentID,
                                                    request.grant.grantID, request.durabilityProof.ciphertextSHA256,
                                                    ++nanoseconds, "stt-" + std::to_string(sttSubmissions.size())};
      });
      return receipt;
    };
    ports.submitAnalysis = [this](const BoundedRecordingAnalysisSubmissionRequest& request) {
      std::optional<BoundedRecordingAnalysisSubmissionReceipt> receipt;
      answer("port.analysis", [&] {
        const std::lock_guard lock(mutex);
        analysisSubmissions.push_back(request);
        // The identifier is the same for each submission, unlike the numbered ones of the other
        // receipts.
        receipt = BoundedRecordingAnalysisSubmissionReceipt{request.applicationID, request.authorityGeneration,
                                                            request.archive.archiveID, request.grant.grantID,
                                                            ++nanoseconds, "analysis-1"};
      });
      return receipt;
    };
    ports.bestEffortRevoke = [this](const BoundedRecordingSegmentHandle& segment) {
      answer("port.revoke", [&] {
        const std::lock_guard lock(mutex);
        revoked.push_back(segment);
      });
    };
    return ports;
  }

  // The kinds of application effects asked for, in order.
  std::vector<std::string> kinds() {
    // Indexed by the position of the effect's alternative in its variant, so the names must keep
    // that order and grow with it.
    static const char* const names[] = {"present", "start", "rotate", "archive", "end"};
    const std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& request : applied) out.emplace_back(names[request.effect.value.index()]);
    return out;
  }
};

// Gives the failure as one string with its detail after a colon, such as "captureSeal:invalidPCM"
// or "poisoned:" and the reason code, so that a test compares kind and detail at once. Both tables
// are indexed by enum value and must follow the order of their enums.
inline std::string failureName(const BoundedRecordingBridgeResult& result) {
  using K = BoundedRecordingBridgeFailure::Kind;
  if (!result.failure) return "none";
  static const char* const names[] = {"poisoned", "captureSeal", "runtime", "operationInFlight",
                                      "invalidStartAuthority", "startAuthorityReplayed", "sessionAlreadyActive",
                                      "noActiveSession", "sessionMismatch", "segmentMismatch", "phaseMismatch",
                                      "identityExhausted", "invalidSTTEgressAuthority", "invalidAnalysisAuthority",
                                      "analysisGrantReused"};
  static const char* const seals[] = {"captureNotReady", "receiptUnavailable", "receiptMismatch", "invalidPCM",
                                      "encryptedStageFailed"};
  std::string name = names[static_cast<int>(result.failure->kind)];
  if (result.failure->kind == K::poisoned) name += ":" + result.failure->reasonCode;
  // Relies on a captureSeal failure carrying its seal detail, as the next branch relies on a
  // runtime failure carrying its own.
  if (result.failure->kind == K::captureSeal) name += std::string(":") + seals[static_cast<int>(*result.failure->seal)];
  if (result.failure->kind == K::runtime) {
    name += ":" + BoundedRecordingAppBridge::runtimeFailureCode(*result.failure->runtime);
  }
  return name;
}

// The identifier is fixed, so two authorities with the same generations are equal. A test that
// starts several recordings raises sourceGeneration for each, as the kill loop does.
inline BoundedRecordingFnStartAuthority recordingAuthority(std::uint64_t sourceGeneration = 1,
                                                           std::uint64_t authorityGeneration = kGeneration) {
  return {CountingIdentities::uuid(0xABCDEF), sourceGeneration, "result-1", authorityGeneration};
}

// An encrypted segment store in a folder of its own, with a fixed key and reproducible nonces (so that two runs of
// one scenario give the same ciphertext digests; the store draws them under its own lock).
struct StoreRig {
  TemporaryDirectory folder;
  FixedStoreKey key;
  crypto::DeterministicRandomSource nonces{11};
  // Declared last because it holds a pointer to nonces: members are destroyed in reverse order, so
  // the store goes before its nonces, key and folder.
  std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store =
      std::make_unique<BoundedRecordingEncryptedSegmentStore>("owner-a", folder.path() / "segments", key, &nonces);
  std::filesystem::path segments() const { return folder.path() / "segments"; }
  // Counts finished segment files by extension and passes over anything else in the folder. The
  // iterator throws if the folder does not exist.
  std::size_t segmentFiles() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(segments())) {
      count += entry.path().extension() == ".vlmrec";
    }
    return count;
  }
};

// A recording bridge over the real runtime, reducer, host and segment store with the doubles above.
struct RecordingRig : StoreRig {
  RecordingAppDouble app;
  CountingIdentities identities;
  ManualClock clock;
  InterleavingExecutor executor;
  // Declared last so that it is destroyed first, while the double, clock and executor it was built
  // on are still alive.
  std::unique_ptr<BoundedRecordingAppBridge> bridge;

  // With countPorts false the ports answer directly, while the bridge itself still runs on the
  // interleaving executor.
  explicit RecordingRig(BoundedSessionArbiter::State state = initialState(), bool countPorts = true) {
    if (countPorts) app.executor = &executor;
    bridge = std::make_unique<BoundedRecordingAppBridge>(std::move(state), app.ports(), *store, identities.source(),
                                                         clock.clock(), executor);
  }

  // A failed start is reported but does not stop the test; the caller then gets a default handle
  // instead of reading an empty optional.
  BoundedRecordingSegmentHandle start() {
    const auto result = bridge->startRecording(recordingAuthority());
    EXPECT_EQ(failureName(result), "none");
    return result.startedSegment.value_or(BoundedRecordingSegmentHandle{});
  }
  BoundedRecordingSegmentHandle current() { return bridge->snapshot().currentSegment.value_or(BoundedRecordingSegmentHandle{}); }
  Uuid session() { return bridge->snapshot().sessionID.value_or(Uuid{Uuid::ByteArray{}}); }
  std::uint64_t generation() { return current().authorityGeneration; }
  // Moves the clock to the current segment's checkpoint and ticks.
  BoundedRecordingBridgeResult checkpointByTick() {
    // Needs a recording with a checkpoint ahead, since the optional is read unchecked. The clock
    // is set to the exact due time, not moved by five minutes.
    clock.ms->store(bridge->snapshot().nextFiveMinuteCheckpointAt->milliseconds);
    return bridge->tick();
  }
};

}  // namespace roridud::testing

namespace roridud {
// Failures show as their names in test output.
inline void PrintTo(const BoundedRecordingBridgeResult& result, std::ostream* out) {
  *out << testing::failureName(result) << (result.ended ? " ended" : "") << " phase "
       << static_cast<int>(result.snapshot.phase) << " durable " << result.snapshot.durableSegmentCount;
}
}  // namespace roridud
