#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Campaign.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"

namespace roridud {

class Clock;
class Executor;

// The application's side of the two observer modes: the campaign loaded at launch, the launch lifecycle it records
// once the configuration step is done, and the driver brought up for a schedule of journeys. Every refusal on this
// road ends the process; a refused campaign never becomes a normal launch.
// Threading: main executor only; `clock` and `main` outlive it.
class AppSignedObserver {
 public:
  using Log = std::function<void(std::string_view)>;

  // The campaign of the runner's launch manifest, bound to this process's parent, user and process group and to
  // the running executable; null after writing the refusal's one line (its reason code only) to `log`.
  [[nodiscard]] static std::unique_ptr<AppSignedObserver> launch(AppProcessMode mode,
                                                                 const ProcessEnvironment& environment,
                                                                 Clock& clock, Executor& main, const Log& log);

  // After the launch's configuration step: records the launch lifecycle, which fixes the schedule start, and with
  // a driver schedule starts the driver on a 25 ms poll. False when the process must end (a recording error, the
  // driver mode without a driver schedule, a schedule the driver refuses); nothing is logged then.
  [[nodiscard]] bool startAfterConfiguration();

  // At termination: the driver's poll stops for good.
  void stop();

  [[nodiscard]] SignedAppObserverV2Campaign& campaign() { return *campaign_; }
  // Null in the plain observer mode without a driver schedule, and before `startAfterConfiguration`.
  [[nodiscard]] SignedAppObserverV2DriverController* driver() { return driver_.get(); }

  AppSignedObserver(AppProcessMode mode, std::unique_ptr<SignedAppObserverV2Campaign> campaign, Clock& clock,
                    Executor& main);
  ~AppSignedObserver();
  AppSignedObserver(const AppSignedObserver&) = delete;
  AppSignedObserver& operator=(const AppSignedObserver&) = delete;

 private:
  // The driver's action: one dispatched journey.
  void dispatch(const SignedAppObserverV2DriverScheduleEntry& entry);

  const AppProcessMode mode_;
  std::unique_ptr<SignedAppObserverV2Campaign> campaign_;
  Clock& clock_;
  Executor& main_;
  std::unique_ptr<SignedAppObserverV2DriverController> driver_;
};

}  // namespace roridud
