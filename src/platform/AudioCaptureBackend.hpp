#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/async/CancellationToken.hpp"
#include "base/async/UniqueFunction.hpp"
#include "platform/AudioCaptureBackendStartError.hpp"
#include "platform/AudioCaptureStartupAuthorization.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

class Executor;

// The base of every backend's capture candidate (one audio graph built for one start attempt). The capture lane
// keeps candidates only by identity.
class AudioCaptureCandidate {
 public:
  AudioCaptureCandidate() = default;
  AudioCaptureCandidate(const AudioCaptureCandidate&) = delete;
  AudioCaptureCandidate& operator=(const AudioCaptureCandidate&) = delete;
  virtual ~AudioCaptureCandidate() = default;
};

using AudioCaptureStartOutcome = std::variant<std::shared_ptr<AudioCaptureCandidate>, AudioCaptureBackendStartError>;

// Microphone capture as the capture control lane drives it: every start attempt builds a fresh graph at the
// device's own format, whose early callbacks wait in a startup gate until the capture is stable and committed.
//
// Contract: every operation is called on the lane's queue, never on the main thread, and answers with a value,
// never by throwing (the lane depends on the error texts; it also catches what a faulty adapter throws). The tap
// callback never blocks: it copies into the gate or forwards to `onBuffer`. A retirement that cannot prove the
// graph stopped keeps the candidate until the process exits.
// Threading: implementations are touched only on the lane's queue, except their tap and configuration sources.
class AudioCaptureBackend {
 public:
  using BufferHandler = std::function<void(const TimedAudioCaptureBuffer&)>;
  using PrepareStep = std::function<bool(const AudioPCMBuffer&)>;
  using ConfigurationHandler = std::function<void(AudioCaptureConfigurationChange)>;
  using StartCompletion = UniqueFunction<void(AudioCaptureStartOutcome)>;

  AudioCaptureBackend() = default;
  AudioCaptureBackend(const AudioCaptureBackend&) = delete;
  AudioCaptureBackend& operator=(const AudioCaptureBackend&) = delete;
  virtual ~AudioCaptureBackend() = default;

  // Starts one attempt and answers once, on `laneQueue`: a candidate that delivered stable, non-silent audio and
  // was committed under a live authorization, or the error (every failure retires what it built first).
  // `onBuffer` receives the candidate's audio once delivery is activated. `laneGone` is cancelled when the lane
  // that asked goes, possibly right before `laneQueue` does: the candidate's gate then ends its startup wait (and
  // stops delivering) while the queue still runs, so that nothing of the attempt posts to the queue afterwards.
  virtual void startCandidate(std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                              BufferHandler onBuffer, Executor& laneQueue, const CancellationToken& laneGone,
                              StartCompletion completion) = 0;
  // Makes ready, on the lane's queue, what every start needs and a first start would otherwise pay for (the
  // connection to the sound server); a failure is left for the start to meet again.
  virtual void prepare() = 0;
  // True only when the stop was proven; an unproven candidate is kept until the process exits, unless its end is
  // proven later.
  virtual bool retireCandidateProvingStop(const std::shared_ptr<AudioCaptureCandidate>& candidate) = 0;
  // Releases the kept candidates whose end is now proven (their server went away, or answered the stop after
  // all); true when none is left.
  virtual bool liftQuarantineIfProven() = 0;
  // Releases retired candidates whose grace time passed.
  virtual void reapRetiredCandidates() = 0;
  // Flushes the audio kept during startup through `prepare` and `onBuffer`, then forwards live audio; true when
  // delivery runs and admission is final.
  virtual bool activateCandidateDelivery(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                         PrepareStep prepare) = 0;
  virtual AudioCaptureConfigurationResumeResult resumeCandidateAfterConfigurationChange(
      const std::shared_ptr<AudioCaptureCandidate>& candidate, AudioCaptureConfigurationChange change) = 0;
  // Installs the handler of the candidate's later configuration changes, handing it at once a change that
  // arrived before installation.
  virtual void installConfigurationHandler(ConfigurationHandler handler,
                                           const std::shared_ptr<AudioCaptureCandidate>& candidate) = 0;
};

}  // namespace roridud
