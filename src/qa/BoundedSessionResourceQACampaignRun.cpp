// The resource campaign's run at wall-clock pace, its hash-chained status receipts, its verdict and its result.

#include <algorithm>
#include <array>
#include <limits>

#include "base/Json.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "foundation/Log.hpp"
#include "qa/BoundedSessionResourceQACampaign.hpp"
#include "qa/BoundedSessionResourceQAFrameWait.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {

namespace {

using Snapshot = BoundedSessionResourceQAWorkloadDriver::Snapshot;

// Given to `finish` when a frame wait is cancelled although the campaign has not finished; being
// non-empty, it takes the place of the verdict.
constexpr std::string_view kTerminated = "terminated_before_completion";

// The test subtracts instead of adding, so it cannot overflow itself as long as `delta` is not
// negative; the callers here pass the 20 ms frame. With 10 ms left before the maximum, the result
// is the maximum.
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds at, std::chrono::nanoseconds delta) {
  const auto largest = std::chrono::nanoseconds::max();
  return at > largest - delta ? largest : at + delta;
}

// How late each frame's operations began after its deadline, in 10 us buckets up to 100 ms: a fixed table, so
// a run of any length keeps the same memory.
class LatenessHistogram {
 public:
  // A lateness of 25,300 ns becomes 25 us and lands in bucket 2, which covers 20 to 29 us.
  // Anything of 100 ms or more goes to the last bucket, while the maximum keeps its exact
  // microseconds.
  void record(std::chrono::nanoseconds lateness) {
    const std::int64_t micros = std::max<std::int64_t>(0, lateness.count() / 1000);
    maximumMicros_ = std::max(maximumMicros_, micros);
    ++buckets_[std::min<std::size_t>(static_cast<std::size_t>(micros / 10), buckets_.size() - 1)];
    ++count_;
  }
  // The bucket's upper edge in microseconds below which the quantile's frame lies.
  [[nodiscard]] std::int64_t quantileMicros(double quantile) const {
    // No frames give 0, which also keeps the rank below from being taken over -1.
    if (count_ == 0) return 0;
    // The rank counts from zero and is rounded down: the median of 5 frames is rank 2, the third
    // smallest, and the p99 of 100 frames is rank 98.
    const auto rank = static_cast<std::int64_t>(quantile * static_cast<double>(count_ - 1));
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      // For frames 3, 12 and 14 us late, the median's rank is 1. Bucket 0 brings `seen` to 1,
      // which is not enough; bucket 1 brings it to 3, so its edge of 20 is taken and capped to the
      // true maximum, 14.
      if (seen > rank) return std::min(static_cast<std::int64_t>(i + 1) * 10, maximumMicros_);
    }
    // For quantiles from 0 to 1 the rank is below the count, so the loop has already returned.
    return maximumMicros_;
  }
  [[nodiscard]] std::int64_t count() const { return count_; }
  [[nodiscard]] std::int64_t maximumMicros() const { return maximumMicros_; }

 private:
  // 10,000 buckets of 10 us make up the 100 ms range, at 80,000 bytes per run.
  std::array<std::int64_t, 10'000> buckets_{};
  std::int64_t count_ = 0;
  std::int64_t maximumMicros_ = 0;
};

}  // namespace

// The run task: the frame loop over the driver, one frame per main-executor job, each paced by the frame wait
// from a deadline taken just before that frame's operations, so a late frame delays every later one.
class BoundedSessionResourceQACampaign::Run : public std::enable_shared_from_this<Run> {
 public:
  // A 20 ms frame means 50 frames per second. The signed tier thus has 1805 * 50 = 90,250 frames,
  // 45,000 of them conversation, and a checkpoint every 15,000 recording frames. The manifest
  // rules guarantee that the checkpoint length is not zero.
  explicit Run(BoundedSessionResourceQACampaign& campaign)
      : campaign_(campaign),
        totalFrames_(campaign.manifest.durationSeconds * 50),
        conversationFrames_(campaign.manifest.conversationSeconds * 50),
        checkpointFrames_(campaign.manifest.recordingCheckpointSeconds * 50) {}

  // Runs as the job posted by `start`. If the conversation cannot start, `finish` drops the
  // campaign's reference to this run, and the strong reference held by the posted job keeps the
  // object alive until the return.
  void begin() {
    if (cancelled_ || campaign_.didFinish_) return;
    auto& driver = *campaign_.driver_;
    if (!driver.startConversation()) return campaign_.finish(driver.snapshot().failureCode);
    (void)campaign_.writeStatus(driver.snapshot(), true, false, "");
    // Taken after the status write, so the time of that write does not count as lateness of the
    // first frame.
    deadline_ = saturatingAdd(campaign_.host_.clock.uptime(), kFrame);
    step();
  }

