/*
 * Puts a real DictationRecoveryCoordinator and DictationDelivery between recording doubles, so
 * that tests drive long dictations in virtual time and read the outcome from public fields.
 * Captured audio gathers in the host's buffer until the 300-second timer fires onCaptureLimit,
 * which the harness ties to the coordinator's checkpoint. Final results enter through the delivery
 * object and come out as records in the unified turn, the review, the projection or the host. Work
 * queued on the main executor waits until it is pumped, which advance and pumpUntil do. The
 * doubles share one clock and one executor, both owned by the harness.
 */
#pragma once

// The dictation controller, the unified voice turn and the projection as recording doubles around the durable
// side of long dictation, under a manual clock and a manual main executor.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CheckpointTestSupport.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Timer.hpp"
#include "durability/DictationDelivery.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/DictationRecoveryUploading.hpp"
#include "durability/DictationSessionHost.hpp"
#include "durability/SyntheticQAReporting.hpp"
#include "durability/TranscriptReviewPresenting.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// 24 kHz mono 16-bit: 48,000 bytes a second of a recognizable pattern.
inline Bytes speechPCM(double seconds, std::uint8_t seed) {
  // One second gives 48,000 bytes and 300 seconds 14,400,000. A fraction of a byte is cut off.
  Bytes pcm(static_cast<std::size_t>(seconds * 48'000.0));
  // Seed 1 gives the bytes 1 to 97 and then starts again at 1. The cast wraps past 255, and
  // different seeds let tests tell recordings apart.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(seed + i % 97);
  return pcm;
}

struct RecordedState {
  DictationStatusState state;
  std::string detail;
};

// The dictation controller: capture into a buffer, a streaming turn that records its messages, the 300-second
// capture limit on the manual clock.
class RecordingDictationHost final : public DictationSessionHost {
 public:
  // Both timers use the given clock and executor, so a test decides when they fire.
  RecordingDictationHost(Clock& clock, Executor& main) : captureLimit_(clock, main), fallbackTimer_(clock, main) {}

  // May be left empty, in which case the limit passes without effect.
  std::function<void()> onCaptureLimit;  // the checkpoint

  // Puts the host straight into a running dictation. It does not raise dictateStarts, so that
  // counter shows only the starts requested through the interface.
  void startDictation(const TurnReference& turn) {
    capturing = true;
    ledger.startTurn(turn);
    active = turn;
    startSent = true;
    armCaptureLimit();
  }
  void capture(ByteView pcm) { buffer.insert(buffer.end(), pcm.begin(), pcm.end()); }

  bool capturingDictation() const override { return capturing; }
  bool captureRunning() const override { return capturing; }
  std::optional<CapturedAudioSnapshot> adoptCaptureCheckpointAndRotateBuffer() override {
    // With rotates off the checkpoint is refused and the buffer keeps its audio.
    if (!rotates) return std::nullopt;
    // The generation is raised first, so the first checkpoint carries 1.
    CapturedAudioSnapshot snapshot{++generation, std::move(buffer), {}};
    // A moved-from vector has unspecified contents. Clearing it makes sure that later captures
    // start from an empty buffer.
    buffer.clear();
    return snapshot;
  }
  void armCaptureLimit() override {
    // The callback does not arm the timer again; another period needs another call to
    // armCaptureLimit.
    captureLimit_.start(std::chrono::seconds(300), [this] {
      if (onCaptureLimit) onCaptureLimit();
    });
  }
  // Only counted; capturing stays true until endCapture.
  void stopCaptureForFailure() override { ++captureStops; }
  std::optional<CapturedAudioSnapshot> finishCapturedAudio() override {
    // Carries the current generation without raising it: after one checkpoint, the remaining audio
    // also carries 1.
    CapturedAudioSnapshot snapshot{generation, std::move(buffer), {}};
    buffer.clear();
    return snapshot;
  }
  void endCapture() override {
    capturing = false;
    // Without the stop, advancing the clock later would checkpoint a dictation that has already
    // ended. The buffer is left for finishCapturedAudio.
    captureLimit_.stop();
    startSent = false;
  }
  bool fnGestureLatched() const override { return latched; }
  void acknowledgeNextPressAfterStop() override { ++stopAcknowledgements; }
  void awaitTranscriptAfterStop() override { awaitingAfterStop = true; }
  std::string appNameAtStart() const override { return "Editor"; }
  bool wsStartSent() const override { return startSent; }
  void setForwarding(bool) override {}
  void resetStreamFlags() override { startSent = false; }
  void clearUtterance() override {}
  bool hasStream() const override { return true; }
  bool streamConnected() const override { return connected; }
  void openStreamIfIdle() override {}
  // Records the message whatever connected says, so a test can see what was sent on a broken
  // stream.
  void sendStreamJSON(const json::Value& message) override { streamMessages.push_back(message); }
  bool sendCapturedAudio(ByteView) override { return true; }
  void sendDictateStart() override {
    startSent = true;
    ++dictateStarts;
  }
  // No upload takes place. The request is counted and the pending dictation marked, and the test
  // supplies the answer.
  void httpFallbackDictation() override {
    ++httpFallbacks;
    if (pending) pending->fallbackStarted = true;
  }
  void scheduleDictateFallback(std::chrono::nanoseconds after, std::string) override {
    // The wait is recorded and a real timer started with it, so tests can check the length or
    // advance the clock until the fallback fires.
    fallbackWaits.push_back(after);
    fallbackTimer_.start(after, [this] { httpFallbackDictation(); });
  }
  void cancelDictateFallback() override { fallbackTimer_.stop(); }
  std::optional<PendingDictation>& pendingDictation() override { return pending; }
  std::optional<std::string> transcriptionDictionary() const override { return std::string("热词"); }
  void markFinal(const Uuid&, std::uint32_t) override {}
  TurnLedger& turnLedger() override { return ledger; }
  std::optional<TurnReference> activeSessionTurn() const override { return active; }
  void setActiveSessionTurn(const TurnReference& turn) override { active = turn; }
  void carryWriteAuthorityTo(const TurnReference& turn) override { authorityCarriedTo.push_back(turn); }
  void settleSessionTurnAborted(const TurnReference& expected) override {
    abortedTurns.push_back(expected);
    // An abort of an old turn is recorded but must not clear a newer active one. An empty optional
    // never equals a turn, so a second abort does no harm.
    if (active == expected) active.reset();
  }
  void abortFailedSessionEffect(TurnMode) override { ++failedSessionEffects; }
  void dispatchTurnAborted() override { ++arbiterAborts; }
  bool sessionAwaitingDictation() const override { return awaitingDictation; }
  void setState(DictationStatusState state, const std::string& detail) override {
    states.push_back({state, detail});
    // Raised even when the same state is set again, so a delayed change can notice that the status
    // was touched in between.
    ++stateGeneration_;
  }
  std::uint64_t stateGeneration() const override { return stateGeneration_; }

  // Before the first setState this returns a default state with an empty detail; check
  // states.empty() to tell the two apart.
  [[nodiscard]] RecordedState lastState() const { return states.empty() ? RecordedState{} : states.back(); }

  // The defaults describe a healthy connection with no dictation started; tests change single
  // fields to create a failure.
  bool capturing = false;
  bool rotates = true;
  bool latched = false;
  bool startSent = false;
  bool connected = true;
  bool awaitingDictation = true;
  Bytes buffer;
  std::uint64_t generation = 0;
  TurnLedger ledger{std::nullopt};
  std::optional<TurnReference> active;
  // The turns the dictation's write authority was carried to, in order.
  std::vector<TurnReference> authorityCarriedTo;
  std::optional<PendingDictation> pending;
  std::vector<json::Value> streamMessages;
  std::vector<std::chrono::nanoseconds> fallbackWaits;
  std::vector<TurnReference> abortedTurns;
  std::vector<RecordedState> states;
  int captureStops = 0;
  int httpFallbacks = 0;
  int dictateStarts = 0;
  int failedSessionEffects = 0;
  int arbiterAborts = 0;
  int stopAcknowledgements = 0;
  bool awaitingAfterStop = false;

 private:
  // The timers are declared after the public fields and so destroyed before them, while the data
  // their callbacks use still exists.
  Timer captureLimit_;
  Timer fallbackTimer_;
  std::uint64_t stateGeneration_ = 0;
};

// The unified voice turn, whose projection writes through the durable bracket when `bracket` is set.
class RecordingUnifiedVoiceTurn final : public UnifiedVoiceTurnStarting {
 public:
  void startUnifiedVoiceTurn(const TurnFinalResult& result) override {
    // Recorded before the callback, so onStart can already find the result in started. The
    // callback runs inside this call.
    started.push_back(result);
    if (onStart) onStart(result);
  }
  // Counts each call, whatever turn it names.
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>&) override { ++cancellations; }

  std::vector<TurnFinalResult> started;
  std::function<void(const TurnFinalResult&)> onStart;
  int cancellations = 0;
};

class RecordingProjection final : public TurnOutcomeProjecting {
 public:
  struct Slip {
    std::string text;
    TurnReference expected;
    std::string detail;
  };
  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult&, const TurnReference& expected,
                                const std::string& detail) override {
    slips.push_back({text, expected, detail});
  }
  std::vector<Slip> slips;
};

