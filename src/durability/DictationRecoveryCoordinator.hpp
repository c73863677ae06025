#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/RandomSource.hpp"
#include "base/Uuid.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "base/async/Timer.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationSessionHost.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"
#include "durability/DeliveredTurnRecord.hpp"

namespace roridud {

class Clock;
class Executor;
class LocalStoreKeyProviding;
class SecureLocalStore;
class OwnerID;
class DictationRecoveryUploading;
class SyntheticQAReporting;
class TurnOutcomeProjecting;
class UnifiedVoiceTurnStarting;
class SecureDictationCheckpointSlotStore;

// Whether the durable bracket holds a text before its one external write, and why not. Storage that cannot hold it
// (no queue, older material quarantined, the append, stage or seal failed) leaves nothing that could replay the
// text; an incomplete recording or another, unresolved intent is material that a write now could contradict; a
// purge, discard or clear that came while the preparation was being written superseded it.
struct DurableDeliveryPreparation {
  enum class Refusal { storageUnavailable, recordingIncomplete, unresolvedIntent, superseded };
  std::optional<Refusal> refusal;

  [[nodiscard]] bool prepared() const noexcept { return !refusal; }
  explicit operator bool() const noexcept { return prepared(); }
  friend bool operator==(const DurableDeliveryPreparation&, const DurableDeliveryPreparation&) = default;
};

// When the user ended a long dictation whose segments are in the queue.
struct DurableDictationFinalCommit {
  Uuid sessionID{Uuid::ByteArray{}};
  std::uint64_t committedAtNanoseconds = 0;
  VoiceTurnCommitLane lane = VoiceTurnCommitLane::dictation;
};

// The durable side of long dictation: 300-second checkpoint segments kept in the encrypted recovery queue, the
// emergency audio file when they cannot be, recovery uploads of the segments no live turn transcribes (one at
// a time, in order, with back-off), the ordered assembly and one hand-over of the whole text, and the
// persisted bracket around the one external write of that text.
//
// Recovery is quarantined while material is detached from the live turn (left by an earlier process, or
// detached after exhaustion), while a purge is owed, or while a cleanup marker exists; then nothing here
// retries, assembles or delivers, and the material is only discarded. Results of uploads are applied only under
// the epoch they started with; every purge, discard, clear or detach moves it.
//
// Threading: main executor only (`mainExecutor`); the queue has its own lock, taken only around its calls and
// never across a call into the host. Upload results come back to the main executor by posting, and so do
// checkpoint writes and delivery preparations done on `checkpointWriter`, finished in the order they were handed
// over.
class DictationRecoveryCoordinator {
 public:
  struct Services {
    DictationSessionHost& host;
    UnifiedVoiceTurnStarting& unifiedVoiceTurn;
    TurnOutcomeProjecting& projection;
    DictationRecoveryUploading& uploader;
    Clock& clock;
    Executor& mainExecutor;
    LocalStoreKeyProviding* storeKeys = nullptr;  // seals the emergency audio
    SyntheticQAReporting* syntheticQA = nullptr;
    std::function<void(std::string_view)> log;     // Log::write when empty
    crypto::RandomSource* random = nullptr;         // the system's when null
    // Where a checkpoint's audio and a delivery's preparation are written into the queue, so that the main
    // executor only hands them over; the rest runs back on the main executor once they are durable. On the
    // caller's thread when null.
    Executor* checkpointWriter = nullptr;
    // Where a recovery upload's request (the WAV and the multipart body, twice the segment's size) is built; on
    // the main executor when null.
    Executor* uploadBodies = nullptr;
    // Told of every dictation assembled from checkpoint segments, with how many there were, on the main
    // executor (the long-form QA export listens). Unset: nobody listens.
    std::function<void(const TurnFinalResult& merged, std::size_t checkpointCount)> longDictationAssembled;
  };

  static constexpr std::int64_t slotCount = 12;
  static constexpr std::int64_t maximumAttempts = 5;

