/*
 * Plays scripted voice journeys through the application's own dictation key path. A drive call
 * checks its gates, builds a probe whose callbacks point back into this object, and sets a
 * one-shot expiry timer. The probe's callbacks arm, commit, close or abandon a capture, while
 * application events and capture completions are passed on to the probe. Arming puts synthetic
 * audio in place before the press, and abandoning lets go of what is left. At most one probe of
 * each kind is held at a time, and retiring expires it before dropping it.
 */
#include "app/AppObserverSpokenJourneys.hpp"

#include <exception>
#include <utility>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "qa/SignedAppObserverV2DriverFixture.hpp"

namespace roridud {

using Contract = SignedAppObserverV2DriverTerminalContract;
using Journey = SignedAppObserverV2Journey;

AppObserverSpokenJourneys::AppObserverSpokenJourneys(AppProcessMode mode, Run run, Ports ports, Clock& clock,
                                                     Executor& main)
    : mode_(mode),
      run_(std::move(run)),
      ports_(std::move(ports)),
      clock_(clock),
      main_(main),
      driverProbeTimer_(clock, main),
      bargeProbeTimer_(clock, main) {}

// Members are destroyed in reverse order, so `alive_`, declared last, goes first: the weak guards
// have expired before the timers and probes are torn down.
AppObserverSpokenJourneys::~AppObserverSpokenJourneys() = default;

// An empty answer also decides eligibility: `driveTranscriptJourney` returns without making a
// probe when its journey has no lane here.
std::optional<VoiceTurnCommitLane> AppObserverSpokenJourneys::commitLane(Journey journey) {
  switch (journey) {
    case Journey::writeTypedText:
    case Journey::writeResultSlip:
      return VoiceTurnCommitLane::dictation;
    case Journey::answerRender:
    case Journey::actReviewNoSend:
    case Journey::boundedConversation:
    case Journey::boundedRecording:
    case Journey::voiceQueryEffective:
    case Journey::voiceSessionOverride:
      return VoiceTurnCommitLane::intent;
    default:
      return std::nullopt;
  }
}

std::uint64_t AppObserverSpokenJourneys::nowNanoseconds() const {
  return static_cast<std::uint64_t>(clock_.uptime().count());
}

// Asked before each synthetic press, whereas `spokenJourneyMayStart` is asked once before a probe
// is made. This one adds the blocked and secure-input checks and leaves out the bounded
// conversation and recording phases.
bool AppObserverSpokenJourneys::captureStartGateHolds() const {
  return ports_.captureModeIsNone() && !ports_.activeSessionTurn() && !ports_.engineCapturing() &&
         !ports_.captureBlocked() && !ports_.secureEventInput();
}

bool AppObserverSpokenJourneys::spokenJourneyMayStart() const {
  return ports_.captureModeIsNone() && !ports_.activeSessionTurn() && !ports_.engineCapturing() &&
         ports_.boundedConversationIdle() && ports_.boundedRecordingIdle();
}

std::optional<PrivacyEffectPermit> AppObserverSpokenJourneys::pressPermit() const {
  const auto permit = ports_.fencePermit();
  if (!permit || !ports_.acceptsFnPrivacyPermit(*permit)) return std::nullopt;
  return permit;
}

// ---- The transcript journey and its capture probe ----

void AppObserverSpokenJourneys::driveTranscriptJourney(const SignedAppObserverV2DriverScheduleEntry& entry) {
  if (mode_ != AppProcessMode::signedObserverDriver) return;
  if (driverProbe_ || bargeProbe_) return;
  if (run_.fixture == nullptr || !run_.budget) return;
  const auto lane = commitLane(entry.journey);
  if (!lane) return;
  const SignedAppObserverV2DriverJourneyPlan* plan = run_.fixture->plan(entry.journey);
  if (plan == nullptr || !spokenJourneyMayStart()) return;

  // The callbacks hold a raw `this`, so each tests this guard before touching a member; those that
  // return a value answer false once it has expired.
  const std::weak_ptr<char> alive = alive_;
  const Contract contract = plan->contract;
  SignedAppObserverV2DriverProbe::Callbacks callbacks{
      [this, alive](const SignedAppObserverV2DriverCaptureFixture& capture, int /*turn*/) {
        return !alive.expired() && armDriverCapture(capture);
      },
      [this, alive](const std::vector<SignedAppObserverV2DriverCaptureFixture>& captures) {
        return !alive.expired() && stageDriverFollowUps(captures);
      },
      [this, alive, lane = *lane] { return !alive.expired() && commitDriverCapture(lane); },
      [this, alive, contract] { return !alive.expired() && closeDriverJourney(contract); },
      [this, alive, contract] {
        if (!alive.expired()) abandonDriverJourney(contract);
      },
  };
  // A probe left in the field retired: it goes now, and the new one takes its place.
  driverProbe_ = std::make_shared<SignedAppObserverV2DriverProbe>(*plan, run_.budget, std::move(callbacks));
  // Set before `start()`, so the journey already has its deadline if the probe's first step arms a
  // capture straight away.
  driverProbeTimer_.start(expiryDelay(entry.endOffsetMilliseconds, kDriverProbeMarginNanoseconds),
                          [this] { retireDriverProbe(); });
  // A local owner keeps the probe alive through `start()` should a callback lead to the field
  // being reset.
  const auto probe = driverProbe_;
  probe->start();
}

std::function<void(SyntheticCaptureReceipt)> AppObserverSpokenJourneys::driverCaptureCompletion() {
  // Holds `main` by its own reference, so posting reads no member; `this` is used only in the
  // posted task, after the guard. The probe is looked up when that task runs, so the current one
  // is told, which need not be the one that armed the capture.
  return [this, alive = std::weak_ptr<char>(alive_), &main = main_](SyntheticCaptureReceipt) {
    main.post([this, alive] {
      if (alive.expired()) return;
      if (const auto probe = driverProbe_) probe->noteCaptureAudioComplete();
    });
  };
}

bool AppObserverSpokenJourneys::armDriverCapture(const SignedAppObserverV2DriverCaptureFixture& capture) {
  if (mode_ != AppProcessMode::signedObserverDriver || run_.fixture == nullptr || !captureStartGateHolds()) {
    return false;
  }
  Bytes audio;
  try {
    audio = run_.fixture->audio(capture);
  } catch (const std::exception&) {
    return false;
  }
  const auto permit = pressPermit();
  if (!permit) return false;
  try {
    // Armed before the press, because `fnDown` is what starts the capture and the synthetic audio
    // must already be waiting then.
    ports_.armSyntheticCapture(std::move(audio), static_cast<int>(capture.chunkMilliseconds), 1.0,
                               driverCaptureCompletion());
  } catch (const std::exception&) {
    return false;
  }
  ports_.fnDown(permit);
  if (ports_.captureModeIsDictation()) return true;
  // The press started nothing: a later capture must not take the fixture.
  if (!ports_.engineCapturing()) ports_.disarmSyntheticCapture();
  return false;
}

bool AppObserverSpokenJourneys::stageDriverFollowUps(
    const std::vector<SignedAppObserverV2DriverCaptureFixture>& captures) {
  if (mode_ != AppProcessMode::signedObserverDriver || !ports_.physicalCaptureDisabled() ||
      run_.fixture == nullptr || captures.empty()) {
    return false;
  }
  // All audio is read before anything is staged: if the third of three captures cannot be read,
  // the first two have not been handed over either.
  std::vector<StagedSyntheticCapturePlan> plans;
  plans.reserve(captures.size());
  for (const auto& capture : captures) {
    try {
      // The fixture's own read: a leaf name in the owner-only directory, the size bound, the length and digest.
      Bytes audio = run_.fixture->audio(capture);
      plans.push_back(StagedSyntheticCapturePlan{std::move(audio), capture.sha256,
                                                 static_cast<int>(capture.chunkMilliseconds), 1.0,
                                                 driverCaptureCompletion()});
    } catch (const std::exception&) {
      ports_.clearStagedSyntheticCaptures();
      return false;
    }
  }
  try {
    (void)ports_.stageSyntheticCaptures(std::move(plans));
  } catch (const std::exception&) {
    ports_.clearStagedSyntheticCaptures();
    return false;
  }
  return true;
}

bool AppObserverSpokenJourneys::commitDriverCapture(VoiceTurnCommitLane lane) {
  if (mode_ != AppProcessMode::signedObserverDriver) return false;
  if (!ports_.captureModeIsDictation() && !ports_.boundedConversationCapturingTurn()) return false;
  ports_.fnUp(ports_.fencePermit(), nowNanoseconds(), lane);
  return true;
}

bool AppObserverSpokenJourneys::closeDriverJourney(Contract contract) {
  if (mode_ != AppProcessMode::signedObserverDriver) return false;
  switch (contract) {
    case Contract::writeProjection:
    case Contract::resultSlipProjection:
    case Contract::answerRender:
    case Contract::hostControlVoiceQuery:
      return true;
    case Contract::agentIslandReviewCancelled:
      // The short circuit keeps Cancel from being clicked on a review without an editable draft;
      // the journey then counts as not closed.
      return ports_.promptReviewHasEditableDraft() && ports_.clickPromptReviewCancel();
    case Contract::boundedConversationTurns:
    case Contract::hostControlSessionOverride:
      return ports_.stopBoundedConversation();
    case Contract::boundedRecordingDurable:
      return ports_.stopBoundedRecording();
  }
  return false;
}

// Cleans up in order: waiting audio goes first so that no later capture can take it, then the
// bounded session or the review is ended, and only then is a remaining turn or capture dealt with.
void AppObserverSpokenJourneys::abandonDriverJourney(Contract contract) {
  if (!ports_.engineCapturing()) ports_.disarmSyntheticCapture();
  ports_.clearStagedSyntheticCaptures();
  switch (contract) {
    case Contract::boundedConversationTurns:
    case Contract::boundedRecordingDurable:
    case Contract::hostControlSessionOverride:
      (void)closeDriverJourney(contract);
      break;
    case Contract::agentIslandReviewCancelled:
      if (ports_.promptReviewHasEditableDraft()) (void)ports_.clickPromptReviewCancel();
      break;
    default:
      break;
  }
  // Read after the stops above, which may have changed it. With an active turn, settling takes the
  // place of `stopCapture`; the two are never both called here.
  if (const auto turn = ports_.activeSessionTurn()) {
    ports_.settleTurnAborted(*turn);
  } else if (!ports_.captureModeIsNone() || ports_.engineCapturing()) {
    ports_.stopCapture();
  }
}

// ---- Barge render and mute ----

void AppObserverSpokenJourneys::driveBargeRenderMute(const SignedAppObserverV2DriverScheduleEntry& entry) {
  if (!isObserverMode(mode_) || bargeProbe_ || !spokenJourneyMayStart()) return;
  const std::weak_ptr<char> alive = alive_;
  // The probe must be in place before the preview starts, as `noteRenderFirstSample` does nothing
  // while the field is empty. No `start()` is called here, unlike for the driver probe.
  bargeProbe_ = std::make_shared<SignedAppObserverV2BargeProbe>(SignedAppObserverV2BargeProbe::Callbacks{
      [this, alive] { return !alive.expired() && armBargeCapture(); },
      [this, alive] { return !alive.expired() && commitBargeCapture(); },
      [this, alive] {
        if (!alive.expired()) abandonBargeCapture();
      },
  });
  ports_.previewSelectedVoice();
  bargeProbeTimer_.start(expiryDelay(entry.endOffsetMilliseconds, kBargeProbeMarginNanoseconds),
                         [this] { retireBargeProbe(); });
}

bool AppObserverSpokenJourneys::armBargeCapture() {
  if (!isObserverMode(mode_) || !captureStartGateHolds()) return false;
  const auto permit = pressPermit();
  if (!permit) return false;
  try {
    // The 9,600 zero bytes stand for 200 ms, so a 20 ms chunk carries 960 bytes and the whole
    // capture makes ten chunks.
    ports_.armSyntheticCapture(Bytes(kBargeCaptureBytes, 0), kBargeChunkMilliseconds, 1.0,
                               [this, alive = std::weak_ptr<char>(alive_), &main = main_](SyntheticCaptureReceipt) {
                                 main.post([this, alive] {
                                   if (alive.expired()) return;
                                   if (const auto probe = bargeProbe_) probe->noteCaptureAudioComplete();
                                 });
                               });
  } catch (const std::exception&) {
    return false;
  }
  // The press lands while the preview plays: what becomes of the speech is the fn path's own doing.
  ports_.fnDown(permit);
  if (ports_.captureModeIsDictation()) return true;
  if (!ports_.engineCapturing()) ports_.disarmSyntheticCapture();
  return false;
}

bool AppObserverSpokenJourneys::commitBargeCapture() {
  if (!isObserverMode(mode_) || !ports_.captureModeIsDictation()) return false;
  ports_.fnUp(ports_.fencePermit(), nowNanoseconds(), VoiceTurnCommitLane::dictation);
  return true;
}

// Unlike `abandonDriverJourney`, this touches no staged captures, bounded sessions or turns, since
// the barge callbacks only arm, press and release a single capture.
void AppObserverSpokenJourneys::abandonBargeCapture() {
  if (!ports_.engineCapturing()) ports_.disarmSyntheticCapture();
  if (!ports_.captureModeIsNone() || ports_.engineCapturing()) ports_.stopCapture();
}

// ---- Events ----

void AppObserverSpokenJourneys::noteTurnCompleted() {
  if (mode_ != AppProcessMode::signedObserverDriver) return;
  if (const auto probe = driverProbe_) probe->noteTurnCompleted();
}

void AppObserverSpokenJourneys::notePromptReviewVisible() {
  if (mode_ != AppProcessMode::signedObserverDriver) return;
  const auto probe = driverProbe_;
  // A review shown during a journey with another contract must not count as that journey's
  // terminal surface.
  if (!probe || probe->plan().contract != Contract::agentIslandReviewCancelled) return;
  if (ports_.promptReviewHasEditableDraft()) probe->noteTerminalSurfaceReady();
}

void AppObserverSpokenJourneys::noteRenderFirstSample() {
  // No mode check is needed, since `bargeProbe_` is set only after one.
  if (const auto probe = bargeProbe_) probe->noteRenderFirstSample();
}

// ---- Expiry ----

std::chrono::nanoseconds AppObserverSpokenJourneys::expiryDelay(std::int64_t endOffsetMilliseconds,
                                                                std::uint64_t marginNanoseconds) const {
  const std::uint64_t offset = endOffsetMilliseconds < 0 ? 0 : static_cast<std::uint64_t>(endOffsetMilliseconds);
  const std::uint64_t windowEnd = run_.scheduleStartedMonotonicNanoseconds + offset * 1'000'000ULL;
  const std::uint64_t now = nowNanoseconds();
  // The first test protects the unsigned subtraction, which would wrap once the window has ended.
  // With a start at 1 s, an offset of 20,000 ms and a 6 s margin the window ends at 21 s: at 3 s
  // the delay is 12 s, and from 15 s on it is zero.
  if (windowEnd <= now || windowEnd - now <= marginNanoseconds) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(windowEnd - now - marginNanoseconds));
}

void AppObserverSpokenJourneys::retireDriverProbe() {
  driverProbeTimer_.stop();
  // The local copy keeps the probe alive during `expire()`, and the field is cleared only
  // afterwards, so a callback run meanwhile still finds it. A second call finds the field empty
  // and only stops the timer again.
  if (const auto probe = driverProbe_) {
    probe->expire();
    driverProbe_.reset();
  }
}

void AppObserverSpokenJourneys::retireBargeProbe() {
  bargeProbeTimer_.stop();
  if (const auto probe = bargeProbe_) {
    probe->expire();
    bargeProbe_.reset();
  }
}

void AppObserverSpokenJourneys::retireProbes() {
  retireDriverProbe();
  retireBargeProbe();
}

}  // namespace roridud
