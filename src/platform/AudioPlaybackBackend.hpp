#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/Bytes.hpp"

namespace roridud {

// Which audio graph renders (`graphEpoch`) and which playback generation it renders (`renderEpoch`).
struct PlaybackRenderIdentity {
  std::uint64_t graphEpoch = 0;
  std::uint64_t renderEpoch = 0;

  friend bool operator==(const PlaybackRenderIdentity&, const PlaybackRenderIdentity&) = default;
};

// The hardware the output graph depends on: the default input and output devices with their nominal rates and
// channel counts. A device number is the system's own identifier of the device.
struct PlaybackHardwareRouteFingerprint {
  std::uint32_t inputDevice = 0;
  std::uint32_t outputDevice = 0;
  double inputSampleRate = 0;
  double outputSampleRate = 0;
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;

  friend bool operator==(const PlaybackHardwareRouteFingerprint&, const PlaybackHardwareRouteFingerprint&) = default;
};

// One configuration change of a rendering graph, counted per graph from 1.
struct PlaybackConfigurationChangeEvent {
  PlaybackRenderIdentity identity;
  std::uint64_t eventSequence = 0;
  std::optional<PlaybackHardwareRouteFingerprint> baseline;  // the graph's last committed hardware route
  std::optional<PlaybackHardwareRouteFingerprint> current;   // read when the change was observed
  bool graphIsRunning = false;

  friend bool operator==(const PlaybackConfigurationChangeEvent&, const PlaybackConfigurationChangeEvent&) = default;
};

// How a retirement of the current graph ended: `retired` with proof (epoch 0 when there was no graph), or
// `quarantined`: the graph could not be proven stopped and is kept, unused, until the process exits.
struct PlaybackGraphRetirementResult {
  bool quarantined = false;
  std::uint64_t graphEpoch = 0;        // retired
  std::uint64_t provenAtNanoseconds = 0;  // retired
  std::string reason;                  // quarantined

  [[nodiscard]] static PlaybackGraphRetirementResult retired(std::uint64_t epoch, std::uint64_t at) {
    return {false, epoch, at, {}};
  }
  [[nodiscard]] static PlaybackGraphRetirementResult quarantine(std::string why) {
    return {true, 0, 0, std::move(why)};
  }
  friend bool operator==(const PlaybackGraphRetirementResult&, const PlaybackGraphRetirementResult&) = default;
};

// A failed backend operation: a numeric code, the operation that failed, and the sentence the lane quotes.
struct AudioPlaybackBackendError {
  std::int64_t code = 0;
  std::string operation;
  std::string localizedDescription;
  // The graph is gone for good (its server ended it): nothing of it can sound, so no quarantine is needed.
  bool graphEnded = false;

  friend bool operator==(const AudioPlaybackBackendError&, const AudioPlaybackBackendError&) = default;
};

using PlaybackScheduleOutcome = std::variant<PlaybackRenderIdentity, AudioPlaybackBackendError>;
// The monotonic nanoseconds at which the stop was proven, or why it could not be.
using PlaybackStopOutcome = std::variant<std::uint64_t, AudioPlaybackBackendError>;

// The loudspeaker as the playback control lane drives it: 24 kHz mono signed 16-bit buffers played in order on a
// graph that is reused across generations until it is retired.
//
// Contract: every operation is called on the lane's serial queue, never on the main thread, one at a time; a
// failure is answered as a value (the lane also catches what a faulty adapter throws and treats it as a failure).
// Callbacks may come on any thread and must only hand work to the lane. A graph whose retirement cannot be proven
// is kept until the process exits, and the backend builds no graph again unless its silence is proven later.
// Threading: implementations are touched only on the lane's queue, except their render and completion sources.
class AudioPlaybackBackend {
 public:
  using FirstAudibleSample = std::function<void(PlaybackRenderIdentity, std::uint64_t uptimeNanoseconds)>;
  using PlayedBack = std::function<void()>;
  using RouteChanged = std::function<void(PlaybackConfigurationChangeEvent)>;
  // The output is alive for the generation rendered under the identity: it consumed some of its audio, or it
  // answered that it is rightly waiting (a device resuming or suspended, nothing read yet).
  using RenderProgress = std::function<void(PlaybackRenderIdentity)>;

  AudioPlaybackBackend() = default;
  AudioPlaybackBackend(const AudioPlaybackBackend&) = delete;
  AudioPlaybackBackend& operator=(const AudioPlaybackBackend&) = delete;
  virtual ~AudioPlaybackBackend() = default;

  // Plays `pcm16` after everything scheduled before and answers the identity it renders under. `onFirstAudible
  // Sample` may come more than once (each rendered stretch with an audible sample); `onPlayedBack` exactly once,
  // when the buffer was played back or flushed; `onRouteChanged` when the graph's configuration changed;
  // `onRenderProgress` whenever the output shows it is alive (as often as the backend likes).
  virtual PlaybackScheduleOutcome schedule(ByteView pcm16, bool beginsGeneration,
                                           std::uint64_t renderEpoch, FirstAudibleSample onFirstAudibleSample,
                                           PlayedBack onPlayedBack, RouteChanged onRouteChanged,
                                           RenderProgress onRenderProgress) = 0;
  // Detaches the current graph; with `quarantine` it is kept and never reused.
  virtual PlaybackGraphRetirementResult retire(bool quarantine) = 0;
  // Stops everything scheduled; the time of the proof, or an error when the mute is unproven.
  virtual PlaybackStopOutcome stop() = 0;
  // True when the event belongs to the current graph and is newer than every event committed before.
  virtual bool commitConfigurationChange(const PlaybackConfigurationChangeEvent& event) = 0;
  // Lets an idle output device rest; reports nothing.
  virtual void suspendWhileIdle() = 0;
  // Makes ready, on the lane's queue, what the first schedule would otherwise pay for (the connection to the sound
  // server); a failure is left for the schedule to meet again.
  virtual void prepare() = 0;
  // Releases cleanly retired graphs whose grace time has passed.
  virtual void reapRetiredGraphs() = 0;

  // A graph quarantined because its stop could not be proven may be proven silent later (its output ended for
  // good: the server that froze under it was killed, or answered at last). `news` says that this may have
  // happened; it may come on any thread and must only hand work to the lane. Set once, before the first schedule.
  virtual void setOnLateMuteProof(std::function<void()> news) = 0;
  // After such news: when every quarantined graph was proven silent, the time of the last proof, and the backend
  // builds graphs again; nothing while any is unproven, or was quarantined for another reason.
  virtual std::optional<std::uint64_t> liftQuarantineIfProven() = 0;
};

}  // namespace roridud
