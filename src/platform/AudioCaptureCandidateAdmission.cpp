#include "platform/AudioCaptureCandidateAdmission.hpp"

#include <string>

namespace roridud {

AudioCaptureStartOutcome AudioCaptureCandidateAdmission::decide(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                                                AudioCaptureStartupGate& gate,
                                                                const AudioCaptureStartupAuthorization& authorization,
                                                                AudioCaptureStartupGate::WaitResult result,
                                                                const std::function<bool()>& isRunning,
                                                                const std::function<bool()>& retireProvingStop) {
  using Kind = AudioCaptureStartupGate::WaitResult::Kind;
  using StartError = AudioCaptureBackendStartError;
  auto retireOr = [&](StartError proven, const char* unprovenReason) -> AudioCaptureStartOutcome {
    if (retireProvingStop()) return proven;
    return StartError::retirementUnproved(unprovenReason);
  };

  const bool running = isRunning();
  if (!authorization.isLive() || result.kind != Kind::stable || !running) {
    gate.invalidate();
    if (!retireProvingStop()) return StartError::retirementUnproved("unstable_retirement_unproved");
    std::string reason;
    switch (result.kind) {
      case Kind::timedOut:
        reason = running ? "no_audio_callback" : "engine_stopped";
        break;
      case Kind::invalidated:
        reason = "candidate_invalidated";
        break;
      case Kind::revoked:
        return StartError::admissionRevoked("acoustic_output_started_during_candidate_start");
      case Kind::stable:
        reason = "engine_stopped_after_callbacks";
        break;
    }
    if (!authorization.isLive()) {
      return StartError::admissionRevoked("acoustic_output_started_during_candidate_start");
    }
    return StartError::unstableStartup(reason);
  }
  if (!authorization.isLive()) {
    gate.revokeStartupAuthorization();
    return retireOr(StartError::admissionRevoked("acoustic_output_started_before_stability_commit"),
                    "acoustic_revocation_retirement_unproved");
  }
  if (!gate.commitStableCandidate(result.configurationGeneration)) {
    return retireOr(StartError::unstableStartup("configuration_changed_before_admission"),
                    "admission_retirement_unproved");
  }
  if (!isRunning()) {
    return retireOr(StartError::unstableStartup("engine_stopped_during_admission"), "post_admission_retirement_unproved");
  }
  if (!authorization.isLive()) {
    gate.revokeStartupAuthorization();
    return retireOr(StartError::admissionRevoked("acoustic_output_started_after_stability_commit"),
                    "post_admission_acoustic_retirement_unproved");
  }
  return candidate;
}

}  // namespace roridud