  explicit DictationRecoveryCoordinator(Services services);
  ~DictationRecoveryCoordinator();
  DictationRecoveryCoordinator(const DictationRecoveryCoordinator&) = delete;
  DictationRecoveryCoordinator& operator=(const DictationRecoveryCoordinator&) = delete;

  // --- Launch -------------------------------------------------------------------------------------------------

  // Opens the queue (12 slots, 5 attempts) and finishes the purges the markers announce. Throws when the queue
  // cannot be built; recovery then stays absent. `persistence` must outlive this object.
  void configureDictationRecovery(DictationCheckpointSlotPersisting& persistence);
  void configureDictationRecovery(const OwnerID& ownerID, SecureLocalStore& store);

  [[nodiscard]] bool dictationRecoveryCleanupIsQuarantined() const;
  [[nodiscard]] DictationCheckpointRecoveryQueue* dictationRecovery() const { return queue_.get(); }

  // --- Checkpoints --------------------------------------------------------------------------------------------

  void checkpointDictationSegment();
  // Waits for checkpoints and delivery preparations still being written and finishes them, in order (each is
  // dropped, or a preparation answered `superseded`, when a purge or discard came after it). Everything that
  // reads or changes the long dictation's state calls it first.
  void settleCheckpointWrites();
  [[nodiscard]] bool checkpointWriteOutstanding() const { return !checkpointWrites_.empty(); }
  void failLongDictationPersistence(Bytes audio, std::string detail);
  // A segment the full disk refused while the one before was still transcribed waits in memory for its turn.
  [[nodiscard]] bool holdsSegmentInMemory() const { return heldSegment_.has_value(); }
  // The dictation's end waits in memory behind the kept segment being transcribed: a held segment, or the end of
  // a dictation whose last words were too short to transcribe.
  [[nodiscard]] bool awaitsInMemoryAfterKeptSegment() const {
    return heldSegment_.has_value() || endAfterKeptSegment_.has_value();
  }
  // The kept segment's transcript arrived for `turn` after the dictation ended with nothing left to transcribe:
  // that turn delivers the whole dictation, as its last. False when the dictation had not ended so.
  bool closeWithKeptSegment(const TurnReference& turn);
  // Transcribes the segment held in memory in a turn of its own, as the dictation's last; its text is delivered
  // like a dictation's last segment, merged after the transcripts already in.
  void transcribeHeldSegment();
  // A live checkpoint's transcript the queue could not record (the disk is full): kept with the segments
  // transcribed so far, so the held segment's delivery still reads the whole dictation in order.
  void keepTranscriptInMemory(const Uuid& segmentID, const TurnFinalResult& result);
  // What a full disk left only in memory (the held segment's audio, overwritten before it is freed, and the
  // in-memory end of the dictation) goes with the dictation: at a purge, a discard, the dictation's settlement and
  // a new dictation's start. A transcription that would have followed then finds nothing to transcribe.
  void dropWorkHeldInMemory();

  // The end of a long dictation whose segments are in the queue: the final tail is appended, the commit
  // remembered and exhausted segments re-armed. The tail's segment, or none when the dictation failed.
  // Whether the last appendFinalTail that queued nothing kept the tail in memory instead of failing the dictation.
  [[nodiscard]] bool finalTailHeldInMemory() const { return finalTailHeldInMemory_; }
  std::optional<DictationCheckpointSegment> appendFinalTail(ByteView pcm16, std::uint64_t committedAtNanoseconds,
                                                           VoiceTurnCommitLane lane);
  // The gateway stream connected: exhausted segments get fresh attempts, and the loop is re-planned.
  void noteStreamConnected();

  // --- Recovery attempts --------------------------------------------------------------------------------------

  void scheduleDictationRecoveryRetry();
  void runNextDictationRecoveryAttempt();
  void setRecoveryFailureStatus(DictationCheckpointSegmentState state, const std::string& fallbackDetail);
  [[nodiscard]] bool dictationRecoveryNetworkInFlight() const { return networkInFlight_; }
  [[nodiscard]] std::uint64_t dictationRecoveryEpoch() const { return epoch_; }
  [[nodiscard]] bool retryTimerArmed() const { return retryTimer_.isRunning(); }

