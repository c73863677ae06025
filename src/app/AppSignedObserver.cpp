#include "app/AppSignedObserver.hpp"

#include <utility>
#include <variant>

#include "base/async/Clock.hpp"
#include "qa/QACampaignFiles.hpp"

namespace roridud {

std::unique_ptr<AppSignedObserver> AppSignedObserver::launch(AppProcessMode mode,
                                                             const ProcessEnvironment& environment, Clock& clock,
                                                             Executor& main, const Log& log) {
  // The manifest names the digest of the file that really runs, which argv[0] need not name.
  auto loaded = SignedAppObserverV2Campaign::load(environment, qa::runningExecutable(), clock.wallNow(),
                                                  SignedAppObserverV2Campaign::currentRuntimeIdentity(), clock);
  if (const auto* refusal = std::get_if<SignedAppObserverV2Campaign::LoadError>(&loaded)) {
    log(SignedAppObserverV2Campaign::refusalLogLine(*refusal));
    return nullptr;
  }
  return std::make_unique<AppSignedObserver>(
      mode, std::move(std::get<std::unique_ptr<SignedAppObserverV2Campaign>>(loaded)), clock, main);
}

AppSignedObserver::AppSignedObserver(AppProcessMode mode, std::unique_ptr<SignedAppObserverV2Campaign> campaign,
                                     Clock& clock, Executor& main)
    : mode_(mode), campaign_(std::move(campaign)), clock_(clock), main_(main) {}

AppSignedObserver::~AppSignedObserver() = default;

bool AppSignedObserver::startAfterConfiguration() {
  try {
    campaign_->recordLaunchLifecycle();
    if (!campaign_->hasG10DriverSchedule()) return mode_ != AppProcessMode::signedObserverDriver;
    driver_ = std::make_unique<SignedAppObserverV2DriverController>(
        campaign_->makeDriverBinding(), clock_, main_,
        [this](const SignedAppObserverV2DriverScheduleEntry& entry) { dispatch(entry); });
    driver_->start(0.025);
    return true;
  } catch (const SignedAppObserverV2Campaign::RecordFailure&) {
    return false;
  } catch (const SignedAppObserverV2DriverFailure&) {
    return false;
  }
}

void AppSignedObserver::stop() {
  if (driver_) driver_->stopTimer();
}

void AppSignedObserver::dispatch(const SignedAppObserverV2DriverScheduleEntry& entry) {
  if (!isObserverMode(mode_)) return;
  // The journeys' own steps in the application (the spoken journeys with their probes, the text, barge-in,
  // voice and response-mode steps) are not part of this program yet: a journey counts as dispatched and its step
  // refuses by doing nothing, as every step does whose conditions are not met.
  (void)entry;
}

}  // namespace roridud
