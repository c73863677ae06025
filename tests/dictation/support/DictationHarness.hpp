/*
 * Runs a dictation controller in tests among doubles that are set through public fields and that
 * note the calls they get. DictationWorld builds the doubles as members and hands them to the
 * controller it owns; a test scripts them, feeds PCM through `capture` and compares the recorded
 * strings. A chunk's metadata comes from the scripted engine's receipt, which ties the audio to
 * the running capture. Starts and stops change that receipt during the call, while their
 * completions travel through the main executor. None of the doubles takes a lock, so their fields
 * must not be touched from two threads at once.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/NoBoundedSessions.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "dictation/DictationAudioEngine.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationHotwords.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "dictation/DictationTextDelivery.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "dictation/ReviewSurfaces.hpp"
#include "dictation/VoiceTurnNeighbour.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/TurnLedger.hpp"
#include "platform/HttpClient.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"
#include "shell/StatusActivityDisplay.hpp"

namespace roridud::fixtures {

// A privacy boundary whose flags the test sets and whose operations it records, one line per call.
class RecordingPrivacyBoundary final : public DictationPrivacyBoundary {
 public:
  // The four flags are independent: setting one blocks through its own query only, and no recorded
  // call changes them. A test that wants a block lifted must clear the flag itself.
  bool systemSleep = false;
  bool screenLock = false;
  bool secureInputBlock = false;
  bool secureEventInput = false;
  std::vector<std::string> calls;

  bool systemSleepCaptureBlocked() const override { return systemSleep; }
  bool screenLockCaptureBlocked() const override { return screenLock; }
  bool secureInputCaptureBlocked() const override { return secureInputBlock; }
  bool secureEventInputEnabled() const override { return secureEventInput; }
  void activateSecureInputPrivacyBoundary() override { calls.push_back("activateSecureInput"); }
  void handlePrivacyBoundary(SessionArbiter::PrivacyReason reason) override {
    // The reason is written as its underlying number, so a reason of value 2 gives "boundary 2".
    // Reordering the enumerators changes the lines tests compare against.
    calls.push_back("boundary " + std::to_string(static_cast<int>(reason)));
  }
  void cancelCaptureAndTurnForPrivacyBoundary(const std::string& reason) override {
    calls.push_back("cancelForPrivacy " + reason);
  }
  void rejectPendingManualCaptureForPrivacy(const Uuid&, TurnMode) override { calls.push_back("rejectPending"); }
  void soundRecordingInterruptionAlarm() override { calls.push_back("alarm"); }
  void discardPreviousTurnArtifacts(const std::string& reason, bool resetStatus) override {
    // A discard for "sleep" with a status reset reads "discard sleep reset"; without the reset the
    // line ends after the reason.
    calls.push_back("discard " + reason + (resetStatus ? " reset" : ""));
  }
};

// The microphone as a script. Starts and stops complete at once (posted to `completions`) unless held; the
// capture's owner receipt advances at each start; chunks are delivered through `deliver`.
class ScriptedDictationEngine final : public DictationAudioEngine {
 public:
  // The executor is kept by reference and must outlive the engine.
  explicit ScriptedDictationEngine(Executor& completions) : completions_(completions) {}

  // Holds starts only; stops still complete. A held start has no receipt yet, so until its release
  // the engine reports whatever capture state it had before.
  bool holdStarts = false;
  // Used up by one start that is not held. A held start leaves it in place, because its result is
  // given to `releaseHeldStart` instead.
  std::optional<CaptureStartResult> scriptedStart;  // the next start's result; started when unset
  std::vector<std::function<void(CaptureStartResult)>> heldStarts;
  // The readiness the next stop reports; complete when unset.
  std::optional<CaptureStopReceipt::Readiness> nextStopReadiness;
  // The counters count calls, not outcomes: a held or failing start and a stop with nothing
  // running are counted too.
  int starts = 0;
  int syncStops = 0;
  int asyncStops = 0;
  int preparationCancels = 0;
  bool playback = false;
  // Called when a capture is running and when it stops.
  std::function<void(CaptureGenerationReceipt)> onCaptureStarted;
  // Runs only when a stop really ends a capture, so a second stop in a row does not call it again.
  std::function<void()> onCaptureStopped;

  void startCaptureAsync(std::function<void(CaptureStartResult)> completion) override {
    ++starts;
    if (holdStarts) {
      heldStarts.push_back(std::move(completion));
      return;
    }
    // `completeStart` runs `onCaptureStarted` before it returns, and the reset follows, so a
    // script set from inside that hook is wiped and does not reach the next start.
    completeStart(std::move(completion), scriptedStart.value_or(CaptureStartResult::started()));
    scriptedStart.reset();
  }
  // The receipt is in place before the completion is posted, so chunks delivered in between
  // already carry the new generation. A failed result leaves both the receipt and the generation
  // counter untouched.
  void completeStart(std::function<void(CaptureStartResult)> completion, CaptureStartResult result) {
    if (!result.failure) {
      // The first start gives capture 1, owner 7 and the second capture 2, owner 7. The owner
      // number returns to 7 even after `changeRoute` raised it, so the capture generation is what
      // tells two starts apart.
      receipt_ = CaptureGenerationReceipt{++captureGeneration_, 7};
      if (onCaptureStarted) onCaptureStarted(*receipt_);
    }
    // The result is captured by value and the completion is moved into the task, so neither
    // depends on this call's stack when the executor runs it.
    completions_.post([completion = std::move(completion), result] { completion(result); });
  }
  // Releases the oldest held start first. At least one must be held, since `front` on an empty
  // vector is undefined behaviour.
  void releaseHeldStart(CaptureStartResult result = CaptureStartResult::started()) {
    auto completion = std::move(heldStarts.front());
    // Taken off the list before it completes, so a hook that starts another capture and has it
    // held appends to a list that no longer contains this one.
    heldStarts.erase(heldStarts.begin());
    completeStart(std::move(completion), result);
  }
  CaptureStopReceipt stopCapture() override {
    ++syncStops;
    // The receipt is returned directly and nothing is posted, unlike the asynchronous stop.
    return stopNow();
  }
  // The receipt passed in is ignored: whichever capture is current gets stopped. The stop happens
  // during the call and only its report waits on the executor, so `currentCaptureReceipt` is empty
  // before the completion runs.
  void stopCaptureAsync(std::optional<CaptureGenerationReceipt>,
                        std::function<void(CaptureStopReceipt)> completion) override {
    ++asyncStops;
    auto receipt = stopNow();
    completions_.post([completion = std::move(completion), receipt] { completion(receipt); });
  }
  // Only counts and agrees. Held starts stay in `heldStarts`, so a test can still release one
  // after the cancel and see how a late start is treated.
  bool cancelCapturePreparation() override {
    ++preparationCancels;
    return true;
  }
  // Hands a running capture to a new turn without a stop or start: neither hook runs and no start
  // is counted. From capture 1, owner 7 it moves to capture 2, owner 7. With nothing running it
  // answers empty and does not call the callback.
  std::optional<CaptureGenerationReceipt> adoptCaptureSessionForNewTurn(
      std::function<bool(CaptureGenerationReceipt)> beforeCheckpointFlush) override {
    if (!receipt_) return std::nullopt;
    const CaptureGenerationReceipt previous = *receipt_;
    receipt_ = CaptureGenerationReceipt{++captureGeneration_, previous.ownerGeneration};
    // The new receipt is already current while the callback runs, so audio delivered from inside
    // it belongs to the new capture. An absent callback counts as consent.
    if (beforeCheckpointFlush && !beforeCheckpointFlush(*receipt_)) {
      // A refusal restores the old receipt but not the counter: after a refused move from 1 to 2,
      // the next capture is 3, so a refused number is not used again.
      receipt_ = previous;
      return std::nullopt;
    }
    return receipt_;
  }
  // The input route changed and the same capture goes on under a new owner generation. Answers the previous
  // receipt.
  CaptureGenerationReceipt changeRoute() {
    // Needs a running capture, because the receipt is dereferenced unchecked. Capture 1, owner 7
    // becomes capture 1, owner 8, which lets a test send chunks from both the old and the new
    // owner of one capture.
    const CaptureGenerationReceipt previous = *receipt_;
    receipt_ = CaptureGenerationReceipt{previous.captureGeneration, previous.ownerGeneration + 1};
    return previous;
  }
  std::optional<CaptureGenerationReceipt> currentCaptureReceipt() const override { return receipt_; }
  bool playbackIdle() const override { return !playback; }

  // Describes a chunk of the current capture. With none running, the generations keep the defaults
  // of `CapturedPCMMetadata`, and no timestamps are filled in either way.
  [[nodiscard]] CapturedPCMMetadata metadata() const {
    CapturedPCMMetadata m;
    if (receipt_) {
      m.captureGeneration = receipt_->captureGeneration;
      m.ownerGeneration = receipt_->ownerGeneration;
    }
    return m;
  }

 private:
  // Shared by both stops. It is harmless to the script's bookkeeping to call it with no capture,
  // but it still uses up `nextStopReadiness`.
  CaptureStopReceipt stopNow() {
    CaptureStopReceipt receipt;
    receipt.readiness = nextStopReadiness.value_or(CaptureStopReceipt::Readiness::complete);
    nextStopReadiness.reset();
    // With nothing running, the retired receipt is a value-initialised one rather than the last
    // capture's.
    receipt.retiredCaptureReceipt = receipt_.value_or(CaptureGenerationReceipt{});
    // A constant instead of a clock reading, so tests cannot measure stop time from it.
    receipt.stoppedAndDrainedAtMonotonicNanoseconds = 1;
    // Called before the receipt is cleared, so the hook can still ask for the metadata of the
    // capture that is ending and deliver its last chunk.
    if (receipt_ && onCaptureStopped) onCaptureStopped();
    receipt_.reset();
    return receipt;
  }

  Executor& completions_;
  std::optional<CaptureGenerationReceipt> receipt_;
  // Only ever goes up, through starts and adoptions, so no two captures of one engine share a
  // number.
  std::uint64_t captureGeneration_ = 0;
};

// Speech output that answers from flags and logs what capture asks of it. Suspending does not
// clear `speaking` or `stopPending`; a test changes those itself to play out a slow stop.
class RecordingSpeechOutput final : public DictationSpeechOutput {
 public:
  bool fullySilent = false;
  bool stopFails = false;
  bool speaking = false;
  bool stopPending = false;
  std::vector<std::string> calls;

  void suspendForCapture(std::uint64_t at, std::function<void(std::optional<std::uint64_t>)> completion) override {
    calls.push_back("suspend");
    // The completion runs inside this call, so the caller must cope with being answered before
    // `suspendForCapture` returns. A stop requested at 500 reports 500, and a failed one reports
    // no time at all.
    completion(stopFails ? std::nullopt : std::optional<std::uint64_t>(at));
  }
  void resumeAfterCapture() override { calls.push_back("resume"); }
  // Calls without a body leave no line, so they do not disturb a test that compares the whole
  // list.
  void resumeAgentVoiceMonitor() override {}
  void cancelAgentVoiceCurrent(bool) override {}
  bool hasActiveAnnouncement() const override { return false; }
  bool actualSpeechOutputActive() const override { return speaking; }
  bool physicalStopPending() const override { return stopPending; }
  bool responseModeFullySilent() const override { return fullySilent; }
  void playSystemSound(const std::string& name) override { calls.push_back("sound " + name); }
};

// Notes that prompt work was revoked or memory review reconsidered, in order, but not the
// arguments: a test cannot tell from the list which turn was revoked.
class RecordingReviewSurfaces final : public ReviewSurfaces {
 public:
  std::vector<std::string> calls;
  void revokePendingPromptWork(const std::optional<TurnReference>&, bool, bool) override {
    calls.push_back("revokePrompt");
  }
  void reevaluateMemoryReviewSurfaceAfterInteraction() override { calls.push_back("reevaluate"); }
  // Neither the Memory Card nor a transcript review is shown in these tests.
  void suppressMemoryRecoveryAutoPresentation() override {}
  void cancelActiveMemoryReviewForBoundary() override {}
  void cancelPendingTranscriptReview(bool, const std::string&) override {}
};

class RecordingTextDelivery final : public DictationTextDelivery {
 public:
  std::vector<TextDeliveryGenerationFence> cancelled;
  // The focused text field of the editor; a test clears it for a desktop where none is found.
  std::optional<TargetFingerprint> target = TargetFingerprint{4242, "/usr/bin/editor", "AXTextArea", 7, 0, 0, std::nullopt, std::nullopt, std::nullopt};
  // With `holdTargets`, a gesture's target read answers only when the test hands it over, as a read off the main
  // thread does.
  bool holdTargets = false;
  // Mutable because the port's read is const yet has to store its callback. Whoever answers a held
  // read builds the `GestureTarget` itself; `target` is not consulted for it.
  mutable std::vector<std::function<void(GestureTarget)>> heldTargetReads;
  int activeRevocations = 0;
  void captureGestureTarget(std::function<void(GestureTarget)> done) const override {
    if (holdTargets) {
      heldTargetReads.push_back(std::move(done));
      return;
    }
    // Without a target the read still completes, naming the application but carrying no field, so
    // the caller is not left waiting.
    done(GestureTarget{"Editor", target, std::nullopt});
  }
  void cancelDeliveries(const TextDeliveryGenerationFence& fence) override { cancelled.push_back(fence); }
  void revokeActiveDeliveries() override { ++activeRevocations; }
};

// Hands out copies of two lists the test fills, so changing a list affects later reads only. There
// are no candidates.
class FixedHotwords final : public DictationHotwords {
 public:
  std::vector<std::string> promotedWords;
  std::vector<std::string> sessionWords;
  std::vector<std::string> promoted() const override { return promotedWords; }
  std::vector<std::string> session() const override { return sessionWords; }
  std::vector<std::string> candidates() const override { return {}; }
};

// No voice-agent side: no voice turn, no prompt review, nothing to cancel or read back.
class IdleVoiceTurn final : public VoiceTurnNeighbour {
 public:
  void cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>&) override {}
  bool keepPendingUnifiedVoiceTurnOnResultSlip() override { return false; }
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>&) override {}
  void beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript&) override {}
  // The unified voice turn a test says is pending.
  std::optional<TurnReference> pendingUnified;
  std::optional<TurnReference> pendingUnifiedVoiceTurn() const override { return pendingUnified; }
  bool hasVisiblePromptTurn() const override { return false; }
  void clearVoiceTurnProfileOverride(const TurnReference&) override {}
  void forgetPendingSealedWriteInsertion() override {}
  // Issues a token naming the turn, the permit's epoch and the target's process; none without a target, or
  // while `refusesAuthority` says the fence moved on.
  bool refusesAuthority = false;
  // The permit's epoch is copied without comparing it to any fence, so a stale permit alone still
  // gets a token; set `refusesAuthority` to have one refused. With the default text target, the
  // last field is "4242".
  std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(const TurnReference& turn,
                                                                          const std::optional<TargetFingerprint>& target,
                                                                          PrivacyEffectPermit permit) override {
    if (!target || refusesAuthority) return std::nullopt;
    return VoiceTurnWriteAuthorityToken{turn.idString(), turn.generation, permit.epoch, std::to_string(target->pid)};
  }
  void deactivateHostControlMutationAuthority() override {}
  void cancelHostControlSpeechObservation() override {}
  void revokeResponseProjections() override {}
  void deactivateResponseSpeechPermits() override {}
  void maybeIdleAfterSpeech() override {}
  void readBackLatestDeliveredSpan() override {}
};

// Records expected turns and failure codes even while `active` is false, so a test can also check
// that nothing was reported outside a synthetic run.
class SyntheticQA final : public QACampaignNeighbour {
 public:
  bool active = false;
  std::vector<std::string> expectedTurns;
  bool syntheticQAActive() const override { return active; }
  std::vector<std::string> failures;
  void expectSyntheticTurn(const std::string& turnID) override { expectedTurns.push_back(turnID); }
  void failSyntheticQA(const std::string& code) override { failures.push_back(code); }
};

// The observer's product events dictation records: each event's name, then its gesture when it names one.
class RecordedProductEvents final : public SignedAppObserverV2ProductEventSink {
 public:
  std::vector<std::string> events;
  void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                             std::optional<SignedAppObserverV2SourceClass> /*sourceClass*/,
                                             const SignedAppObserverV2Attributes& attributes,
                                             bool /*permitProcessScenario*/) override {
    // An event with the gesture "hold" is recorded as its name, a space and "hold"; without a
    // gesture the name stands alone, with no trailing space.
    events.push_back(std::string(rawValue(name)) + (attributes.gesture ? " " + *attributes.gesture : ""));
  }
};

