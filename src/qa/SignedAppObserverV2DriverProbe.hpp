#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/RawValueEnum.hpp"
#include "qa/SignedAppObserverV2DriverFixture.hpp"

namespace roridud {

// The turns one run of the driver may claim, shared by all its driver probes; claims are never given back.
class SignedAppObserverV2DriverTurnBudget {
 public:
  // A negative limit is taken as 0.
  explicit SignedAppObserverV2DriverTurnBudget(int limit) : limit_(limit < 0 ? 0 : limit) {}
  // One more turn, when one is left.
  [[nodiscard]] bool claim();
  [[nodiscard]] int limit() const { return limit_; }
  [[nodiscard]] int claimed() const { return claimed_; }

 private:
  const int limit_;
  int claimed_ = 0;
};

// Watches one spoken journey: claims its turns, arms its first synthetic capture, commits each turn once its audio
// was fed, waits for each turn's result and closes the journey's terminal surface as its contract says, ending in
// exactly one retirement. It touches nothing itself; the application's callbacks do, and may re-enter it, so the
// state is read again after each callback. Threading: main executor only.
class SignedAppObserverV2DriverProbe {
 public:
  enum class Retirement {
    terminalClosed,
    budgetRefused,
    stagingRefused,
    captureRefused,
    commitRefused,
    terminalRefused,
    windowExpired,
  };
  enum class Phase { idle, capturing, settling, retired };
  struct State {
    Phase phase = Phase::idle;
    int turn = 0;                                    // capturing and settling
    Retirement retirement = Retirement::windowExpired;  // retired

    static State idle() { return {}; }
    static State capturing(int turn) { return {Phase::capturing, turn, Retirement::windowExpired}; }
    static State settling(int turn) { return {Phase::settling, turn, Retirement::windowExpired}; }
    static State retired(Retirement why) { return {Phase::retired, 0, why}; }
    friend bool operator==(const State& a, const State& b) {
      return a.phase == b.phase && (a.phase == Phase::retired ? a.retirement == b.retirement : a.turn == b.turn);
    }
  };

  struct Callbacks {
    std::function<bool(const SignedAppObserverV2DriverCaptureFixture&, int turn)> arm;
    std::function<bool(const std::vector<SignedAppObserverV2DriverCaptureFixture>&)> stageFollowUps;
    std::function<bool()> commit;
    std::function<bool()> close;
    std::function<void()> abandon;
  };

  SignedAppObserverV2DriverProbe(SignedAppObserverV2DriverJourneyPlan plan,
                                 std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget, Callbacks callbacks);

  void start();
  void noteCaptureAudioComplete();
  void noteTurnCompleted();
  void noteTerminalSurfaceReady();
  void expire();

  [[nodiscard]] const State& state() const { return state_; }
  [[nodiscard]] const SignedAppObserverV2DriverJourneyPlan& plan() const { return plan_; }
  [[nodiscard]] int armedTurns() const { return armedTurns_; }
  [[nodiscard]] int committedTurns() const { return committedTurns_; }
  [[nodiscard]] int completedTurns() const { return completedTurns_; }
  [[nodiscard]] int closeCount() const { return closeCount_; }
  [[nodiscard]] int abandonCount() const { return abandonCount_; }

  // The contracts whose journey ends with a `close` call.
  [[nodiscard]] static bool closesThroughCallback(SignedAppObserverV2DriverTerminalContract contract);

 private:
  void retireWithAbandon(Retirement why);
  // After a callback answered false: a probe the callback itself retired is left as it is.
  void retireUnlessRetired(Retirement why);
  void finish();

  const SignedAppObserverV2DriverJourneyPlan plan_;
  const std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget_;
  const Callbacks callbacks_;
  State state_;
  int armedTurns_ = 0;
  int committedTurns_ = 0;
  int completedTurns_ = 0;
  int closeCount_ = 0;
  int abandonCount_ = 0;
};

template <>
struct RawValues<SignedAppObserverV2DriverProbe::Retirement> {
  using R = SignedAppObserverV2DriverProbe::Retirement;
  static constexpr std::string_view typeName = "SignedAppObserverV2DriverProbe.Retirement";
  static constexpr std::pair<R, std::string_view> entries[] = {
      {R::terminalClosed, "terminal_closed"}, {R::budgetRefused, "budget_refused"},
      {R::stagingRefused, "staging_refused"}, {R::captureRefused, "capture_refused"},
      {R::commitRefused, "commit_refused"},   {R::terminalRefused, "terminal_refused"},
      {R::windowExpired, "window_expired"},
  };
};

}  // namespace roridud