  // The wait is moved out before it is cancelled, so a callback made during the cancel already
  // finds `wait_` empty.
  void cancel() {
    cancelled_ = true;
    if (auto wait = std::move(wait_)) wait->cancel();
  }

  [[nodiscard]] const LatenessHistogram& lateness() const { return lateness_; }

 private:
  // Either waits for the deadline or plays one frame and posts the next step. The callbacks hold
  // weak references, so a pending wait or job does not keep alive a run the campaign has dropped.
  void step() {
    if (cancelled_) return;
    Clock& clock = campaign_.host_.clock;
    const std::chrono::nanoseconds now = clock.uptime();
    std::weak_ptr<Run> weak = weak_from_this();
    // Waking up leads back here through `resumed`, so a wait that ends early simply waits again.
    if (now < deadline_) {
      wait_ = BoundedSessionResourceQAFrameWait::wait(
          clock, campaign_.host_.main, deadline_, [weak](BoundedSessionResourceQAFrameWait::Outcome outcome) {
            if (auto self = weak.lock()) self->resumed(outcome);
          });
      return;
    }
    if (campaign_.didFinish_) return;
    // Recorded before `frame` replaces the deadline. With a deadline at 1,000 ms and a start at
    // 1,003 ms, 3 ms are recorded and the next deadline is 1,023 ms, not 1,020.
    lateness_.record(now - deadline_);
    // False means `finish` has run and released this object from the campaign, so no further step
    // may be posted.
    if (!frame(now)) return;
    // The next frame runs as a job of its own, so the loop never holds the executor for a late stretch.
    campaign_.host_.main.post([weak] {
      if (auto self = weak.lock()) self->step();
    });
  }

  // The old wait is released first, because `step` may install a new one.
  void resumed(BoundedSessionResourceQAFrameWait::Outcome outcome) {
    wait_.reset();
    if (outcome == BoundedSessionResourceQAFrameWait::Outcome::cancelled) {
      if (!campaign_.didFinish_) campaign_.finish(kTerminated);
      return;
    }
    step();
  }

  // One frame's operations; false when the run has ended (it finished the campaign).
  bool frame(std::chrono::nanoseconds now) {
    auto& driver = *campaign_.driver_;
    // Reads the driver's own code for the failure. Should that code be empty, `finish` falls back
    // on the verdict.
    const auto failed = [&] {
      campaign_.finish(driver.snapshot().failureCode);
      return false;
    };
    // The index counts from zero: in a 4 s run with 1 s of conversation, frames 0 to 49 are
    // conversation and 50 to 199 are recording.
    if (index_ < conversationFrames_) {
      deadline_ = saturatingAdd(now, kFrame);
      if (!driver.ingestConversationFrame()) return failed();
    } else {
      // Taken once, on the first index past the conversation. The conversation must end before the
      // recording starts, and a failure of either ends the run before any recording frame is fed.
      if (index_ == conversationFrames_) {
        if (!driver.endConversation(campaign_.manifest.evidenceTier == kSignedTier)) return failed();
        if (!driver.startRecording()) return failed();
        // The recording's first frame is paced from the moment the recording exists: ending the conversation and
        // starting the recording take their own time, which no later frame may catch up on.
        deadline_ = saturatingAdd(campaign_.host_.clock.uptime(), kFrame);
      } else {
        deadline_ = saturatingAdd(now, kFrame);
      }
      if (!driver.ingestRecordingFrame()) return failed();
      ++recordingFrames_;
      // In the signed tier, checkpoints fall after 15,000, 30,000 and 45,000 of the 45,250
      // recording frames, and the last 250 are left to `stopRecording`. The driver is asked for a
      // checkpoint only when one is due and the expected number is not yet reached.
      if (recordingFrames_ % checkpointFrames_ == 0 &&
          driver.snapshot().recordingCheckpointCount < campaign_.manifest.expectedRecordingCheckpoints &&
          !driver.checkpointRecording()) {
        return failed();
      }
    }
    const std::int64_t n = index_ + 1;
    // The total is a multiple of 50, so returning here also skips the periodic status; the final
    // receipt takes its place.
    if (n == totalFrames_) {
      // The recording is stopped before `finish`, because the verdict demands a sealed archive. A
      // successful stop passes an empty code, which asks for that verdict.
      const bool stopped = driver.stopRecording();
      campaign_.finish(stopped ? std::string() : driver.snapshot().failureCode);
      return false;
    }
    // One status per second of audio. The returned chain head is dropped, so a failed write does
    // not stop the run.
    if (n % 50 == 0) (void)campaign_.writeStatus(driver.snapshot(), true, false, "");
    index_ = n;
    return true;
  }