// No recovery queue and no long dictation: nothing is held, delivered or scheduled.
class NoRecovery : public DictationRecoveryNeighbour {
 public:
  bool cleanupQuarantined() const override { return false; }
  std::optional<std::string> lastCompleteSegmentText() const override { return std::nullopt; }
  std::optional<std::string> lastDictationSegmentText() const override { return std::nullopt; }
  bool dropStaleDictationSegments() override { return false; }
  void resetForNewDictation() override {}
  void recordDurableFinalCommit(std::uint64_t, VoiceTurnCommitLane) override {}
  void clearForSettledDictationTurn() override {}
  void checkpointDictationSegment() override {}
  bool usable() const override { return false; }
  bool hasSegments() const override { return false; }
  bool continuationArmed() const override { return false; }
  bool finalRequested() const override { return false; }
  bool appendCaptureSalvage(ByteView, const std::string&) override { return false; }
  // Answers a value-initialised placement and keeps no bytes, so audio handed over here is gone.
  FinalTailPlacement appendFinalTail(ByteView, std::uint64_t, VoiceTurnCommitLane) override { return {}; }
  bool earlierSegmentIncomplete(const Uuid&) const override { return false; }
  void claimExternalAttempt(const Uuid&) override {}
  void maybeDeliverDurableDictationAssembly() override {}
  void scheduleDictationRecoveryRetry() override {}
  void noteStreamConnected() override {}
  std::optional<std::string> contextTailBefore(const Uuid&) const override { return std::nullopt; }
  void deliverDictation(const TurnFinalResult&, const std::optional<TurnReference>&) override {}
  void failDictationTurnAfterFallback(const TurnReference&, const std::string&) override {}
};