class RecordingReview final : public TranscriptReviewPresenting {
 public:
  bool presentTranscriptReview(const TurnFinalResult& result, const TurnReference&) override {
    // Recorded before the answer, so a refused review counts as presented too.
    presented.push_back(result);
    return accepts;
  }
  bool accepts = false;
  std::vector<TurnFinalResult> presented;
};

// Uploads answered from a script, for tests that are not about the network.
class ScriptedUploader final : public DictationRecoveryUploading {
 public:
  bool configured() const override { return isConfigured; }
  // The answer is taken from the script now, not when the returned function runs, so answers
  // follow the order of the dictate calls. An exhausted script gives a default result.
  UploadStart dictate(DictationRecoveryUpload upload) override {
    uploads.push_back(upload);
    TurnFinalResult result = answers.empty() ? TurnFinalResult{} : answers.front();
    if (!answers.empty()) answers.pop_front();
    // The turn's identity comes from the upload, so a scripted answer need not know turns that are
    // created during the test.
    result.turnID = upload.turn.id;
    result.generation = upload.turn.generation;
    return [result = std::move(result)] { return answer(result); };
  }
  // Takes its argument by value, so the coroutine frame owns a copy and the task stays valid after
  // the lambda that started it is gone.
  static Task<TurnFinalResult> answer(TurnFinalResult result) { co_return result; }

