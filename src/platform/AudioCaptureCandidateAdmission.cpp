/*
 * Checks run in a fixed order: the wait's result, authorization, the commit on the gate, then
 * running state and authorization once more. The first check that fails ends the attempt after one
 * call to `retireProvingStop`, and its answer decides whether the failure's own reason or
 * `retirementUnproved` is returned. The candidate is returned only past the last check.
 */
#include "platform/AudioCaptureCandidateAdmission.hpp"

#include <string>

namespace roridud {

namespace code = capture_start_code;

AudioCaptureStartOutcome AudioCaptureCandidateAdmission::decide(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                                                AudioCaptureStartupGate& gate,
                                                                const AudioCaptureStartupAuthorization& authorization,
                                                                AudioCaptureStartupGate::WaitResult result,
                                                                const std::function<bool()>& isRunning,
                                                                const std::function<bool()>& retireProvingStop) {
  using Kind = AudioCaptureStartupGate::WaitResult::Kind;
  using StartError = AudioCaptureBackendStartError;
  // `proven` survives only if the stop is proven; otherwise the unproven kind replaces it, since a
  // graph that may still run matters more than why the start failed.
  auto retireOr = [&](StartError proven, const char* unprovenReason) -> AudioCaptureStartOutcome {
    if (retireProvingStop()) return proven;
    return StartError::retirementUnproved(unprovenReason);
  };

  // Read once, so that the branch below and the timeout's reason rest on the same answer.
  const bool running = isRunning();
  if (!authorization.isLive() || result.kind != Kind::stable || !running) {
    gate.invalidate();
    if (!retireProvingStop()) return StartError::retirementUnproved("unstable_retirement_unproved");
    std::string reason;
    switch (result.kind) {
      case Kind::timedOut:
        reason = running ? code::noAudioCallback : code::engineStopped;
        break;
      case Kind::invalidated:
        reason = code::candidateInvalidated;
        break;
      case Kind::revoked:
        return StartError::admissionRevoked(std::string(code::outputStartedDuringCandidateStart));
      case Kind::stable:
        reason = code::engineStoppedAfterCallbacks;
        break;
    }
    // Lost authorization outranks the reason just picked: a stable wait with a running graph but a
    // dead authorization passes through `engineStoppedAfterCallbacks` and leaves here as
    // `admissionRevoked`.
    if (!authorization.isLive()) {
      return StartError::admissionRevoked(std::string(code::outputStartedDuringCandidateStart));
    }
    return StartError::unstableStartup(reason);
  }
  if (!authorization.isLive()) {
    gate.revokeStartupAuthorization();
    return retireOr(StartError::admissionRevoked(std::string(code::outputStartedBeforeStabilityCommit)),
                    "acoustic_revocation_retirement_unproved");
  }
  // Commits against the configuration generation the wait reported; a refusal is answered as a
  // configuration change.
  if (!gate.commitStableCandidate(result.configurationGeneration)) {
    return retireOr(StartError::unstableStartup(std::string(code::configurationChangedBeforeAdmission)),
                    "admission_retirement_unproved");
  }
  // Asked afresh, because the graph can stop after the first reading.
  if (!isRunning()) {
    return retireOr(StartError::unstableStartup(std::string(code::engineStoppedDuringAdmission)), "post_admission_retirement_unproved");
  }
  if (!authorization.isLive()) {
    gate.revokeStartupAuthorization();
    return retireOr(StartError::admissionRevoked(std::string(code::outputStartedAfterStabilityCommit)),
                    "post_admission_acoustic_retirement_unproved");
  }
  return candidate;
}

}  // namespace roridud
