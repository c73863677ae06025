#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/AudioPlaybackBackend.hpp"

namespace roridud {

class Clock;

// A playback backend for tests and the QA modes. It keeps every scheduled buffer with its callbacks; the test
// plays the device: it renders an audible sample, reports buffers played back and raises configuration changes
// when it chooses. Failures are scripted: a schedule error, an unproven stop, a retirement that quarantines, a
// render identity that moves. A stop flushes what was scheduled (each flushed buffer reports played back, as a
// real player does), and a quarantine poisons the backend: every later schedule fails, until the test proves the
// quarantined output silent late.
//
// Threading: `mutex_` guards everything; it is never held while a lane callback runs. Backend operations come from
// the lane's queue, test controls from any thread.
class ScriptedAudioPlaybackBackend final : public AudioPlaybackBackend {
 public:
  explicit ScriptedAudioPlaybackBackend(Clock& clock);

  struct ScheduledBuffer {
    Bytes pcm;
    bool beginsGeneration = false;
    PlaybackRenderIdentity identity;
  };

  // Script.
  void failNextSchedule(AudioPlaybackBackendError error);
  void setStopFails(bool fails);
  void setRetirementQuarantines(bool quarantines);
  // The next schedule answers this graph epoch instead of the current one.
  void overrideNextGraphEpoch(std::uint64_t epoch);
  // Runs inside the next stop, before it answers (an owner acting while the physical stop runs).
  void setDuringNextStop(std::function<void()> hook);

  // Device. Each returns false when there was nothing to report to.
  bool renderAudibleSample(std::uint64_t uptimeNanoseconds);
  // The output shows it is alive for the oldest pending buffer's generation.
  bool reportRenderProgress();
  bool playBackOldest();
  // Raises a configuration change of the current graph with the given hardware before and after.
  bool raiseConfigurationChange(std::optional<PlaybackHardwareRouteFingerprint> baseline,
                                std::optional<PlaybackHardwareRouteFingerprint> current, bool graphIsRunning);
  // Calls the played-back callbacks kept from before the last stop again (a late report of the player).
  void replayFlushedCompletions();
  // Tells the lane that the quarantined output may be silent after all; with `proven` it is, since the given
  // time. False when the lane never asked to hear of it.
  bool reportLateMuteProof(std::uint64_t uptimeNanoseconds, bool proven);

  // Observation.
  [[nodiscard]] std::vector<ScheduledBuffer> scheduled() const;
  [[nodiscard]] std::size_t pendingCount() const;
  [[nodiscard]] int stopCount() const;
  [[nodiscard]] int suspendCount() const;
  [[nodiscard]] int reapCount() const;
  [[nodiscard]] std::vector<bool> retirements() const;  // the quarantine flag of each retire call
  [[nodiscard]] std::uint64_t currentGraphEpoch() const;  // 0 without a graph
  [[nodiscard]] bool poisoned() const;

  PlaybackScheduleOutcome schedule(ByteView pcm16, bool beginsGeneration, std::uint64_t renderEpoch,
                                   FirstAudibleSample onFirstAudibleSample, PlayedBack onPlayedBack,
                                   RouteChanged onRouteChanged, RenderProgress onRenderProgress) override;
  PlaybackGraphRetirementResult retire(bool quarantine) override;
  PlaybackStopOutcome stop() override;
  bool commitConfigurationChange(const PlaybackConfigurationChangeEvent& event) override;
  void suspendWhileIdle() override;
  void reapRetiredGraphs() override;
  void setOnLateMuteProof(std::function<void()> news) override;
  std::optional<std::uint64_t> liftQuarantineIfProven() override;
  // Nothing to warm: a scripted output opens at once.
  void prepare() override {}

  static constexpr const char* kErrorDescription = "系统输出图操作失败";

 private:
  struct Pending {
    PlayedBack onPlayedBack;
    FirstAudibleSample onFirstAudibleSample;
    RouteChanged onRouteChanged;
    RenderProgress onRenderProgress;
    PlaybackRenderIdentity identity;
  };

  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<AudioPlaybackBackendError> nextScheduleError_;
  bool stopFails_ = false;
  std::function<void()> duringNextStop_;
  bool retirementQuarantines_ = false;
  std::optional<std::uint64_t> nextGraphEpoch_;
  std::uint64_t graphEpochSequence_ = 0;
  std::uint64_t graphEpoch_ = 0;
  std::optional<std::string> poisonReason_;
  std::function<void()> lateMuteNews_;
  std::optional<std::uint64_t> provenSilentAt_;
  std::uint64_t configurationEventSequence_ = 0;
  std::uint64_t committedConfigurationEventSequence_ = 0;
  std::deque<Pending> pending_;
  std::vector<Pending> flushed_;
  std::optional<Pending> lastRendered_;
  std::vector<ScheduledBuffer> scheduled_;
  int stops_ = 0;
  int suspends_ = 0;
  int reaps_ = 0;
  std::vector<bool> retirements_;
};

}  // namespace roridud
