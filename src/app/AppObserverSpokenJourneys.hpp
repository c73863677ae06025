#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/SyntheticCapture.hpp"
#include "base/Bytes.hpp"
#include "base/async/Timer.hpp"
#include "foundation/AppProcessMode.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"
#include "qa/SignedAppObserverV2BargeProbe.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "qa/SignedAppObserverV2DriverFixture.hpp"
#include "qa/SignedAppObserverV2DriverProbe.hpp"

namespace roridud {

class Clock;
class Executor;

// The observer driver's spoken journeys in the application: a journey feeds its fixture's captures through the
// production fn-key path (a synthetic press, the voice engine's synthetic capture in place of the microphone, a
// release on the journey's commit lane once the audio was fed) under a capture probe that claims its turns,
// follows each turn's result and closes the journey's terminal surface; the barge-in journey renders a spoken
// preview and barges into it under a barge probe. Each probe has an expiry timer ahead of its journey's window
// end, and the run's hard deadline retires both before the process ends. The probes only count and decide; every
// effect is one of the `Ports`, the application's own production operations.
// Every step refuses silently: a failed gate or a refused operation answers false or does nothing, and the probe
// keeps the refusal as its retirement.
// Threading: main executor only; the synthetic capture's completions come back through `main`. Every callback a
// probe or timer holds reaches this object only while it still exists.
class AppObserverSpokenJourneys {
 public:
  static constexpr std::uint64_t kDriverProbeMarginNanoseconds = 6'000'000'000ULL;
  static constexpr std::uint64_t kBargeProbeMarginNanoseconds = 750'000'000ULL;
  static constexpr std::size_t kBargeCaptureBytes = 9'600;  // 200 ms of silence
  static constexpr int kBargeChunkMilliseconds = 20;

  // The application's production paths and the state their gates read. Every member must be set.
  struct Ports {
    // Dictation's capture mode is `none`, or `dictation`.
    std::function<bool()> captureModeIsNone;
    std::function<bool()> captureModeIsDictation;
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    std::function<bool()> engineCapturing;
    // The bounded conversation's and recording's phases are idle; the conversation captures a current turn.
    std::function<bool()> boundedConversationIdle;
    std::function<bool()> boundedRecordingIdle;
    std::function<bool()> boundedConversationCapturingTurn;
    // Sleep, the screen lock or secure input blocks capture; the system reports secure keyboard input now.
    std::function<bool()> captureBlocked;
    std::function<bool()> secureEventInput;
    // The privacy fence's epoch as a permit, none while it is blocked; whether the fn entry takes a permit.
    std::function<std::optional<PrivacyEffectPermit>()> fencePermit;
    std::function<bool(PrivacyEffectPermit)> acceptsFnPrivacyPermit;
    // The voice engine's synthetic capture; arming and staging throw when the engine refuses.
    std::function<void(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                       std::function<void(SyntheticCaptureReceipt)> completion)>
        armSyntheticCapture;
    std::function<std::size_t(std::vector<StagedSyntheticCapturePlan>)> stageSyntheticCaptures;
    std::function<void()> disarmSyntheticCapture;
    std::function<void()> clearStagedSyntheticCaptures;
    std::function<bool()> physicalCaptureDisabled;
    // The dictation key's own entries.
    std::function<void(std::optional<PrivacyEffectPermit>)> fnDown;
    std::function<void(std::optional<PrivacyEffectPermit>, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane)>
        fnUp;
    // The prompt review holds an editable draft; its Cancel clicked as the user would (true once clicked).
    std::function<bool()> promptReviewHasEditableDraft;
    std::function<bool()> clickPromptReviewCancel;
    // The explicit stops of a running bounded conversation and recording, their results consumed as the
    // application's own; true when the stop was started.
    std::function<bool()> stopBoundedConversation;
    std::function<bool()> stopBoundedRecording;
    // Letting go of what a journey started: the capture permit cleared, the ingress revoked and the capture
    // stopped; the active turn settled aborted with the session arbiter told.
    std::function<void()> stopCapture;
    std::function<void(const TurnReference&)> settleTurnAborted;
    // A preview of the currently selected voice.
    std::function<void()> previewSelectedVoice;
  };