  // Not owned: the campaign owns this run and cancels it in its destructor.
  BoundedSessionResourceQACampaign& campaign_;
  const std::int64_t totalFrames_;
  const std::int64_t conversationFrames_;
  const std::int64_t checkpointFrames_;
  // The frame to play next; it moves on only after a frame has fully succeeded.
  std::int64_t index_ = 0;
  // Counted apart from `index_`, so that checkpoints are spaced from the start of the recording.
  std::int64_t recordingFrames_ = 0;
  std::chrono::nanoseconds deadline_{0};
  // Set only while a wait is pending.
  std::shared_ptr<BoundedSessionResourceQAFrameWait> wait_;
  bool cancelled_ = false;
  LatenessHistogram lateness_;
};

// Destroying the campaign within the 5 s after `finish` calls off the process exit, and jobs still
// queued find their weak reference expired.
BoundedSessionResourceQACampaign::~BoundedSessionResourceQACampaign() {
  exitTimer_.cancel();
  if (run_) run_->cancel();
}

// The first receipt, with `ready` false, is written before any work is posted. After a finish
// `run_` is null again, so `didFinish_` is what refuses a restart.
void BoundedSessionResourceQACampaign::start() {
  if (run_ || didFinish_) return;
  (void)writeStatus(driver_->snapshot(), false, false, "");
  run_ = std::make_shared<Run>(*this);
  std::weak_ptr<Run> weak = run_;
  host_.main.post([weak] {
    if (auto run = weak.lock()) run->begin();
  });
}

void BoundedSessionResourceQACampaign::finish(std::string_view requestedFailureCode) {
  if (didFinish_) return;
  // Set before the run is cancelled: a cancelled wait comes back through `resumed`, which would
  // otherwise call `finish` again with its own code.
  didFinish_ = true;
  if (run_) {
    run_->cancel();
    // A reference into the run, so the figures must be logged before the reset below. A campaign
    // finished before its start has no run and logs none.
    const auto& lateness = run_->lateness();
    // Content-free pacing figures for whoever reads the log beside the runner's own measurements.
    Log::write("资源 QA 帧时钟：" + std::to_string(lateness.count()) + " 帧，迟到中位 " +
               std::to_string(lateness.quantileMicros(0.5)) + " us，p99 " +
               std::to_string(lateness.quantileMicros(0.99)) + " us，最大 " +
               std::to_string(lateness.maximumMicros()) + " us");
    run_.reset();
  }
  // Cleanup and phase come before the snapshot, because the verdict requires an empty queue and no
  // transient PCM, and the final receipt must carry the finished phase.
  driver_->host().cleanup();
  driver_->setPhase("finished");
  const Snapshot snapshot = driver_->snapshot();
  // A given code wins and the checks are skipped; an empty result from the verdict means success.
  const std::string code = requestedFailureCode.empty() ? verdict(snapshot) : std::string(requestedFailureCode);
  // If this write fails, the value is the digest of the last receipt that was written, and the
  // result names that one.
  const std::string finalReceipt = writeStatus(snapshot, true, true, code);
  writeResult(snapshot, finalReceipt, code);
  // The exit function is copied into the callback, which therefore does not touch the campaign; it
  // may be empty, hence the test.
  exitTimer_ = host_.clock.scheduleAfter(kExitDelay, host_.main, [exit = host_.processExit] {
    if (exit) exit();
  });
}

