#pragma once

#include <functional>
#include <memory>

#include "platform/AudioCaptureBackend.hpp"
#include "platform/AudioCaptureStartupGate.hpp"

namespace roridud {

// The end of every backend's start attempt, once the startup gate's stability wait answered: the candidate is
// handed over only when the audio was stable, the graph still runs and the startup authorization stays live
// through the commit; every other outcome retires the candidate first and names why, with the reason codes the
// capture lane and its log rely on.
// Threading: runs on the capture lane's queue; `isRunning` and `retireProvingStop` are the backend's own.
struct AudioCaptureCandidateAdmission {
  [[nodiscard]] static AudioCaptureStartOutcome decide(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                                       AudioCaptureStartupGate& gate,
                                                       const AudioCaptureStartupAuthorization& authorization,
                                                       AudioCaptureStartupGate::WaitResult result,
                                                       const std::function<bool()>& isRunning,
                                                       const std::function<bool()>& retireProvingStop);
};

}  // namespace roridud
