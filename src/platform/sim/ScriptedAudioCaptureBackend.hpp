#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioCaptureBackend.hpp"
#include "base/async/TimerHandle.hpp"
#include "platform/AudioCaptureStartupGate.hpp"

namespace roridud {

class Clock;

// A capture backend for tests and the QA modes. Each start attempt follows a script (the device's format, a graph
// that fails to start, an adapter that throws, a start held back like a stalled device, a retirement that cannot
// be proven) and builds a real startup gate, so the lane meets the same stability, commit, flush and
// configuration-change rules as with a device. The test plays the device: it delivers callbacks through the tap,
// raises configuration changes and stops the graph at the virtual times it chooses.
//
// Threading: `mutex_` guards the script queue, the candidate lists, the timers and the counters; it is held only for short
// reads and writes, never while a gate, a completion or a handler runs. Lane operations run on the lane's queue;
// `deliverCallback` is the tap and may run on any thread (it takes `mutex_` only to find the current candidate);
// the other test controls may run on any thread.
class ScriptedAudioCaptureBackend final : public AudioCaptureBackend {
 public:
  static constexpr std::chrono::milliseconds kStabilityQuietPeriod{120};
  static constexpr std::chrono::milliseconds kStabilityTimeout{900};
  static constexpr std::chrono::seconds kRetiredGrace{5};

  struct AttemptScript {
    AudioStreamFormat format{48'000, 2, AudioSampleFormat::float32, false};
    // The graph refuses to start with this error text.
    std::optional<std::string> startFailureText;
    // A step of the start fails for a passing reason (a server that answers too late) with this code.
    std::optional<std::string> transientFailureCode;
    // The adapter breaks its contract and throws from the start.
    bool throwsOnStart = false;
    // The start waits (a device that takes long to open) until `releaseHeldStart`.
    bool holdStart = false;
    // The device opens only this much virtual time after the attempt began.
    std::chrono::nanoseconds openDelay{0};
    // The graph stops by itself this much virtual time after it opened.
    std::optional<std::chrono::nanoseconds> graphStopsAfter;
    // Retiring this attempt's candidate proves the stop.
    bool retireProven = true;
  };

  explicit ScriptedAudioCaptureBackend(Clock& clock);
  ~ScriptedAudioCaptureBackend() override;

  // Attempts take the queued scripts in order, then the default script.
  void scriptAttempt(AttemptScript script);
  void setDefaultScript(AttemptScript script);

  // The tap of the newest running candidate: true when the callback reached its gate. Never blocks.
  bool deliverCallback(const TimedAudioCaptureBuffer& buffer);
  // A buffer in the current attempt's format (the default script's before any attempt): `frames` frames whose
  // samples all hold `sample` (0 for a silent microphone).
  [[nodiscard]] TimedAudioCaptureBuffer makeCallback(std::uint32_t frames, float sample,
                                                     std::optional<MonotonicPCMSampleInterval> interval = {}) const;
  // The graph of the newest running candidate reports a configuration change.
  void raiseConfigurationChange();
  // The graph of the newest running candidate stops by itself.
  void stopRunningGraph();
  // Lets a held start go on (on the lane's queue).
  void releaseHeldStart();
  // The quarantined candidates' end is proven from now on (their server answered after all).
  void proveQuarantinedEnded();

  [[nodiscard]] int attemptCount() const;
  [[nodiscard]] bool hasHeldStart() const;
  [[nodiscard]] std::size_t quarantinedCount() const;
  [[nodiscard]] std::size_t cleanRetiredCount() const;
  [[nodiscard]] int retirementCount() const;
  // The gate of the newest candidate, for tests that look inside.
  [[nodiscard]] std::shared_ptr<AudioCaptureStartupGate> currentGate() const;

  void startCandidate(std::shared_ptr<AudioCaptureStartupAuthorization> authorization, BufferHandler onBuffer,
                      Executor& laneQueue, const CancellationToken& laneGone, StartCompletion completion) override;
  bool retireCandidateProvingStop(const std::shared_ptr<AudioCaptureCandidate>& candidate) override;
  bool liftQuarantineIfProven() override;
  // Nothing to warm: a scripted device opens at once.
  void prepare() override {}
  void reapRetiredCandidates() override;
  bool activateCandidateDelivery(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                 PrepareStep prepare) override;
  AudioCaptureConfigurationResumeResult resumeCandidateAfterConfigurationChange(
      const std::shared_ptr<AudioCaptureCandidate>& candidate, AudioCaptureConfigurationChange change) override;
  void installConfigurationHandler(ConfigurationHandler handler,
                                   const std::shared_ptr<AudioCaptureCandidate>& candidate) override;

 private:
  class Candidate;
  struct HeldStart;

  void openGraph(const std::shared_ptr<Candidate>& candidate, Executor& laneQueue, StartCompletion completion);
  void awaitStability(const std::shared_ptr<Candidate>& candidate, StartCompletion completion);
  void finishStability(const std::shared_ptr<Candidate>& candidate, AudioCaptureStartupGate::WaitResult result,
                       StartCompletion completion);
  // Retires on a failed start and answers with `proven` when the stop was proven, else `unproven`.
  AudioCaptureBackendStartError retireFailing(const std::shared_ptr<Candidate>& candidate,
                                              AudioCaptureBackendStartError proven, std::string unprovenReason);
  [[nodiscard]] std::shared_ptr<Candidate> currentCandidate() const;
  void keepTimer(TimerHandle timer);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<AttemptScript> scripts_;
  AttemptScript defaultScript_;
  std::optional<AudioStreamFormat> currentFormat_;
  std::shared_ptr<Candidate> current_;
  std::unique_ptr<HeldStart> heldStart_;
  std::vector<std::shared_ptr<AudioCaptureCandidate>> quarantined_;
  std::vector<std::pair<std::chrono::nanoseconds, std::shared_ptr<AudioCaptureCandidate>>> cleanRetired_;
  bool quarantineEndProven_ = false;
  int attempts_ = 0;
  int retirements_ = 0;
  std::vector<TimerHandle> timers_;  // scripted delays, cancelled with the backend
};

}  // namespace roridud