// The first failed check decides the code, so a short run reports its frame count even when later
// checks would fail too.
std::string BoundedSessionResourceQACampaign::verdict(const Snapshot& s) const {
  const auto& h = s.host;
  // Exact, not a minimum: 90,250 frames for the signed tier.
  if (s.audioFrameCount != manifest.durationSeconds * 50) return "audio_frame_count_mismatch";
  if (s.conversationSessionCount != 1 || s.standardTurnCommitted < 1 || s.standardTurnCompleted < 1) {
    return "conversation_workload_incomplete";
  }
  if (s.recordingSessionCount != 1 || s.recordingCheckpointCount != manifest.expectedRecordingCheckpoints ||
      !h.recordingArchiveSealed) {
    return "recording_workload_incomplete";
  }
  // Each checkpoint accounts for one ciphertext and the tail closed at the stop for one more: 3 +
  // 1 = 4 in the signed tier.
  if (h.durableCiphertextCount != s.recordingCheckpointCount + 1 || h.durableCiphertextBytes <= 0) {
    return "durable_ciphertext_workload_incomplete";
  }
  // Read after the cleanup, so anything left counts as a leak. The queue's high-water mark is
  // reported but not judged.
  if (h.queueEvents != 0 || h.queueBytes != 0 || h.transientPCMContainers != 0 || h.transientPCMBytes != 0) {
    return "transient_cleanup_incomplete";
  }
  if (h.unintendedEffectCount != 0 || h.duplicateEffectCount != 0 || h.authoritySplitCount != 0 ||
      h.legacyProtocolEventCount != 0 || h.playbackInputCount != 0) {
    return "session_authority_invariant_failed";
  }
  return "";
}

std::string BoundedSessionResourceQACampaign::writeStatus(const Snapshot& s, bool ready, bool completed,
                                                          std::string_view failureCode) {
  // Counted per attempt, not per written receipt: if attempt 7 fails, receipt 8 names the digest
  // of receipt 6.
  ++statusSequence_;
  const auto& h = s.host;
  json::Value status = json::Value::object();
  status["schema_version"] = 2;
  status["content_free"] = true;
  status["campaign_id"] = manifest.campaignID;
  status["app_binary_sha256"] = manifest.appBinarySHA256;
  status["manifest_sha256"] = manifestSHA256;
  status["process_id"] = host_.processID;
  status["sequence"] = statusSequence_;
  status["previous_receipt_sha256"] = previousReceiptSHA256_;
  status["ready"] = ready;
  status["completed"] = completed;
  status["phase"] = s.phase;
  status["session_kind"] = s.sessionKind;
  status["authority_generation"] = s.authorityGeneration;
  status["privacy_pill_status"] = s.privacyPillStatus;
  status["privacy_pill_microphone_on"] = s.privacyPillMicrophoneOn;
  status["source"] = sourceReceipt.source;
  status["source_boundary"] = sourceReceipt.sourceBoundary;
  status["chunk_milliseconds"] = sourceReceipt.chunkMilliseconds;
  status["real_time_factor"] = sourceReceipt.realTimeFactor;
  status["audio_frame_count"] = s.audioFrameCount;
  status["audio_duration_milliseconds"] = s.audioFrameCount * manifest.chunkMilliseconds;
  status["queue_events"] = h.queueEvents;
  status["queue_bytes"] = h.queueBytes;
  status["queue_observed_high_water"] = h.queueObservedHighWater;
  status["transient_pcm_containers"] = h.transientPCMContainers;
  status["transient_pcm_bytes"] = h.transientPCMBytes;
  status["conversation_session_count"] = s.conversationSessionCount;
  status["conversation_duration_milliseconds"] = s.conversationDurationMilliseconds;
  status["standard_turn_started"] = s.standardTurnStarted;
  status["standard_turn_committed"] = s.standardTurnCommitted;
  status["standard_turn_completed"] = s.standardTurnCompleted;
  status["recording_session_count"] = s.recordingSessionCount;
  status["recording_checkpoint_count"] = s.recordingCheckpointCount;
  status["durable_ciphertext_count"] = h.durableCiphertextCount;
  status["durable_ciphertext_bytes"] = h.durableCiphertextBytes;
  status["unintended_effect_count"] = h.unintendedEffectCount;
  status["duplicate_effect_count"] = h.duplicateEffectCount;
  status["authority_split_count"] = h.authoritySplitCount;
  status["legacy_protocol_event_count"] = h.legacyProtocolEventCount;
  status["playback_input_count"] = h.playbackInputCount;
  status["failure_code"] = std::string(failureCode);
  try {
    // The digest is taken before "receipt_sha256" is added, so a reader checks it by removing that
    // key and writing the rest again with sorted keys. It covers the previous digest, which is
    // what links the chain.
    const std::string unsignedText = qa::writeSortedPlainSlashes(status);
    const std::string digest = qa::digestHex(unsignedText);
    status["receipt_sha256"] = digest;
    const std::string receipt = qa::writeSortedPlainSlashes(status);
    // Measured with the digest included. A receipt that is too large leaves the file and the chain
    // head as they were.
    if (static_cast<std::int64_t>(receipt.size()) > kDocumentMaximumBytes) return previousReceiptSHA256_;
    SecureLocalFile::atomicWrite(ByteView(reinterpret_cast<const std::uint8_t*>(receipt.data()), receipt.size()),
                                 statusURL, kDocumentMaximumBytes);
    // Reached only when the write did not throw. Every receipt goes to the same path, so the file
    // holds just the latest one.
    previousReceiptSHA256_ = digest;
  } catch (const std::exception&) {
    // Silent: the next attempt carries the next sequence and still names the last written receipt.
  }
  return previousReceiptSHA256_;
}