  // --- Assembly -----------------------------------------------------------------------------------------------

  void syncDictationSegmentsFromRecovery();
  [[nodiscard]] static TurnFinalResult mergeDictationSegments(const std::vector<TurnFinalResult>& segments,
                                                              const TurnFinalResult& tail);
  [[nodiscard]] TurnFinalResult assembleWithSegments(const TurnFinalResult& tail);
  void maybeDeliverDurableDictationAssembly();
  void beginDictationContinuationTurn();

  // --- Durable external delivery ------------------------------------------------------------------------------

  using DurablePreparationDone = std::function<void(DurableDeliveryPreparation)>;
  // Brackets the text before its one external write: the intent (and, for a short dictation, its final tail) is
  // written on `checkpointWriter`, and `done` runs on the main executor once it is durable or refused; at once
  // when the refusal needs no store.
  void prepareDurableDictationTextDelivery(const TurnFinalResult& result, VoiceTurnWriteMutationSource mutationSource,
                                           DurablePreparationDone done);
  // The same, waiting on the caller's thread for the writer.
  [[nodiscard]] DurableDeliveryPreparation prepareDurableDictationTextDelivery(
      const TurnFinalResult& result, VoiceTurnWriteMutationSource mutationSource);
  [[nodiscard]] bool clearDurableDictationRecoveryAfterExternalDelivery();
  bool discardDurableDeliveryAfterCurrentTurn(const std::string& reason);
  void failDictationTurnAfterFallback(const TurnReference& expected, const std::string& detail);

  // --- Previous-turn cleanup ----------------------------------------------------------------------------------

  // Run at each fresh fn gesture and at launch, the one clean-up of what an earlier voice session left: owed
  // purges first, then the discard of recovery material (which clears the claimed session and the launch mark),
  // then the emergency audio file. True when all of it is gone.
  bool discardPreviousTurnArtifacts(const std::string& reason);
  // Secure keyboard input became active: recovery data and the emergency audio go, behind their marker. True
  // when the purge finished; otherwise the marker stays and recovery stays quarantined.
  bool purgeDurableDictationRecoveryForSecureInput();
  [[nodiscard]] bool dictationRecoverySecureCleanupBlocked() const { return secureCleanupBlocked_; }

  // --- State shared with dictation delivery -------------------------------------------------------------------

  bool dictationContinuationArmed = false;
  std::vector<TurnFinalResult> dictationSegments;
  std::optional<TurnFinalResult> durableFinalDeliveryResult;
  std::optional<Uuid> durableDeliveryClaimedSessionID;
  std::optional<DurableDictationFinalCommit> durableDictationFinalCommit;
  std::optional<Date> lastDictationCheckpointAt;
  // The turn that transcribes, from memory, the last segment of a dictation ended because its checkpoint could
  // not be kept while an earlier segment was still untranscribed: its text alone is not the whole dictation.
  std::optional<TurnReference> memoryEndAwaitsEarlierSegments;
  [[nodiscard]] bool dictationRecoveryLoadedAtLaunch() const { return loadedAtLaunch_; }
  [[nodiscard]] bool currentTurnDeliveryDiscardPending() const { return discardPending_; }

  void log(std::string_view line) const;
  // Idle after 3 seconds, unless the status moved meanwhile.
  void scheduleIdle();
  // The end of a recovery upload started under `epoch`; none when it failed.
  void finishRecoveryAttempt(std::uint64_t epoch, const DictationCheckpointSegment& segment,
                             std::optional<TurnFinalResult> result);

