#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/AppObserverSpokenJourneys.hpp"
#include "base/async/Timer.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Campaign.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "qa/SignedAppObserverV2DriverFixture.hpp"
#include "qa/SignedAppObserverV2DriverProbe.hpp"
#include "qa/SignedAppObserverV2DurablePreference.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"

namespace roridud {

class AccessibilityBackend;
class AppObserverPreferences;
class Clock;
class Executor;

// The application's side of the two observer modes: the campaign loaded at launch, the launch lifecycle it records
// once the configuration step is done, and for a schedule of journeys the driver with its text fixture binding,
// durable preference guard, driver fixture, turn budget and hard deadline. Every refusal on this road ends the
// process; a refused campaign never becomes a normal launch.
// Threading: main executor only; `clock` and `main` outlive it.
class AppSignedObserver {
 public:
  using Log = std::function<void(std::string_view)>;

  // What the driver asks of the application.
  struct Hooks {
    // The driver fixture's synthetic microphone replaces the physical one for the rest of the process.
    std::function<void()> disablePhysicalCapture;
    // The hard deadline passed: the application ends.
    std::function<void()> terminate;
    // The desktop's accessibility, which proves a text receipt's target; none without the desktop's ports.
    AccessibilityBackend* accessibility = nullptr;
    // The production paths the spoken journeys drive; unset members: no spoken journey runs.
    std::optional<AppObserverSpokenJourneys::Ports> spokenJourneys;
    // Runs the application's step of one dispatched journey (in an observer mode only).
    std::function<void(const SignedAppObserverV2DriverScheduleEntry&)> runJourney = {};
  };

  // The campaign of the runner's launch manifest, bound to this process's parent, user and process group and to
  // the running executable; null after writing the refusal's one line (its reason code only) to `log`.
  [[nodiscard]] static std::unique_ptr<AppSignedObserver> launch(AppProcessMode mode,
                                                                 const ProcessEnvironment& environment,
                                                                 Clock& clock, Executor& main, const Log& log);

  // After the launch's configuration step: records the launch lifecycle, which fixes the schedule start, and with
  // a driver schedule brings the driver up and starts it on a 25 ms poll. False when the process must end (a
  // recording error, the driver mode without a driver schedule, a binding, fixture or schedule refused); nothing
  // is logged then.
  [[nodiscard]] bool startAfterConfiguration(Hooks hooks);

  // At termination: the driver's poll and its deadline stop for good, and every preference a journey changed is
  // put back (a failure is left to the next launch's recovery).
  void stop(AppObserverPreferences* preferences);

  [[nodiscard]] SignedAppObserverV2Campaign& campaign() { return *campaign_; }
  // The driver mode, whose fixture feeds every capture, or a barge probe of either mode, whose capture is its
  // own silence: the capture's steps then name the synthetic source, never the owner's microphone.
  [[nodiscard]] bool capturesSynthetically() const;
  // Null in the plain observer mode without a driver schedule, and before `startAfterConfiguration`.
  [[nodiscard]] SignedAppObserverV2DriverController* driver() { return driver_.get(); }
  [[nodiscard]] SignedAppObserverV2DurablePreferenceGuard* preferenceGuard() { return preferenceGuard_.get(); }
  [[nodiscard]] const std::optional<SignedAppObserverV2DriverFixture>& driverFixture() const { return fixture_; }
  [[nodiscard]] const std::optional<qa::SignedAppObserverV2TextFixtureBinding>& textFixtureBinding() const {
    return textFixture_;
  }
  // The spoken journeys and their probes, which the application's features tell what happened; null without a
  // driver schedule, and before `startAfterConfiguration`.
  [[nodiscard]] AppObserverSpokenJourneys* spokenJourneys() { return spoken_.get(); }

  AppSignedObserver(AppProcessMode mode, ProcessEnvironment environment,
                    std::unique_ptr<SignedAppObserverV2Campaign> campaign, Clock& clock, Executor& main);
  ~AppSignedObserver();
  AppSignedObserver(const AppSignedObserver&) = delete;
  AppSignedObserver& operator=(const AppSignedObserver&) = delete;

 private:
  // The driver's action: one dispatched journey.
  void dispatch(const SignedAppObserverV2DriverScheduleEntry& entry);
  void armDeadline(std::uint64_t scheduleStartedMonotonicNanoseconds);

  const AppProcessMode mode_;
  const ProcessEnvironment environment_;
  std::unique_ptr<SignedAppObserverV2Campaign> campaign_;
  Clock& clock_;
  Executor& main_;
  Hooks hooks_;
  std::optional<qa::SignedAppObserverV2TextFixtureBinding> textFixture_;
  std::unique_ptr<SignedAppObserverV2DurablePreferenceGuard> preferenceGuard_;
  std::optional<SignedAppObserverV2DriverFixture> fixture_;
  std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget_;
  Timer deadline_;
  std::unique_ptr<SignedAppObserverV2DriverController> driver_;
  std::unique_ptr<AppObserverSpokenJourneys> spoken_;
};

}  // namespace roridud