// No recovery queue; each commit of a dictation capture is reported with its lane.
class CommitRecordingRecovery final : public NoRecovery {
 public:
  explicit CommitRecordingRecovery(std::function<void(VoiceTurnCommitLane)> onCommit) : onCommit_(std::move(onCommit)) {}
  // The callback is called unchecked, so it must not be empty: an empty `std::function` throws.
  // The numeric argument is dropped.
  void recordDurableFinalCommit(std::uint64_t, VoiceTurnCommitLane lane) override { onCommit_(lane); }

 private:
  std::function<void(VoiceTurnCommitLane)> onCommit_;
};

// Long-dictation durability as a script: by default no recovery queue. The calls that reach it, one line each:
// "deliver <final text>[ uploaded-for <turn>][ after-fallback]", "fail <turn> <detail>", "salvage <bytes>",
// "tail <bytes>", "claim", "retry", "assembly", "checkpoint".
class ScriptedRecovery final : public NoRecovery {
 public:
  // Set once the controller exists: whose pending dictation the lines describe.
  const DictationController* controller = nullptr;
  // Each flag feeds one query and limits nothing else: calls are still recorded with `queueUsable`
  // false, so a line in `calls` does not show that the queue was usable.
  bool queueUsable = false;
  bool segments = false;
  bool continuation = false;
  bool finalWasRequested = false;
  // True by default, the opposite of the base class, so salvage is refused only when a test asks
  // for that.
  bool salvageKept = true;
  // Not cleared when used: each later tail reports the same id until the test changes it.
  std::optional<Uuid> nextTail;
  bool tailInMemory = false;
  bool earlierIncomplete = false;
  std::optional<std::string> segmentContext;
  std::vector<std::string> calls;
  // Counted apart from `calls`, so a reconnect does not shift the lines a test compares.
  int streamConnections = 0;