  bool isConfigured = true;
  std::deque<TurnFinalResult> answers;
  std::vector<DictationRecoveryUpload> uploads;
};

// An ordinary complete, authoritative final. Calls that leave out the result ID all share
// "final-1", so pass one when results must differ.
inline TurnFinalResult finalSaying(const TurnReference& turn, std::string finalText, std::string rawText,
                                   std::string resultID = "final-1") {
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.resultID = std::move(resultID);
  result.finalText = std::move(finalText);
  result.rawText = std::move(rawText);
  result.authoritative = true;
  result.complete = true;
  result.transcriptSource = AgentLoopTranscriptSource::streaming;
  result.transcriptConfidence = 0.95;
  return result;
}

// The whole assembly: a home of its own, the clock, the main executor and the doubles.
class DurabilityHarness {
 public:
  // A null uploader selects the scripted one; the other null pointers are passed on as they are.
  // Objects passed in are borrowed and must outlive the harness.
  explicit DurabilityHarness(DictationRecoveryUploading* uploader = nullptr, LocalStoreKeyProviding* storeKeys = nullptr,
                             SyntheticQAReporting* syntheticQA = nullptr, Executor* checkpointWriter = nullptr,
                             Executor* uploadBodies = nullptr)
      : host(clock, main),
        recovery(DictationRecoveryCoordinator::Services{
            .host = host,
            .unifiedVoiceTurn = unified,
            .projection = projection,
            .uploader = uploader != nullptr ? *uploader : scripted,
            .clock = clock,
            .mainExecutor = main,
            .storeKeys = storeKeys,
            .syntheticQA = syntheticQA,
            .log = [this](std::string_view line) { logLines.emplace_back(line); },
            .random = &random,
            .checkpointWriter = checkpointWriter,
            .uploadBodies = uploadBodies,
            .longDictationAssembled =
                [this](const TurnFinalResult& merged, std::size_t checkpointCount) {
                  assembled.emplace_back(merged.finalText, checkpointCount);
                },
        }),
        delivery(DictationDelivery::Services{host, recovery, unified, projection, review, syntheticQA}) {
    // Set in the constructor body, when the coordinator that the callback uses has been built.
    host.onCaptureLimit = [this] { recovery.checkpointDictationSegment(); };
  }

  // Points HOME at `folder` instead of the harness's own, as a later process of the same user would see it.
  void useHome(const std::filesystem::path& folder) { home.environment().set("HOME", folder.string()); }

  void advance(std::chrono::nanoseconds duration) {
    // The whole jump comes first. Callbacks queued on the main executor then run with the clock
    // already at the end of it.
    clock.advance(duration);
    main.runUntilIdle();
  }

  // Runs the main executor until `done` holds, waiting for work from other threads with a bound.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = testing::processBudget) {
    // Measured in real time, because work on other threads does not follow the manual clock, which
    // stands still here.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      // The deadline is looked at only when the executor had nothing to run, so the bound limits
      // idle waiting and not a busy executor.
      if (main.runUntilIdle() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  }

  // Compares whole lines; to match a prefix, search logLines directly.
  [[nodiscard]] bool logged(std::string_view line) const {
    for (const auto& logged : logLines) {
      if (logged == line) return true;
    }
    return false;
  }

  // Declared first, so the temporary HOME is in place before any other member is built and lasts
  // until all of them are gone.
  TemporaryHome home;
  ManualClock clock{Date{800'000'000.0}};
  ManualExecutor main;
  // The fixed seed makes the random IDs the same in every run.
  crypto::DeterministicRandomSource random{7};
  RecordingDictationHost host;
  RecordingUnifiedVoiceTurn unified;
  RecordingProjection projection;
  RecordingReview review;
  ScriptedUploader scripted;
  // Each assembly from checkpoint segments: its final text and how many segments it had.
  std::vector<std::pair<std::string, std::size_t>> assembled;
  std::vector<std::string> logLines;
  // The coordinator and the delivery come last because they refer to the members above, and
  // delivery to the coordinator as well. Destruction runs the other way round, so neither outlives
  // what it uses.
  DictationRecoveryCoordinator recovery;
  DictationDelivery delivery;
};

}  // namespace roridud::testing