  // What the driver run holds: the fixture (null without one), the shared turn budget (null without a fixture)
  // and the schedule start on the monotonic clock. `fixture` must outlive this object.
  struct Run {
    const SignedAppObserverV2DriverFixture* fixture = nullptr;
    std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget;
    std::uint64_t scheduleStartedMonotonicNanoseconds = 0;
  };

  AppObserverSpokenJourneys(AppProcessMode mode, Run run, Ports ports, Clock& clock, Executor& main);
  ~AppObserverSpokenJourneys();
  AppObserverSpokenJourneys(const AppObserverSpokenJourneys&) = delete;
  AppObserverSpokenJourneys& operator=(const AppObserverSpokenJourneys&) = delete;

  // The commit lane of a spoken journey's turns; none for a journey that commits no captured turn.
  [[nodiscard]] static std::optional<VoiceTurnCommitLane> commitLane(SignedAppObserverV2Journey journey);

  // The steps the driver's journey action runs.
  void driveTranscriptJourney(const SignedAppObserverV2DriverScheduleEntry& entry);
  void driveBargeRenderMute(const SignedAppObserverV2DriverScheduleEntry& entry);

  // What the application's features report.
  // A response projection was recorded, or a bounded session's result was consumed: a turn completed.
  void noteTurnCompleted();
  // The prompt review became visible holding an editable draft.
  void notePromptReviewVisible();
  // The first sample of speech was played.
  void noteRenderFirstSample();

  // Both probes retired through their expiry, in this order, and their timers stopped: the hard deadline's and
  // the termination's step before the process ends.
  void retireProbes();

  // State, for tests.
  [[nodiscard]] const SignedAppObserverV2DriverProbe* driverProbe() const { return driverProbe_.get(); }
  [[nodiscard]] const SignedAppObserverV2BargeProbe* bargeProbe() const { return bargeProbe_.get(); }
  [[nodiscard]] bool driverProbeTimerRunning() const { return driverProbeTimer_.isRunning(); }
  [[nodiscard]] bool bargeProbeTimerRunning() const { return bargeProbeTimer_.isRunning(); }

 private:
  // The capture probe's callbacks.
  bool armDriverCapture(const SignedAppObserverV2DriverCaptureFixture& capture);
  bool stageDriverFollowUps(const std::vector<SignedAppObserverV2DriverCaptureFixture>& captures);
  bool commitDriverCapture(VoiceTurnCommitLane lane);
  bool closeDriverJourney(SignedAppObserverV2DriverTerminalContract contract);
  void abandonDriverJourney(SignedAppObserverV2DriverTerminalContract contract);
  // The barge probe's callbacks.
  bool armBargeCapture();
  bool commitBargeCapture();
  void abandonBargeCapture();

  [[nodiscard]] bool captureStartGateHolds() const;
  [[nodiscard]] bool spokenJourneyMayStart() const;
  // The permit of a synthetic press: the fence's epoch when it is not blocked and the fn entry takes it.
  [[nodiscard]] std::optional<PrivacyEffectPermit> pressPermit() const;
  // The completion of a driver capture: back on main, the current capture probe is told its audio was fed.
  [[nodiscard]] std::function<void(SyntheticCaptureReceipt)> driverCaptureCompletion();
  // A one-shot timer `margin` ahead of the window end (at once when no more than that remains).
  [[nodiscard]] std::chrono::nanoseconds expiryDelay(std::int64_t endOffsetMilliseconds,
                                                     std::uint64_t marginNanoseconds) const;
  void retireDriverProbe();
  void retireBargeProbe();
  [[nodiscard]] std::uint64_t nowNanoseconds() const;

  const AppProcessMode mode_;
  const Run run_;
  const Ports ports_;
  Clock& clock_;
  Executor& main_;
  std::shared_ptr<SignedAppObserverV2DriverProbe> driverProbe_;
  std::shared_ptr<SignedAppObserverV2BargeProbe> bargeProbe_;
  Timer driverProbeTimer_;
  Timer bargeProbeTimer_;
  // Held weakly by every callback and posted completion: none reaches a destroyed object.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace roridud