  bool usable() const override { return queueUsable; }
  bool hasSegments() const override { return segments; }
  bool continuationArmed() const override { return continuation; }
  bool finalRequested() const override { return finalWasRequested; }
  bool appendCaptureSalvage(ByteView pcm16, const std::string&) override {
    calls.push_back("salvage " + std::to_string(pcm16.size()));
    return salvageKept;
  }
  FinalTailPlacement appendFinalTail(ByteView pcm16, std::uint64_t, VoiceTurnCommitLane) override {
    calls.push_back("tail " + std::to_string(pcm16.size()));
    return {.queued = nextTail, .inMemory = tailInMemory};
  }
  bool earlierSegmentIncomplete(const Uuid&) const override { return earlierIncomplete; }
  void claimExternalAttempt(const Uuid&) override { calls.push_back("claim"); }
  void maybeDeliverDurableDictationAssembly() override { calls.push_back("assembly"); }
  void scheduleDictationRecoveryRetry() override { calls.push_back("retry"); }
  void checkpointDictationSegment() override { calls.push_back("checkpoint"); }
  void noteStreamConnected() override { ++streamConnections; }
  std::optional<std::string> contextTailBefore(const Uuid&) const override { return segmentContext; }
  void deliverDictation(const TurnFinalResult& result, const std::optional<TurnReference>& uploadedFor) override {
    // Read at the moment of delivery, so the suffix appears only if the controller still holds its
    // pending dictation then. With `controller` unset the check stops at null and the suffix is
    // left out.
    const bool afterFallback =
        controller != nullptr && controller->pendingDictation && controller->pendingDictation->fallbackStarted;
    // A result "ok" uploaded for turn t1 after the fallback began reads "deliver ok uploaded-for
    // t1 after-fallback".
    calls.push_back("deliver " + result.finalText + (uploadedFor ? " uploaded-for " + uploadedFor->idString() : "") +
                    (afterFallback ? " after-fallback" : ""));
  }
  void failDictationTurnAfterFallback(const TurnReference& expected, const std::string& detail) override {
    calls.push_back("fail " + expected.idString() + " " + detail);
  }
};

