/*
 * Gives runtime tests a clock and a set of platform bindings whose answers are set in advance. A
 * test fills the answer queues and hooks, hands the result of `bindings()` to the runtime, and
 * then reads back the recorded requests. Each binding takes its next scripted answer, builds a
 * receipt or proof from the request, spoils one field if told to, and records the request under
 * the shared mutex. The helpers at the end turn effects and transaction failures into strings that
 * are easy to compare.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"
#include "bounded_core/BoundedSessionFixture.hpp"

namespace roridud::testing {

namespace arbiter = BoundedSessionArbiter;

// A clock that reads `instants` in turn, then stays on the last one.
inline BoundedSessionArbiterClock scriptedClock(std::shared_ptr<std::deque<std::uint64_t>> instants) {
  // The mutex and the last instant live on the heap because copies of the returned lambda must
  // share one position in the script. With instants {5, 9} the reads give 5, 9, 9 and so on; a
  // script that is empty from the start gives `startAt`.
  auto mutex = std::make_shared<std::mutex>();
  auto last = std::make_shared<std::uint64_t>(arbiter::fixture::startAt);
  return {[instants, mutex, last] {
    const std::lock_guard lock(*mutex);
    if (!instants->empty()) {
      *last = instants->front();
      instants->pop_front();
    }
    return arbiter::Instant{*last};
  }};
}

// How a scripted binding answers one request.
enum class Answer { echo, absent, otherApplicationID, otherGeneration, otherPayload };

// Bindings that echo every request unless told otherwise, and remember what they were asked. `answers` lists
// special answers per effect code, used in turn (an effect code with no scripted answer left is echoed).
struct ScriptedBindings {
  std::mutex mutex;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<BoundedSessionEffectApplicationRequest> applied;
  std::vector<BoundedSessionPlaybackMuteRequest> mutes;
  std::vector<BoundedRecordingSegmentPersistenceRequest> persisted;
  std::function<void(BoundedRecordingSegmentDurabilityProof&)> editProof;
  std::function<void()> duringApply;
  BoundedRecordingRuntimeAvailability availability =
      BoundedRecordingRuntimeAvailability::available(BoundedRecordingPersistenceContract::canonical());

  // Looking up a code that was never scripted creates an empty queue, which reads as echo. The
  // lock ends with this call, and the bindings lock again to record: the mutex is not recursive,
  // so calling this with it held would deadlock.
  Answer next(const std::string& code) {
    const std::lock_guard lock(mutex);
    auto& queue = answers[code];
    if (queue.empty()) return Answer::echo;
    const Answer answer = queue.front();
    queue.pop_front();
    return answer;
  }

  // The lambdas capture `this`, so this object must outlive the bindings and must not be moved
  // while they are in use.
  BoundedSessionProductionBindings bindings() {
    return {availability,
            [this](const BoundedSessionEffectApplicationRequest& request)
                -> std::optional<BoundedSessionEffectApplicationReceipt> {
              // The hook is taken out before it runs, so it fires for one request only, and an
              // apply made from inside it does not run it again. No lock is held here, so the hook
              // may call back into the bindings.
              if (duringApply) std::exchange(duringApply, nullptr)();
              BoundedSessionEffectApplicationReceipt receipt{request.applicationID, request.authorityGeneration,
                                                             request.effect};
              switch (next(std::string(boundedSessionEffectCode(request.effect)))) {
                case Answer::echo: break;
                // An absent answer returns before the request is recorded, so `applied` lists only
                // requests that got a receipt, mismatched receipts included.
                case Answer::absent: return std::nullopt;
                case Answer::otherApplicationID: receipt.applicationID = Uuid::random(); break;
                case Answer::otherGeneration: ++receipt.authorityGeneration; break;
                case Answer::otherPayload: receipt.effect = arbiter::Effect::sessionEnded({}); break;
              }
              const std::lock_guard lock(mutex);
              applied.push_back(request);
              return receipt;
            },
            [this](const BoundedSessionPlaybackMuteRequest& request) -> std::optional<BoundedSessionPlaybackMuteProof> {
              BoundedSessionPlaybackMuteProof proof{request.applicationID, request.authorityGeneration,
                                                    {request.playback.leaseID, request.playback.generation}};
              switch (next("playback_mute")) {
                case Answer::echo: break;
                case Answer::absent: return std::nullopt;
                case Answer::otherApplicationID: proof.applicationID = Uuid::random(); break;
                // This changes the generation of the playback lease, not the proof's authority
                // generation, which still matches the request.
                case Answer::otherGeneration: ++proof.receipt.generation; break;
                case Answer::otherPayload: proof.receipt.leaseID = arbiter::PlaybackLeaseID{"other"}; break;
              }
              const std::lock_guard lock(mutex);
              mutes.push_back(request);
              return proof;
            },
            [this](const BoundedRecordingSegmentPersistenceRequest& request)
                -> std::optional<BoundedRecordingSegmentDurabilityProof> {
              // Only `absent` has an effect here. The other special answers are used up from the
              // queue but still give a matching proof; `editProof` is the way to spoil one, and
              // unlike `duringApply` it stays set for later requests.
              if (next("recording_segment_persist") == Answer::absent) return std::nullopt;
              BoundedRecordingSegmentDurabilityProof proof;
              proof.applicationID = request.applicationID;
              proof.authorityGeneration = request.authorityGeneration;
              proof.segment = request.segment;
              proof.contractVersion = "bounded-recording-aesgcm-v1";
              proof.ciphertextSHA256 = std::string(64, 'A');
              proof.encryptedByteCount = 247;
              proof.durableCommitID = "recording-" + std::string(48, 'a');
              proof.captureSealed = proof.fileAndParentDirectorySynced = proof.authenticatedReadbackVerified = true;
              proof.plaintextMediaPersisted = false;
              if (editProof) editProof(proof);
              const std::lock_guard lock(mutex);
              persisted.push_back(request);
              return proof;
            }};
  }
};

inline std::vector<std::string> codes(const std::vector<arbiter::Effect>& effects) {
  std::vector<std::string> out;
  for (const auto& effect : effects) out.emplace_back(boundedSessionEffectCode(effect));
  return out;
}

inline std::string failureCode(const BoundedSessionRuntimeTransaction& transaction) {
  return transaction.failure ? transaction.failure->reasonCode() : "none";
}

}  // namespace roridud::testing