// Built from the same snapshot as the final receipt, so their shared counters agree.
void BoundedSessionResourceQACampaign::writeResult(const Snapshot& s, const std::string& finalReceipt,
                                                   const std::string& failureCode) {
  const auto& h = s.host;
  json::Value result = json::Value::object();
  result["schema_version"] = 2;
  result["content_free"] = true;
  result["campaign_id"] = manifest.campaignID;
  result["app_binary_sha256"] = manifest.appBinarySHA256;
  result["manifest_sha256"] = manifestSHA256;
  result["source"] = sourceReceipt.source;
  result["source_boundary"] = sourceReceipt.sourceBoundary;
  result["source_boundary_sha256"] = sourceReceipt.sourceBoundarySHA256;
  result["chunk_milliseconds"] = sourceReceipt.chunkMilliseconds;
  result["real_time_factor"] = sourceReceipt.realTimeFactor;
  // The planned length, while the audio duration below follows the frames played: a 4 s run ended
  // after 100 frames shows 4,000 and 2,000.
  result["duration_milliseconds"] = manifest.durationSeconds * 1000;
  result["audio_frame_count"] = s.audioFrameCount;
  result["audio_duration_milliseconds"] = s.audioFrameCount * manifest.chunkMilliseconds;
  result["conversation_session_count"] = s.conversationSessionCount;
  result["conversation_duration_milliseconds"] = s.conversationDurationMilliseconds;
  result["conversation_hard_limit_observed"] = s.conversationHardLimitObserved;
  result["standard_turn_started"] = s.standardTurnStarted;
  result["standard_turn_committed"] = s.standardTurnCommitted;
  result["standard_turn_completed"] = s.standardTurnCompleted;
  result["recording_session_count"] = s.recordingSessionCount;
  result["recording_checkpoint_count"] = s.recordingCheckpointCount;
  result["recording_archive_sealed"] = h.recordingArchiveSealed;
  result["durable_ciphertext_count"] = h.durableCiphertextCount;
  result["durable_ciphertext_bytes"] = h.durableCiphertextBytes;
  result["final_transient_pcm_containers"] = h.transientPCMContainers;
  result["final_transient_pcm_bytes"] = h.transientPCMBytes;
  result["final_queue_events"] = h.queueEvents;
  result["final_queue_bytes"] = h.queueBytes;
  result["queue_observed_high_water"] = h.queueObservedHighWater;
  result["unintended_effect_count"] = h.unintendedEffectCount;
  result["duplicate_effect_count"] = h.duplicateEffectCount;
  result["authority_split_count"] = h.authoritySplitCount;
  result["legacy_protocol_event_count"] = h.legacyProtocolEventCount;
  result["playback_input_count"] = h.playbackInputCount;
  // The scope of the evidence: what was exercised, what was not, and what the runner must measure outside.
  result["production_bounded_session_runtime_tested"] = true;
  result["production_pcm_ingress_queue_tested"] = true;
  result["production_local_vad_tested"] = true;
  result["production_encrypted_segment_store_tested"] = true;
  result["physical_microphone_tested"] = false;
  result["physical_capture_binding_tested"] = false;
  result["physical_acoustics_tested"] = false;
  result["aec_tested"] = false;
  result["external_wall_clock_required"] = true;
  result["external_cpu_rss_required"] = true;
  // Ties the result to the receipt chain, since the result carries no digest of its own.
  result["final_receipt_sha256"] = finalReceipt;
  // The scope flags above are the same on every run, failed ones included, so the outcome must be
  // read from this code; empty means that every check held.
  result["failure_code"] = failureCode;
  try {
    const std::string text = qa::writeSortedPlainSlashes(result);
    // Fills the file claimed at load.
    resultClaim_->writeOnce(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            kDocumentMaximumBytes);
  } catch (const std::exception&) {
    // Silent: the runner then finds no "result.json" and reads the final receipt instead.
  }
}

}  // namespace roridud