class RecordingStatusDisplay final : public StatusActivityDisplay {
 public:
  std::vector<std::string> titles;
  void updateActivity(const std::string& title, bool isError) override {
    // An error titled "Offline" is kept as "! Offline", which separates it from a plain status of
    // the same text.
    titles.push_back((isError ? "! " : "") + title);
  }
};

// By default the gateway is on the local machine; a test with its own server passes that server's
// URL.
inline AppConfig testConfig(std::string url = "http://127.0.0.1:9") {
  AppConfig config;
  config.gatewayURL = std::move(url);
  // The same token text that `makeLiveGatewayStream` uses, so requests made from this config and
  // the live stream present one identity. Change both together.
  config.token = SecretString("live-token");
  config.language = "zh";
  config.dictionary = std::vector<std::string>{"Roridud"};
  return config;
}

// Neighbours a test puts in place of a world's own doubles; none given: the doubles.
struct DictationWorldOverrides {
  // The three raw pointers are borrowed and must outlive the world.
  DictationAudioEngine* engine = nullptr;
  DictationRecoveryNeighbour* recovery = nullptr;
  BoundedSessionNeighbour* bounded = nullptr;
  // Has no double behind it: left null, the controller is given null.
  std::shared_ptr<HttpClient> http = nullptr;
};

