#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace roridud {

// The fixed codes a failed capture start is reported with, one for each step that can fail: they name the step
// and hold nothing of the user's, so the log keeps them where it drops the rest of a failure's detail
// (`logFailureFacts`). A backend, the capture lane and the voice engine report only these.
namespace capture_start_code {
// The connection to the sound server.
inline constexpr std::string_view soundLibraryUnavailable = "sound_library_unavailable";
inline constexpr std::string_view serverUnreachable = "server_unreachable";
inline constexpr std::string_view serverConnectTimedOut = "server_connect_timed_out";
inline constexpr std::string_view serverConnectionLost = "server_connection_lost";
// The source's lookup.
inline constexpr std::string_view sourceLookupTimedOut = "source_lookup_timed_out";
inline constexpr std::string_view sourceMissing = "source_missing";
inline constexpr std::string_view sourceIsOutputMonitor = "source_is_output_monitor";
inline constexpr std::string_view sourceFormatUnusable = "source_format_unusable";
// The record stream: made, connected, ready.
inline constexpr std::string_view streamCreateFailed = "stream_create_failed";
inline constexpr std::string_view streamConnectFailed = "stream_connect_failed";
inline constexpr std::string_view streamNotReadyInTime = "stream_not_ready_in_time";
inline constexpr std::string_view streamFailed = "stream_failed";
// The start's authorization: playback that is not exactly idle, or starts while the microphone starts.
inline constexpr std::string_view outputNotExactlyIdle = "acoustic_output_not_exactly_idle";
inline constexpr std::string_view outputStartedBeforeBackendStart = "acoustic_output_started_before_backend_start";
inline constexpr std::string_view outputStartedDuringCandidateStart = "acoustic_output_started_during_candidate_start";
inline constexpr std::string_view outputStartedBeforeStabilityCommit =
    "acoustic_output_started_before_stability_commit";
inline constexpr std::string_view outputStartedAfterStabilityCommit = "acoustic_output_started_after_stability_commit";
inline constexpr std::string_view outputStartedDuringActivation = "acoustic_output_started_during_phase_two";
// The stream's first audio, its admission and the delivery's activation.
inline constexpr std::string_view noAudioCallback = "no_audio_callback";
inline constexpr std::string_view engineStopped = "engine_stopped";
inline constexpr std::string_view candidateInvalidated = "candidate_invalidated";
inline constexpr std::string_view engineStoppedAfterCallbacks = "engine_stopped_after_callbacks";
inline constexpr std::string_view configurationChangedBeforeAdmission = "configuration_changed_before_admission";
inline constexpr std::string_view engineStoppedDuringAdmission = "engine_stopped_during_admission";
inline constexpr std::string_view startCancelled = "start_cancelled";
inline constexpr std::string_view deliveryActivationFailed = "candidate_delivery_activation_failed";
inline constexpr std::string_view startupQueueNotBuffering = "startup_pcm_queue_not_buffering";
inline constexpr std::string_view startupAudioIsZero = "startup_converted_pcm_is_zero";
inline constexpr std::string_view startupQueueOverflow = "startup_pcm_queue_overflow";
inline constexpr std::string_view existingCaptureStopUnproved = "existing_capture_stop_unproved";
inline constexpr std::string_view physicalCaptureDisabled = "physical_capture_disabled";
inline constexpr std::string_view backendThrew = "backend_threw";
// A start the voice engine refused or gave up: another start or a stop was in flight; the start was cancelled.
inline constexpr std::string_view captureBusy = "capture_busy";
inline constexpr std::string_view captureCancelled = "capture_cancelled";
}  // namespace capture_start_code

inline constexpr auto kCaptureStartFailureCodes = std::to_array<std::string_view>({
    capture_start_code::soundLibraryUnavailable,
    capture_start_code::serverUnreachable,
    capture_start_code::serverConnectTimedOut,
    capture_start_code::serverConnectionLost,
    capture_start_code::sourceLookupTimedOut,
    capture_start_code::sourceMissing,
    capture_start_code::sourceIsOutputMonitor,
    capture_start_code::sourceFormatUnusable,
    capture_start_code::streamCreateFailed,
    capture_start_code::streamConnectFailed,
    capture_start_code::streamNotReadyInTime,
    capture_start_code::streamFailed,
    capture_start_code::outputNotExactlyIdle,
    capture_start_code::outputStartedBeforeBackendStart,
    capture_start_code::outputStartedDuringCandidateStart,
    capture_start_code::outputStartedBeforeStabilityCommit,
    capture_start_code::outputStartedAfterStabilityCommit,
    capture_start_code::outputStartedDuringActivation,
    capture_start_code::noAudioCallback,
    capture_start_code::engineStopped,
    capture_start_code::candidateInvalidated,
    capture_start_code::engineStoppedAfterCallbacks,
    capture_start_code::configurationChangedBeforeAdmission,
    capture_start_code::engineStoppedDuringAdmission,
    capture_start_code::startCancelled,
    capture_start_code::deliveryActivationFailed,
    capture_start_code::startupQueueNotBuffering,
    capture_start_code::startupAudioIsZero,
    capture_start_code::startupQueueOverflow,
    capture_start_code::existingCaptureStopUnproved,
    capture_start_code::physicalCaptureDisabled,
    capture_start_code::backendThrew,
    capture_start_code::captureBusy,
    capture_start_code::captureCancelled,
});

// Why a capture backend could not hand over a started candidate. The named kinds are the outcomes the capture
// lane tells apart; `graph` is a plain failure of the audio graph (proven stopped), described by the backend
// itself, and `transient` one whose cause passes (the server answered too late, the stream failed as the one
// before it closed), which a new attempt may not meet.
struct AudioCaptureBackendStartError {
  enum class Kind : std::uint8_t {
    unstableStartup,     // no stable audio, or the graph stopped; retired with a proven stop; a retry may help
    retirementUnproved,  // a candidate could not be proven stopped; it is kept until the process exits
    admissionRevoked,    // the startup authorization was revoked or failed its live check; retired with proof
    graph,
    transient,           // a step failed for a passing reason; nothing of it runs; a retry may help
  };

  Kind kind = Kind::graph;
  // The reason code (one of `kCaptureStartFailureCodes` for the backends that run the microphone).
  std::string reason;
  // For `graph` and `transient`: the backend's own description of the failure.
  std::string graphDescription;

  [[nodiscard]] static AudioCaptureBackendStartError unstableStartup(std::string reason) {
    return {Kind::unstableStartup, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError retirementUnproved(std::string reason) {
    return {Kind::retirementUnproved, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError admissionRevoked(std::string reason) {
    return {Kind::admissionRevoked, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError graphFailure(std::string description, std::string operation) {
    return {Kind::graph, std::move(operation), std::move(description)};
  }
  [[nodiscard]] static AudioCaptureBackendStartError transientFailure(std::string description, std::string code) {
    return {Kind::transient, std::move(code), std::move(description)};
  }

  // The sentence shown to the user.
  [[nodiscard]] std::string errorDescription() const {
    switch (kind) {
      case Kind::unstableStartup:
        return "麦克风启动后没有稳定音频；请重试";
      case Kind::retirementUnproved:
        return "麦克风图无法安全退役；请重启 Roridud";
      case Kind::admissionRevoked:
        return "音频输出尚未完成精确静音；麦克风未启动";
      case Kind::graph:
      case Kind::transient:
        break;
    }
    return graphDescription;
  }

  friend bool operator==(const AudioCaptureBackendStartError&, const AudioCaptureBackendStartError&) = default;
};

}  // namespace roridud
