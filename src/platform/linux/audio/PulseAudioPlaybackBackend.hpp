#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioPlaybackBackend.hpp"

namespace roridud {

// The production playback backend: one PulseAudio playback stream (24 kHz mono float) is the graph, fed from our
// own queue of scheduled buffers and reused by later generations until it is retired. What it proves:
// - the first audible sample: each buffer's first sample above 1e-5 is reported when the stream's timing info
//   says it was played, with the time it was played (now minus how far the playback position has moved past it);
// - played back: a buffer is reported when the playback position passed its end, or when a stop flushed it;
// - a stop: reports are closed, our queue is emptied and the server confirms the flush within 0.5 s;
// - a retirement: the stream is disconnected and reaches its terminated state within 0.5 s; a stream that does
//   not is quarantined (kept, unused, until the process exits) and the backend builds no stream again, unless
//   every quarantined stream whose mute was merely unproven (a frozen server) ends later in a way that proves it
//   silent: the server confirms its removal or kills it, or the server's end of the connection closes.
// Configuration changes are the stream being moved to another sink or suspended; the hardware fingerprint is the
// default source and sink (index, rate, channels). An idle stream is corked to let the device rest.
//
// Threading: lane operations come from the lane's queue, one at a time; they take the connection's loop lock for
// every stream operation. The loop thread runs the write, timing and configuration callbacks under that lock and
// hands the lane's callbacks their events from there (configuration events from a small reader queue of the
// backend, since reading the hardware waits for the server). `lock` of the holding area is taken without the loop
// lock held.
class PulseAudioPlaybackBackend final : public AudioPlaybackBackend {
 public:
  struct Options {
    std::optional<std::string> server;  // absent: the environment's server
    std::chrono::milliseconds targetLatency{40};
    std::function<void(const std::string&)> log;  // the process log
  };

  static constexpr const char* kErrorDescription = "系统输出图操作失败";
  static constexpr std::size_t kMaximumLiveGraphs = 8;

  explicit PulseAudioPlaybackBackend(Options options);
  ~PulseAudioPlaybackBackend() override;

  PlaybackScheduleOutcome schedule(ByteView pcm16, bool beginsGeneration, std::uint64_t renderEpoch,
                                   FirstAudibleSample onFirstAudibleSample, PlayedBack onPlayedBack,
                                   RouteChanged onRouteChanged, RenderProgress onRenderProgress) override;
  PlaybackGraphRetirementResult retire(bool quarantine) override;
  PlaybackStopOutcome stop() override;
  bool commitConfigurationChange(const PlaybackConfigurationChangeEvent& event) override;
  void suspendWhileIdle() override;
  void prepare() override;
  void reapRetiredGraphs() override;
  void setOnLateMuteProof(std::function<void()> news) override;
  std::optional<std::uint64_t> liftQuarantineIfProven() override;

  // Diagnostics.
  [[nodiscard]] std::size_t cleanRetiredCount() const;
  [[nodiscard]] std::uint64_t currentGraphEpoch() const;  // 0 without a graph
  [[nodiscard]] bool isCorked() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
