#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioCaptureBackend.hpp"

namespace roridud {

class Clock;

// The production capture backend: every start attempt opens a fresh PulseAudio record stream on the default
// source (or the configured one) at the source's own rate and channel count (16-bit when the source is 16-bit,
// float otherwise); its read callback is the tap that feeds the candidate's startup gate. A start hands over a
// candidate only after stable, non-silent audio was committed under a live startup authorization. A proven stop
// disconnects the stream and sees it reach its terminated state within 0.5 s; the retired stream is released 5 s
// later. A stream that cannot be proven stopped is quarantined: kept, never touched again, until the process
// exits (the lane then refuses further starts). A stream moved to another source or suspended is a configuration
// change of the graph. Between captures it holds only its connection to the server: no record stream.
//
// Threading: lane operations come from the capture lane's queue, which also runs the stability wait; they take
// the connection's loop lock for stream operations. The loop thread runs the read and configuration callbacks,
// which reach only the candidate's gate and configuration lock. The candidate lists are touched only on the lane's
// queue (diagnostic counts read them under `listsLock`).
class PulseAudioCaptureBackend final : public AudioCaptureBackend {
 public:
  struct Options {
    std::optional<std::string> server;  // absent: the environment's server
    std::optional<std::string> source;  // absent: the server's default source
    std::chrono::milliseconds fragment{20};
    std::function<void(const std::string&)> log;  // the process log
  };

  static constexpr const char* kGraphDescription = "麦克风直采图启动失败";

  // `clock` runs the startup gates' stability waits and must outlive the backend.
  PulseAudioCaptureBackend(Options options, Clock& clock);
  ~PulseAudioCaptureBackend() override;

  void startCandidate(std::shared_ptr<AudioCaptureStartupAuthorization> authorization, BufferHandler onBuffer,
                      Executor& laneQueue, const CancellationToken& laneGone, StartCompletion completion) override;
  bool retireCandidateProvingStop(const std::shared_ptr<AudioCaptureCandidate>& candidate) override;
  void reapRetiredCandidates() override;
  bool activateCandidateDelivery(const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                 PrepareStep prepare) override;
  AudioCaptureConfigurationResumeResult resumeCandidateAfterConfigurationChange(
      const std::shared_ptr<AudioCaptureCandidate>& candidate, AudioCaptureConfigurationChange change) override;
  void installConfigurationHandler(ConfigurationHandler handler,
                                   const std::shared_ptr<AudioCaptureCandidate>& candidate) override;

  [[nodiscard]] std::size_t quarantinedCount() const;
  bool liftQuarantineIfProven() override;
  void prepare() override;
  [[nodiscard]] std::size_t cleanRetiredCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
