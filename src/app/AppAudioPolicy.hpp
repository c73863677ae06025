#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speechout/AudioPolicyTransitionReceipt.hpp"
#include "speechout/ProductAudio.hpp"

namespace roridud {

class AudioOutputRouteChangeListening;
class AudioOutputRouteMonitor;
class AudioOutputRouteResolving;
class Executor;

// What the application lets speech do: the response mode the owner chose (kept in "response-mode.json" in the
// full modes) and whether the default output route can be trusted. The speech gate reads `snapshot()`; a newer
// route with an identity stops all speech at once, since an answer meant for the old device must not start
// playing on the new one.
//
// Threading: built, started, stopped and destroyed on `main`, where the route monitor reports. `snapshot()` reads
// the store and the monitor under their own locks and may be called from any thread while this object lives.
class AppAudioPolicy {
 public:
  struct Dependencies {
    Executor& main;
    // The default output device; either absent: no route is ever acceptable and speech stays off.
    std::shared_ptr<AudioOutputRouteResolving> routeResolver;
    std::shared_ptr<AudioOutputRouteChangeListening> routeListener;
    // Where the response mode is kept; absent: in memory only.
    std::optional<std::filesystem::path> responseModeFile;
    std::function<void(std::string_view)> log;
    // The observer's product events (a route change, and the mute it proved); empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
  };

  explicit AppAudioPolicy(Dependencies dependencies);
  ~AppAudioPolicy();
  AppAudioPolicy(const AppAudioPolicy&) = delete;
  AppAudioPolicy& operator=(const AppAudioPolicy&) = delete;

  // Starts watching the output route in the background: the route becomes acceptable once it has been resolved;
  // a route that cannot be watched is logged (on `main`, once that is known) and keeps speech off.
  void start();
  // Stops watching; the route is no longer acceptable afterwards.
  void stop();

  // Runs `then` on `main` once the watch's first resolution is known (at once when it already is, or when the
  // route cannot be watched): what the program says at launch waits for it instead of finding no route yet and
  // going unheard. Waiters still waiting at the stop are dropped.
  void whenRouteResolved(std::function<void()> then);

  [[nodiscard]] ProductAudioPolicySnapshot snapshot() const;
  // The output route as the monitor last published it; none before it started.
  [[nodiscard]] AudioOutputRouteSnapshot currentRoute() const;
  // The policy for a mode and a route: semantic speech only in "auto", earcons unless fully silent, and a route
  // only once one has been resolved (generation above 0), acceptable and identified.
  [[nodiscard]] static ProductAudioPolicySnapshot snapshotOf(const ResponseModeSnapshot& mode,
                                                             const AudioOutputRouteSnapshot& route);

  [[nodiscard]] ResponseModeStore& responseModes() { return responseModes_; }
  [[nodiscard]] std::uint64_t lastObservedRouteGeneration() const { return lastObservedRouteGeneration_; }

  // Ends every announcement, queued or playing, and reports how the output fell silent. Unset: nothing speaks.
  std::function<void(std::function<void(AudioPolicyTransitionReceipt)>)> stopAllSpeech;
  // Whether speech has an output: told once the watch has started or failed, then at every change (a sound
  // server that appears, goes away or changes its default device). On `main`.
  std::function<void(bool available)> onSpeechOutputAvailability;

  static constexpr const char* kNoOutputLine = "没有可用的声音输出（声音服务器未运行或没有输出设备）；回答只显示，不朗读";
  static constexpr const char* kOutputBackLine = "声音输出已可用；回答恢复朗读";

 private:
  void routeDidChange(const AudioOutputRouteSnapshot& route);
  void tellSpeechOutputAvailability(bool available);
  void markRouteResolved();

  Executor& main_;
  std::function<void(std::string_view)> log_;
  const SignedAppObserverV2ProductEvents productEvents_;
  ResponseModeStore responseModes_;
  SerialQueue routeResolution_{"com.internal.roridud.audio-output-route-resolution"};
  std::shared_ptr<AudioOutputRouteMonitor> routeMonitor_;
  static constexpr const char* kRouteUnwatchedLine = "输出路由监控不可用；语音保持关闭";

  bool routeWatched_ = false;
  // From start() until the monitor's first resolution has been reported.
  bool starting_ = false;
  std::uint64_t lastObservedRouteGeneration_ = 0;
  std::optional<bool> toldAvailable_;
  bool routeResolved_ = false;
  std::vector<std::function<void()>> routeResolvedWaiters_;
  // The log said there is no output, and has not said since that there is one.
  bool saidNoOutput_ = false;
  WeakPtrFactory<AppAudioPolicy> weakFactory_{this};
};

}  // namespace roridud
