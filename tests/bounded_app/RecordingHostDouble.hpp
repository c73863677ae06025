/*
 * Stands in for the host that a bounded recording calls, answering from plain public fields that a
 * test can edit between steps. Queries read those fields at once, while the answers to starting or
 * stopping the engine and to suspending speech are posted to the executor and arrive when the test
 * runs it, for instance through pumpUntil. Several calls also leave a trace in vectors, in the
 * order received, so a test can check the sequence as well as the outcome. Receipts and buffer
 * generations move on as calls arrive, so later answers depend on earlier ones.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/ManualExecutor.hpp"
#include "bounded/app/BoundedRecordingAppHost.hpp"
#include "SessionEventsDouble.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// The application around a recording, scripted: a current voice turn under permit epoch 3 with its pending
// dictation, an idle microphone, an engine that starts fresh captures (answering later, on main), a capture
// buffer that holds what a test feeds it, and a record of what was shown. Every answer can be edited.
struct RecordingHostDouble : BoundedRecordingAppHost {
  explicit RecordingHostDouble(ManualExecutor& main) : main(main) {}

  // Held by reference, so the executor must outlive the host. Posted jobs capture the host's
  // address in turn, so none may run after the host is gone.
  ManualExecutor& main;
  // Declared before the fields that copy it, because default initializers run in declaration
  // order.
  TurnReference turn{*Uuid::parse("00000000-0000-4000-8000-000000000001"), 1, TurnMode::dictate};
  std::optional<TurnReference> activeTurn = turn;
  std::optional<PrivacyEffectPermit> turnPermit = PrivacyEffectPermit{3};
  std::optional<TurnReference> pendingDictation = turn;
  FenceState fence{false, 3};
  // Separate from fence.blocked: this one answers captureBlocked, while the fence's own flag
  // decides acceptsPrivacyEffect.
  bool blocked = false;
  bool elsewhere = false;
  bool conversationIdle = true;
  std::optional<std::uint64_t> generation;
  std::optional<PrivacyEffectPermit> capturePermit;
  bool capturing = false;
  CaptureGenerationReceipt receipt{0, 0};
  EngineStart startAnswer = EngineStart::started;
  std::optional<StopReceipt> stopAnswer;  // nothing: a complete stop of the running owner
  std::optional<std::string> device = std::string("alsa_input.mic");
  std::optional<std::uint64_t> mutedAt = 10;
  std::function<void()> duringSuspension;
  std::uint64_t nextGeneration = 0;
  std::map<std::uint64_t, Bytes> buffers;
  bool ingressOpen = false;
  // Stands still unless a test moves it; default stop receipts carry whatever it holds when the
  // stop is answered.
  std::uint64_t now = 1'000'000;

  std::vector<std::string> calls;
  std::vector<std::pair<AppState, std::string>> statuses;
  std::vector<std::optional<BoundedSessionArbiter::PrivacyPillProjection>> pills;
  bool pillShown = false;
  std::vector<std::string> logs;
  std::vector<std::string> slips;
  std::vector<TurnReference> delivered, aborted;

  std::optional<TurnReference> activeSessionTurn() const override { return activeTurn; }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return turnPermit; }
  std::optional<TurnReference> pendingDictationTurn() const override { return pendingDictation; }
  // Judges by the fence, not by turnPermit: with the fence at epoch 3 a permit of 3 passes, and
  // after a test raises the fence to 4 the same permit is refused.
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& t) const override {
    return activeTurn == t && permit.epoch == fence.epoch && !fence.blocked;
  }
  // Clearing the active turn also makes acceptsPrivacyEffect refuse that turn from here on. An
  // abort, by contrast, is only recorded.
  bool settleSourceTurnDelivered(const TurnReference& t) override {
    delivered.push_back(t);
    activeTurn.reset();
    pendingDictation.reset();
    return true;
  }
  void settleSourceTurnAborted(const TurnReference& t) override { aborted.push_back(t); }
  FenceState privacyFence() const override { return fence; }
  bool captureBlocked() const override { return blocked; }
  BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const override {
    return blocked ? BoundedSessionArbiter::PrivacyBoundaryReason::screenLocked
                   : BoundedSessionArbiter::PrivacyBoundaryReason::microphonePermissionRevoked;
  }
  // Setting a capture generation makes this true as well, so the recording's own claim counts
  // until the generation is reset.
  bool microphoneOwnedElsewhere() const override { return elsewhere || generation.has_value(); }
  bool conversationIdleWithoutTurn() const override { return conversationIdle; }
  std::optional<std::uint64_t> captureAudioGeneration() const override { return generation; }
  void setCaptureAudioGeneration(std::optional<std::uint64_t> g) override { generation = g; }
  void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> p) override { capturePermit = p; }
  void clearDictationUtterance() override {}
  bool engineCapturing() const override { return capturing; }
  CaptureGenerationReceipt engineReceipt() const override { return receipt; }
  void startEngineCapture(std::function<void(EngineStart)> completion) override {
    calls.push_back("start");
    main.post([this, completion = std::move(completion)] {
      // startAnswer is read when the job runs, so a test may still change it after the request. A
      // fresh start moves the receipt from {0, 0} to {1, 1}; any other answer that is not a
      // failure leaves capturing on with the receipt unchanged.
      if (startAnswer != EngineStart::failed) {
        capturing = true;
        if (startAnswer == EngineStart::started) receipt = {receipt.captureGeneration + 1, receipt.ownerGeneration + 1};
      }
      completion(startAnswer);
    });
  }
  void cancelCapturePreparation() override { calls.push_back("cancelPreparation"); }
  void stopEngineCapture(std::optional<CaptureGenerationReceipt> owner,
                         std::function<void(StopReceipt)> completion) override {
    // The owner affects just this label; it is not compared with the running receipt.
    calls.push_back(owner ? "stop-owner" : "stop-any");
    auto answer = [this, completion = std::move(completion)] {
      // Built when the stop is answered, so it reports the receipt and clock of that moment,
      // including an ownership change made while the stop was held.
      const StopReceipt stopped = stopAnswer.value_or(StopReceipt{StopReadiness::complete, receipt, now});
      capturing = false;
      completion(stopped);
    };
    if (holdStops) return heldStops.push_back(std::move(answer));
    main.post(std::move(answer));
  }
  // Engine stops wait for releaseStops while this is set.
  bool holdStops = false;
  std::vector<std::function<void()>> heldStops;
  // Lowers the flag first, so later stops post directly, then queues the held ones in their
  // original order. They still complete only once the executor runs them.
  void releaseStops() {
    holdStops = false;
    for (auto& stop : std::exchange(heldStops, {})) main.post(std::move(stop));
  }
  std::optional<CaptureGenerationReceipt> adoptCaptureForCheckpoint(
      const std::function<bool(CaptureGenerationReceipt)>& beforeFlush) override {
    calls.push_back("adopt");
    if (!capturing) return std::nullopt;
    const CaptureGenerationReceipt next{receipt.captureGeneration, receipt.ownerGeneration + 1};
    // Ownership moves on before beforeFlush is asked, for example from {1, 1} to {1, 2}. A refusal
    // returns nothing but does not put the old receipt back.
    receipt = next;
    if (!beforeFlush(next)) return std::nullopt;
    return next;
  }
  std::uint64_t beginCaptureBuffer() override {
    // Increments before use, so the first generation is 1 and 0 means that none was begun.
    buffers[++nextGeneration] = {};
    return nextGeneration;
  }
  std::optional<Rotation> rotateCaptureBuffer(std::uint64_t g) override {
    // Just the newest generation can be rotated; a stale number gets nothing and leaves the
    // buffers alone.
    if (g != nextGeneration) return std::nullopt;
    Bytes completed = std::move(buffers[g]);
    buffers.erase(g);
    return Rotation{std::move(completed), beginCaptureBuffer()};
  }
  std::optional<Bytes> finishCaptureBuffer(std::uint64_t g) override {
    // The contains check makes a second finish, or a finish after a cancel, return nothing instead
    // of empty bytes.
    if (g != nextGeneration || !buffers.contains(g)) return std::nullopt;
    Bytes finished = std::move(buffers[g]);
    buffers.erase(g);
    return finished;
  }
  void cancelCaptureBuffer(std::optional<std::uint64_t> g) override {
    calls.push_back("cancelBuffer");
    // Without a generation the newest buffer goes; erasing one that is already gone does nothing.
    buffers.erase(g.value_or(nextGeneration));
  }
  bool authorizeIngress(CaptureGenerationReceipt, std::optional<std::uint64_t>, PrivacyEffectPermit) override {
    ingressOpen = true;
    return true;
  }
  void revokeIngress() override { ingressOpen = false; }
  void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) override {
    calls.push_back("suspend");
    main.post([this, completion = std::move(completion)] {
      // Runs before mutedAt is read, so the hook can change the answer as well as the state around
      // it.
      if (duringSuspension) duringSuspension();
      completion(mutedAt);
    });
  }
  void releaseDelegatedVoiceItem() override {}
  void resumeAudioSurfaces() override { calls.push_back("resume"); }
  std::optional<std::string> inputDeviceUID() override { return device; }
  std::uint64_t uptimeNanoseconds() const override { return now; }
  void setStatus(AppState state, std::string_view detail) override { statuses.emplace_back(state, detail); }
  void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& p) override {
    pills.push_back(p);
    pillShown = p.has_value();
  }
  void dismissPrivacyPill() override { pillShown = false; }
  void log(std::string_view line) override { logs.emplace_back(line); }
  [[nodiscard]] const SignedAppObserverV2ProductEvents& productEvents() const override { return sessionEvents.hook; }
  RecordedSessionEvents sessionEvents;
  void showResultSlip(std::string_view line) override { slips.emplace_back(line); }
  void reevaluateMemoryReviewSurface() override {}

  // Captured PCM into the active buffer generation.
  void capture(std::size_t bytes) {
    // Bytes are dropped while no generation is set. Otherwise they add up: two calls with 4 leave
    // 8 bytes. Neither capturing nor ingressOpen is consulted.
    if (generation) buffers[*generation].resize(buffers[*generation].size() + bytes, 0x11);
  }
  [[nodiscard]] std::string lastStatus() const { return statuses.empty() ? "" : statuses.back().second; }
};

// Runs main's jobs until `done` holds; the bridge lane answers on its own thread meanwhile. The process budget only
// keeps a fault from hanging the program.
inline bool pumpUntil(ManualExecutor& main, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + processBudget;
  while (!done()) {
    // Checked between jobs, so a job that blocks is not interrupted. `done` is tested first and
    // after each job, which leaves later jobs queued once it holds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!main.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace roridud::testing
