#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"

namespace roridud {

// What dictation uses of long-dictation durability, which owns the checkpoint recovery queue and the state of a
// long dictation (its finished segments, the continuation, the requested final): the quarantine, the context the
// segments give, the resets at a start, a commit and a settlement, the ordered end of a long dictation, and the
// delivery of a final transcript. The application's recovery binding implements it over durability.
// Threading: main executor; the queue's own lock is taken inside.
class DictationRecoveryNeighbour {
 public:
  virtual ~DictationRecoveryNeighbour() = default;

  [[nodiscard]] virtual bool cleanupQuarantined() const = 0;
  // The final text of the last complete segment of the recovery queue that has one.
  [[nodiscard]] virtual std::optional<std::string> lastCompleteSegmentText() const = 0;
  // The final text of the last finished segment of the running long dictation.
  [[nodiscard]] virtual std::optional<std::string> lastDictationSegmentText() const = 0;
  // A new gesture found finished segments of an earlier long dictation: they are dropped with the current turn's
  // durable delivery ("new_gesture_drops_stale_segments"). Whether there were any.
  virtual bool dropStaleDictationSegments() = 0;
  // A new dictation starts: the segments, the continuation, the last checkpoint time, the durable final delivery,
  // the requested final, the launch-recovery mark and what a full disk left in memory are forgotten.
  virtual void resetForNewDictation() = 0;
  // The commit of a dictation whose segments wait in the queue (when recovery is usable and has an active
  // session) is remembered for the ordered final.
  virtual void recordDurableFinalCommit(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) = 0;
  // A dictation turn was settled: the requested final, the continuation, the segments and what a full disk left
  // in memory are forgotten.
  virtual void clearForSettledDictationTurn() = 0;
  // The 300-second checkpoint of a running dictation.
  virtual void checkpointDictationSegment() = 0;

  // --- The final wait, the stream and the whole-utterance upload ---
  // The recovery queue exists and its cleanup is not quarantined.
  [[nodiscard]] virtual bool usable() const = 0;
  // Earlier 300-second segments of the running dictation wait in the queue.
  [[nodiscard]] virtual bool hasSegments() const = 0;
  // A checkpoint of the running dictation is being transcribed while capture goes on.
  [[nodiscard]] virtual bool continuationArmed() const = 0;
  // The user ended a long dictation; its assembled text is owed.
  [[nodiscard]] virtual bool finalRequested() const = 0;
  // Keeps the PCM of a capture whose stop was not proven as an encrypted checkpoint segment, left for recovery
  // like material found at launch; false when it could not be kept.
  virtual bool appendCaptureSalvage(ByteView pcm16, const std::string& appName) = 0;
  // Where the last part of a long dictation went: queued as its final tail, or kept in memory when the queue
  // could not take it (the live turn transcribes it, or it waits for the checkpoint still transcribed); neither
  // when nothing could keep it (the failure is then shown and the turn ended by durability).
  struct FinalTailPlacement {
    std::optional<Uuid> queued;
    bool inMemory = false;
  };
  virtual FinalTailPlacement appendFinalTail(ByteView pcm16, std::uint64_t committedAtNanoseconds,
                                             VoiceTurnCommitLane lane) = 0;
  // The segment is queued and one sequenced before it is not complete yet.
  [[nodiscard]] virtual bool earlierSegmentIncomplete(const Uuid& segmentID) const = 0;
  // Recovery must not upload this segment while the live turn transcribes it.
  virtual void claimExternalAttempt(const Uuid& segmentID) = 0;
  virtual void maybeDeliverDurableDictationAssembly() = 0;
  virtual void scheduleDictationRecoveryRetry() = 0;
  // The gateway stream connected: exhausted segments get fresh attempts and the retry is planned.
  virtual void noteStreamConnected() = 0;
  // The recognition context before the queued segment (200 characters); nothing when it is not queued.
  [[nodiscard]] virtual std::optional<std::string> contextTailBefore(const Uuid& segmentID) const = 0;
  // A final transcript of the pending dictation, from the stream or, with `uploadedFor`, from the upload
  // started for that turn.
  virtual void deliverDictation(const TurnFinalResult& result, const std::optional<TurnReference>& uploadedFor) = 0;
  // The upload for `expected` ended without a usable transcript.
  virtual void failDictationTurnAfterFallback(const TurnReference& expected, const std::string& detail) = 0;
};

}  // namespace roridud