// Everything a dictation controller is given, with the doubles above and the default neighbours. The stream is
// whatever `stream` points at (null: none).
struct DictationWorld {
  // Both references come first because the initialisers of later members, such as `interfaceState`
  // and `engine`, use them, and members are initialised in declaration order.
  Executor& main;
  Clock& clock;
  InterfaceState interfaceState{main, clock};
  RecordingStatusDisplay display;
  PrivacyEffectFence fence;
  RecordingPrivacyBoundary privacy;
  ScriptedDictationEngine engine{main};
  CaptureAudioBuffer buffer;
  CapturePCMIngressQueue ingress{96, 48'000};
  TurnLedger ledger{std::nullopt};
  // Borrowed and looked up on each request, so a test may set or clear it after construction.
  GatewayStream* stream = nullptr;
  // Also looked up on each request. Resetting it makes the controller see no config, and the
  // pointer given out earlier is then no longer valid.
  std::optional<AppConfig> config = testConfig();
  RecordingSpeechOutput speech;
  IdleVoiceTurn voiceTurn;
  RecordingReviewSurfaces reviews;
  // Only stored here, while `controller` is still null; it may run only once the controller
  // exists. With no active turn the line begins "none#". When a test overrides the recovery, this
  // does not run and `finalWaits` stays empty.
  CommitRecordingRecovery recovery{[this](VoiceTurnCommitLane lane) {
    const auto& turn = controller->activeSessionTurn();
    finalWaits.push_back((turn ? turn->idString() : std::string("none")) + "#" + std::string(rawValue(lane)));
  }};
  NoBoundedSessions bounded;
  SyntheticQA qa;
  RecordedProductEvents productEvents;
  RecordingTextDelivery textDelivery;
  FixedHotwords hotwords;
  std::vector<std::string> logs;
  std::vector<std::string> finalWaits;  // "<turn>#<lane>" of each commit handed to the final wait
  std::vector<std::string> timings;     // "<turn> <mode> <seconds>" of each turn the final wait timed
  // Declared after everything it is given, so it is destroyed first and its neighbours are still
  // alive while it shuts down. The callbacks capture `this`, so the world must not be moved.
  std::unique_ptr<DictationController> controller;

  using Overrides = DictationWorldOverrides;

  DictationWorld(Executor& mainExecutor, Clock& clockSource, Overrides overrides = DictationWorldOverrides{})
      : main(mainExecutor), clock(clockSource) {
    // Attached before the controller is built, so a status set during its construction is recorded
    // too.
    interfaceState.setStatusActivityDisplay(&display);
    // The dependencies are matched by position, so a new one must be inserted at the same place
    // here as in the struct.
    controller = std::make_unique<DictationController>(
        DictationController::Dependencies{main,
                                          clock,
                                          interfaceState,
                                          fence,
                                          privacy,
                                          overrides.engine != nullptr ? *overrides.engine : engine,
                                          buffer,
                                          ingress,
                                          ledger,
                                          [this] { return stream; },
                                          [this] { return config ? &*config : nullptr; },
                                          {},
                                          speech,
                                          voiceTurn,
                                          reviews,
                                          overrides.recovery != nullptr ? *overrides.recovery : recovery,
                                          overrides.bounded != nullptr ? *overrides.bounded : bounded,
                                          &qa,
                                          textDelivery,
                                          hotwords,
                                          [this](std::string_view line) { logs.emplace_back(line); },
                                          true,
                                          overrides.http,
                                          [this](const TurnReference& turn, std::string mode, double seconds,
                                                 std::uint64_t) {
                                            // `std::to_string` prints six decimals: 1.5 seconds
                                            // ends the line as "1.500000".
                                            timings.push_back(turn.idString() + " " + mode + " " +
                                                              std::to_string(seconds));
                                          },
                                          nullptr,
                                          SignedAppObserverV2ProductEvents(&productEvents)});
  }

  // Requires the fence to have a current permit, since the result is dereferenced unchecked.
  [[nodiscard]] PrivacyEffectPermit permit() const { return *fence.currentPermit(); }
  // One chunk from the capture's current owner, as the audio thread hands it over.
  void capture(const Bytes& pcm) { controller->onCapturedChunk(pcm, engine.metadata()); }
  // Matches a whole line exactly; part of a line is not enough.
  [[nodiscard]] bool logged(const std::string& line) const {
    for (const auto& l : logs) {
      if (l == line) return true;
    }
    return false;
  }
};

}  // namespace roridud::fixtures
