#pragma once

#include <functional>
#include <string_view>

#include "base/RawValueEnum.hpp"

namespace roridud {

// Watches the barge-in journey: waits for the first played sample of a spoken reply, then arms a short synthetic
// capture that barges into it and commits it once its audio was fed, ending in exactly one retirement. The state
// is read again after each callback, which may re-enter the probe. Threading: main executor only.
class SignedAppObserverV2BargeProbe {
 public:
  enum class Retirement { captureClosed, renderNeverStarted, captureRefused, commitRefused, windowExpired };
  enum class Phase { awaitingRender, capturing, retired };
  struct State {
    Phase phase = Phase::awaitingRender;
    Retirement retirement = Retirement::windowExpired;  // retired

    static State awaitingRender() { return {}; }
    static State capturing() { return {Phase::capturing, Retirement::windowExpired}; }
    static State retired(Retirement why) { return {Phase::retired, why}; }
    friend bool operator==(const State& a, const State& b) {
      return a.phase == b.phase && (a.phase != Phase::retired || a.retirement == b.retirement);
    }
  };

  struct Callbacks {
    std::function<bool()> arm;
    std::function<bool()> commit;
    std::function<void()> abandon;
  };

  explicit SignedAppObserverV2BargeProbe(Callbacks callbacks);

  void noteRenderFirstSample();
  void noteCaptureAudioComplete();
  void expire();

  [[nodiscard]] const State& state() const { return state_; }
  [[nodiscard]] int armCount() const { return armCount_; }
  [[nodiscard]] int commitCount() const { return commitCount_; }
  [[nodiscard]] int abandonCount() const { return abandonCount_; }

 private:
  void retireWithAbandon(Retirement why);

  const Callbacks callbacks_;
  State state_;
  int armCount_ = 0;
  int commitCount_ = 0;
  int abandonCount_ = 0;
};

template <>
struct RawValues<SignedAppObserverV2BargeProbe::Retirement> {
  using R = SignedAppObserverV2BargeProbe::Retirement;
  static constexpr std::string_view typeName = "SignedAppObserverV2BargeProbe.Retirement";
  static constexpr std::pair<R, std::string_view> entries[] = {
      {R::captureClosed, "capture_closed"}, {R::renderNeverStarted, "render_never_started"},
      {R::captureRefused, "capture_refused"}, {R::commitRefused, "commit_refused"},
      {R::windowExpired, "window_expired"},
  };
};

}  // namespace roridud
