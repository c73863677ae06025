/*
 * Stands in for the application around a bounded conversation and supplies the audio, results and
 * threads that tests feed to it. Queries answer straight from editable fields, while commands
 * change those fields or leave a record for the test to read. Engine and speech requests are noted
 * at once but answered by a job posted to `main`, so a test can act between request and answer.
 * Captured bytes gather in a buffer per generation until the capture is finished or cancelled. A
 * second executor runs its jobs on real threads, for tests where operations overlap.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/Executor.hpp"
#include "base/async/ManualExecutor.hpp"
#include "bounded/app/BoundedConversationAppHost.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "SessionEventsDouble.hpp"

namespace roridud::testing {

// The application around a conversation, scripted: a current voice turn under permit epoch 3 with its pending
// dictation, an idle microphone, an engine that starts fresh captures (answering later, on main), a capture
// buffer that holds what a test feeds it, and a record of what was shown and done. Every answer can be edited;
// an engine stop can be held to keep the bridge busy in the middle of an operation.
struct ConversationHostDouble : BoundedConversationAppHost {
  explicit ConversationHostDouble(ManualExecutor& main) : main(main) {}

  // Held by reference, and the posted jobs capture `this`, so both the executor and this double
  // must outlive any job still waiting to run.
  ManualExecutor& main;
  TurnReference turn{*Uuid::parse("00000000-0000-4000-8000-000000000001"), 1, TurnMode::dictate};
  // Copied from `turn`, as is `pendingDictation`. Members initialise in declaration order, so
  // `turn` has to stay above them.
  std::optional<TurnReference> activeTurn = turn;
  std::optional<PrivacyEffectPermit> turnPermit = PrivacyEffectPermit{3};
  std::optional<TurnReference> pendingDictation = turn;
  FenceState fence{false, 3};
  // Separate from `fence.blocked`: this one drives captureBlocked(), the other makes
  // acceptsPrivacyEffect() refuse. Setting one leaves the other as it was.
  bool blocked = false;
  bool manualPending = false;
  bool dictationMode = false;
  std::optional<std::uint64_t> generation;
  bool capturing = false;
  EngineStart startAnswer = EngineStart::started;
  std::optional<std::uint64_t> mutedAt = 10;
  std::optional<std::uint64_t> playbackStoppedAt = 9'000'000;
  std::uint64_t nextGeneration = 0;
  std::map<std::uint64_t, Bytes> buffers;
  bool ingressOpen = false;
  // The clock stands still until a test moves it. By default `playbackStoppedAt` lies 1'000'000
  // above it.
  std::uint64_t now = 8'000'000;
  bool holdStops = false;
  std::vector<std::function<void()>> heldStops;
  int afterCalls = 0;
  std::function<void(int)> onAfter;
  std::function<void()> duringPlaybackStop;

  // Holds requests in the order they were made, not completed: "stop" can be listed while
  // `capturing` is still true. Overrides with empty bodies leave no entry.
  std::vector<std::string> calls;
  std::vector<std::pair<AppState, std::string>> statuses;
  std::vector<std::optional<BoundedSessionArbiter::PrivacyPillProjection>> pills;
  bool pillShown = false;
  std::vector<std::string> logs;
  RecordedSessionEvents sessionEvents;
  // An alias into `sessionEvents`, which must be declared first; what the hook records there shows
  // up here without copying.
  std::vector<std::pair<std::string, std::string>>& events = sessionEvents.events;
  std::vector<TurnReference> delivered, aborted, gatewayTurns;
  std::vector<std::pair<TurnReference, std::size_t>> handedOff;

  std::optional<TurnReference> activeSessionTurn() const override { return activeTurn; }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return turnPermit; }
  std::optional<TurnReference> pendingDictationTurn() const override { return pendingDictation; }
  // The permit passed in is checked against the fence, not against `turnPermit`. With the
  // defaults, epoch 3 is accepted for `turn`; moving the fence to 4 refuses that same permit. With
  // no active turn the comparison is false, so the effect is refused.
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& t) const override {
    return activeTurn == t && permit.epoch == fence.epoch && !fence.blocked;
  }
  bool configurationLoaded() const override { return true; }
  bool manualCapturePending() const override { return manualPending; }
  bool captureModeIsDictation() const override { return dictationMode; }
  bool settleTurnDelivered(const TurnReference& t, std::optional<std::uint64_t>) override {
    delivered.push_back(t);
    activeTurn.reset();
    pendingDictation.reset();
    return true;
  }
  bool settleTurnAborted(const TurnReference& t) override {
    aborted.push_back(t);
    // Aborting some other turn is recorded but leaves the current one active. `pendingDictation`
    // is not touched in either case.
    if (activeTurn == t) activeTurn.reset();
    return true;
  }
  void beginBoundedGatewayTurn(const TurnReference& t, PrivacyEffectPermit permit) override {
    gatewayTurns.push_back(t);
    activeTurn = t;
    turnPermit = permit;
    dictationMode = true;
  }
  void endCaptureMode() override { dictationMode = false; }
  std::optional<CapturedAudio> finishCapturedAudio() override {
    // No generation, or one whose buffer was cancelled, gives nullopt. A buffer that exists but
    // was never fed still gives a CapturedAudio, with no bytes in it.
    if (!generation || !buffers.contains(*generation)) return std::nullopt;
    Bytes pcm = std::move(buffers[*generation]);
    buffers.erase(*generation);
    // Clearing the generation makes a second finish return nullopt and later capture() calls do
    // nothing until a new generation is set.
    generation.reset();
    return CapturedAudio{pcm, {}};
  }
  void handOffCommittedAudio(CapturedAudio audio, const TurnReference& t, std::uint64_t) override {
    handedOff.emplace_back(t, audio.pcm16.size());
  }
  void clearDictationUtterance() override {}
  void clearForwarding() override {}
  FenceState privacyFence() const override { return fence; }
  bool captureBlocked() const override { return blocked; }
  BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const override {
    return blocked ? BoundedSessionArbiter::PrivacyBoundaryReason::screenLocked
                   : BoundedSessionArbiter::PrivacyBoundaryReason::microphonePermissionRevoked;
  }
  std::optional<std::uint64_t> captureAudioGeneration() const override { return generation; }
  void setCaptureAudioGeneration(std::optional<std::uint64_t> g) override { generation = g; }
  void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit>) override {}
  std::uint64_t beginCaptureBuffer() override {
    // Generations count up from 1 and are not reused. The new one is only returned here; it
    // becomes current through setCaptureAudioGeneration().
    buffers[++nextGeneration] = {};
    return nextGeneration;
  }
  void cancelCaptureBuffer(std::uint64_t g) override { buffers.erase(g); }
  bool authorizeIngress(std::uint64_t, PrivacyEffectPermit) override { return ingressOpen = true; }
  void revokeIngress() override { ingressOpen = false; }
  bool engineCapturing() const override { return capturing; }
  void startEngineCapture(std::function<void(EngineStart)> completion) override {
    calls.push_back("start");
    main.post([this, completion = std::move(completion)] {
      // `startAnswer` is read when the job runs, so a test may still change it after the request.
      // `capturing` is set before the completion, which therefore sees the new state.
      if (startAnswer != EngineStart::failed) capturing = true;
      completion(startAnswer);
    });
  }
  void cancelCapturePreparation() override { calls.push_back("cancelPreparation"); }
  void adoptCaptureForNewTurn() override { calls.push_back("adopt"); }
  void stopEngineCapture(std::function<void(bool)> completion) override {
    calls.push_back("stop");
    auto answer = [this, completion = std::move(completion)] {
      capturing = false;
      completion(true);
    };
    // Whether to hold is decided at the request. A held stop leaves `capturing` true and its
    // completion uncalled until releaseStops() posts it and the job runs.
    if (holdStops) return heldStops.push_back(std::move(answer));
    main.post(std::move(answer));
  }
  void releaseStops() {
    // Holding ends first, so later stops go straight to `main`. The held ones are posted in the
    // order they arrived.
    holdStops = false;
    for (auto& stop : std::exchange(heldStops, {})) main.post(std::move(stop));
  }
  void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) override {
    calls.push_back("suspend");
    main.post([this, completion = std::move(completion)] { completion(mutedAt); });
  }
  void releaseDelegatedVoiceItem() override {}
  void resumeSpeechOutput() override { calls.push_back("resumeSpeech"); }
  void resumeAudioSurfaces() override { calls.push_back("resume"); }
  void stopPlaybackForBargeIn(std::function<void(std::optional<std::uint64_t>)> completion) override {
    calls.push_back("mute");
    // The cut announcement settles while its stop is still being proven.
    if (duringPlaybackStop) duringPlaybackStop();
    // The hook above has already run inside the call, so it can still change `playbackStoppedAt`
    // for this answer.
    main.post([this, completion = std::move(completion)] { completion(playbackStoppedAt); });
  }
  void cancelPendingUnifiedVoiceTurn() override { calls.push_back("cancelVoiceTurn"); }
  void resetFnGesture() override { calls.push_back("resetFn"); }
  void revokeActiveSemanticResponse() override {}
  std::uint64_t uptimeNanoseconds() const override { return now; }
  // The delay is ignored and `now` does not advance. `onAfter` runs before the job is posted and
  // gets the call count, 1 for the first, so a test can change the state or the clock at a chosen
  // wait.
  void after(std::chrono::milliseconds, std::function<void()> job) override {
    ++afterCalls;
    if (onAfter) onAfter(afterCalls);
    main.post(std::move(job));
  }
  void setStatus(AppState state, std::string_view detail) override { statuses.emplace_back(state, detail); }
  void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& p) override {
    pills.push_back(p);
    // Applying nullopt hides the pill and still adds an entry to `pills`; dismissPrivacyPill()
    // hides it without one.
    pillShown = p.has_value();
  }
  void dismissPrivacyPill() override { pillShown = false; }
  void log(std::string_view line) override { logs.emplace_back(line); }
  [[nodiscard]] const SignedAppObserverV2ProductEvents& productEvents() const override { return sessionEvents.hook; }
  void reevaluateMemoryReviewSurface() override {}
  void showResultSlip(std::string_view line) override { slips.emplace_back(line); }
  std::vector<std::string> slips;

  void capture(std::size_t bytes) {
    // Appends to what is already there: two calls with 4'800 leave 9'600 bytes. Without a current
    // generation the bytes are dropped.
    if (generation) buffers[*generation].resize(buffers[*generation].size() + bytes, 0x11);
  }
  [[nodiscard]] std::string lastStatus() const { return statuses.empty() ? "" : statuses.back().second; }
  [[nodiscard]] std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, reason] : events) names.push_back(name);
    return names;
  }
};

// A chunk of 0.1 s of 24 kHz PCM at a constant loudness (0: silence).
inline Bytes conversationPCM(std::int16_t amplitude, std::size_t samples = 2'400) {
  // Two bytes per sample, so the default 2'400 samples make 4'800 bytes.
  Bytes chunk(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    // Alternating signs keep the magnitude constant while the average stays at zero: amplitude
    // 1000 gives 1000, -1000, 1000 and so on.
    const std::int16_t sample = (i % 2 == 0) ? amplitude : static_cast<std::int16_t>(-amplitude);
    std::memcpy(chunk.data() + 2 * i, &sample, 2);
  }
  return chunk;
}

// The authoritative, complete streaming final of `turn`, as a voice turn that starts a conversation has it.
inline TurnFinalResult authoritativeFinal(const TurnReference& turn, std::string resultID = "result-1") {
  // The id and generation come from the turn so that the result matches it. Finals built with the
  // default `resultID` share one id; pass another where they must differ.
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.authoritative = true;
  result.complete = true;
  result.transcriptSource = AgentLoopTranscriptSource::streaming;
  result.resultID = std::move(resultID);
  return result;
}

// Every job on a thread of its own: a bridge operation can meet another one still in flight, as operations from
// several application threads would.
class ThreadPerJobExecutor final : public Executor {
 public:
  // Joins before the members go away, because running jobs still use `finished_` and destroying a
  // joinable std::thread ends the program.
  ~ThreadPerJobExecutor() override { join(); }
  void post(Job job) override {
    const std::lock_guard lock(mutex_);
    ++posted_;
    threads_.emplace_back([this, job = std::move(job)]() mutable {
      job();
      // Counted only after the job returns. It is atomic because job threads update it without
      // taking the mutex.
      finished_.fetch_add(1);
    });
  }
  void join() {
    std::vector<std::thread> threads;
    {
      const std::lock_guard lock(mutex_);
      // The list is taken under the lock but joined outside it, so a job that calls post() or
      // posted() meanwhile does not deadlock. A job must not call join() itself, since it would
      // wait for its own thread.
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  // Jobs that have returned (and so posted whatever they answer).
  [[nodiscard]] int finished() const { return finished_.load(); }
  [[nodiscard]] int posted() {
    const std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  int posted_ = 0;
  std::atomic<int> finished_{0};
};

}  // namespace roridud::testing
