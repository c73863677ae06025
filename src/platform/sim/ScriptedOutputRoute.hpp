#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioOutputRouteResolving.hpp"
#include "platform/AudioOutputRouteChangeListening.hpp"

namespace roridud {

// The default output device for tests and the QA modes: the test names the current device (its unique
// identifier, or none when no usable device is there), fails the listener's start, and raises default-output
// notifications. One object serves as both resolver and listener.
// Threading: `mutex_` guards the device, the callback and the counters; the callback runs outside it.
class ScriptedOutputRoute final : public AudioOutputRouteResolving, public AudioOutputRouteChangeListening {
 public:
  void setDevice(std::optional<std::string> uid);
  void failNextStart(AudioOutputRouteListenerError error);
  // Calls the installed callback as the system would on its own thread; false when none is installed.
  bool notifyDefaultOutputChanged();
  [[nodiscard]] int resolveCount() const;
  [[nodiscard]] bool listening() const;

  AudioOutputRouteResolution resolve() override;
  std::optional<AudioOutputRouteListenerError> start(std::function<void()> onDefaultOutputChange) override;
  void stop() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> deviceUID_;
  std::optional<AudioOutputRouteListenerError> nextStartError_;
  std::function<void()> callback_;
  int resolves_ = 0;
};

}  // namespace roridud