 private:
  void detachExhaustedDictationRecoveryFromTurn();
  [[nodiscard]] std::optional<Uuid> sessionToPurge() const;
  // Purges the session a cleanup marker announces, then removes the marker; false, the marker kept, when the
  // purge failed.
  bool finishMarkedPurge(std::string_view markerName);
  [[nodiscard]] std::string continueHint() const;
  void stopRetryTimer();
  // Both assemblies of a dictation from its checkpoints, the live merge and the durable hand-over, are told
  // here: the log line and the listener.
  void reportAssembly(const TurnFinalResult& merged, std::size_t checkpointCount);
  // The snapshot, the appended segment (none when the append failed) and the audio's SHA-256 in hex.
  using CheckpointContinuation = std::function<void(CapturedAudioSnapshot&,
                                                    const std::optional<DictationCheckpointSegment>&, const std::string&)>;
  // Store work handed to the writer and ended on the main executor in hand-over order: a checkpoint's audio on
  // its way into the queue, or a delivery's preparation.
  struct QueuedWrite {
    std::uint64_t epoch = 0;
    std::function<void()> write;       // on the writer; must not throw
    std::function<void()> finish;      // on main, when the epoch has not moved
    std::function<void()> superseded;  // on main, when a purge or discard came after the hand-over (may be empty)
    std::mutex lock;
    std::condition_variable written;
    bool done = false;  // guarded by `lock`
  };
  // Runs the write's store work on the writer (here when there is none) and its ending on the main executor, in
  // hand-over order.
  void enqueueWrite(std::shared_ptr<QueuedWrite> write);
  // Appends the snapshot as a checkpoint segment (on the writer when there is one) and then, on the main
  // executor, calls the continuation.
  void persistCheckpoint(CapturedAudioSnapshot snapshot, Date at, CheckpointContinuation continuation);
  void finishCheckpoint(const TurnReference& turn, CapturedAudioSnapshot& snapshot,
                        const std::optional<DictationCheckpointSegment>& appended, const std::string& digest);
  // A checkpoint that could not be kept: the recording ends and `turn` transcribes the segment from memory.
  void endLongDictationInMemory(const TurnReference& turn, CapturedAudioSnapshot& snapshot, const std::string& digest);
  // `turn` transcribes `audio` from memory as the dictation's last segment, its text written only once the earlier
  // segments are in (else kept on the slip).
  void awaitMemoryEnd(const TurnReference& turn, Bytes audio, bool earlierIncomplete);
  // The same while the previous segment's turn still awaits its transcript: this segment waits in memory.
  void holdSegmentInMemory(CapturedAudioSnapshot& snapshot);
  // A final tail the queue refused: false when nothing could keep it either.
  bool keepFinalTailInMemory(ByteView pcm16, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane);
  // The kept segment's upload failed after the dictation had ended behind it with nothing left to transcribe: its
  // end goes into the queue that just took the failure, so that recovery delivers the whole dictation.
  void queueEndAfterFailedKeptSegment(const TurnReference& expected, DictationCheckpointSegmentState state,
                                      const std::string& detail);
  [[nodiscard]] bool earlierSegmentIncompleteInQueue();

  Services services_;
  crypto::RandomSource& random_;
  std::unique_ptr<SecureDictationCheckpointSlotStore> ownedSlots_;
  std::unique_ptr<DictationCheckpointRecoveryQueue> queue_;
  Timer retryTimer_;
  Timer idleTimer_;
  bool networkInFlight_ = false;
  std::uint64_t epoch_ = 0;
  bool loadedAtLaunch_ = false;
  bool discardPending_ = false;
  bool secureCleanupBlocked_ = false;
  std::deque<std::shared_ptr<QueuedWrite>> checkpointWrites_;
  // The last turn of a dictation ended because its checkpoint could not be kept: no final tail closes its
  // session in the queue, so nothing there could ever replay its text, and its write is bracketed by nothing.
  std::optional<TurnReference> memoryEndTurn_;
  // At most one: the recording ends when a segment cannot be queued, so a dictation holds no second one.
  std::optional<Bytes> heldSegment_;
  // Queue segments whose transcript is held only in memory: for the order check they count as transcribed.
  std::vector<Uuid> transcribedInMemory_;
  bool finalTailHeldInMemory_ = false;
  // The dictation ended while its kept segment was transcribed, its last words too short to transcribe and the
  // queue unable to take its end: the commit that ended it, for the queue once it can.
  std::optional<DurableDictationFinalCommit> endAfterKeptSegment_;
  // Upload completions hold it weakly, so that one arriving after this object is gone does nothing.
  std::shared_ptr<DictationRecoveryCoordinator*> alive_;
};

}  // namespace roridud
