/*
 * Carries an observer run from its launch manifest to its end. An object comes out of launch only
 * for an accepted campaign; startAfterConfiguration then records the launch and, when there is a
 * driver schedule, builds the fixtures, the preference guard, the spoken journeys and last the
 * driver, whose entries arrive in dispatch. From there an entry goes either to the spoken journeys
 * or to the application's runJourney hook. The hard deadline and stop both halt the driver before
 * they retire the probes, and stop also puts preferences back.
 */
#include "app/AppSignedObserver.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "app/AppObserverPreferences.hpp"
#include "base/async/Clock.hpp"
#include "qa/QACampaignFiles.hpp"

namespace roridud {

std::unique_ptr<AppSignedObserver> AppSignedObserver::launch(AppProcessMode mode,
                                                             const ProcessEnvironment& environment, Clock& clock,
                                                             Executor& main, const Log& log) {
  // The manifest names the digest of the file that really runs, which argv[0] need not name.
  auto loaded = SignedAppObserverV2Campaign::load(environment, qa::runningExecutable(), clock.wallNow(),
                                                  SignedAppObserverV2Campaign::currentRuntimeIdentity(), clock);
  // The load gives either a refusal or the campaign itself, so past this branch the campaign can
  // be moved out of the variant.
  if (const auto* refusal = std::get_if<SignedAppObserverV2Campaign::LoadError>(&loaded)) {
    log(SignedAppObserverV2Campaign::refusalLogLine(*refusal));
    return nullptr;
  }
  return std::make_unique<AppSignedObserver>(
      mode, environment, std::move(std::get<std::unique_ptr<SignedAppObserverV2Campaign>>(loaded)), clock, main);
}

AppSignedObserver::AppSignedObserver(AppProcessMode mode, ProcessEnvironment environment,
                                     std::unique_ptr<SignedAppObserverV2Campaign> campaign, Clock& clock,
                                     Executor& main)
    : mode_(mode),
      environment_(std::move(environment)),
      campaign_(std::move(campaign)),
      clock_(clock),
      main_(main),
      deadline_(clock, main) {}

AppSignedObserver::~AppSignedObserver() = default;

// The probe is looked up at each call, so outside the driver mode the answer can change while
// journeys run.
bool AppSignedObserver::capturesSynthetically() const {
  return mode_ == AppProcessMode::signedObserverDriver || (spoken_ != nullptr && spoken_->bargeProbe() != nullptr);
}

bool AppSignedObserver::startAfterConfiguration(Hooks hooks) {
  hooks_ = std::move(hooks);
  // The reader keeps the raw backend pointer, so the backend has to live until stop clears the
  // reader.
  if (AccessibilityBackend* accessibility = hooks_.accessibility) {
    campaign_->setFocusedTargetReader(
        [accessibility] { return SignedAppObserverV2Campaign::focusedTarget(*accessibility); });
  }
  try {
    // Must precede makeDriverBinding: the binding carries the schedule start, which this record
    // fixes, on to the deadline and the spoken journeys.
    campaign_->recordLaunchLifecycle();
    // With no driver schedule the plain observer mode is complete here, with driver_ and spoken_
    // still null, while the driver mode fails.
    if (!campaign_->hasG10DriverSchedule()) return mode_ != AppProcessMode::signedObserverDriver;
    const SignedAppObserverV2DriverBinding binding = campaign_->makeDriverBinding();
    // One wall-clock reading serves both fixture loads, so they are judged against the same
    // moment.
    const Date now = clock_.wallNow();
    textFixture_ = qa::SignedAppObserverV2TextFixtureBinding::loadIfRequired(environment_, binding, now);
    preferenceGuard_ = std::make_unique<SignedAppObserverV2DurablePreferenceGuard>(
        binding, AppObserverPreferences::recoveryDirectory(), [&clock = clock_] { return clock.wallNow(); });
    fixture_ = SignedAppObserverV2DriverFixture::loadIfRequired(mode_, campaign_->sourceMode, environment_, binding,
                                                                now);
    if (fixture_) {
      if (hooks_.disablePhysicalCapture) hooks_.disablePhysicalCapture();
      // Clamped before the cast, since a larger count would not fit an int: 3,000,000,000 becomes
      // 2,147,483,647, while 12 stays 12.
      const auto turns = fixture_->maxTurns > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                              : static_cast<int>(fixture_->maxTurns);
      budget_ = std::make_shared<SignedAppObserverV2DriverTurnBudget>(turns);
      armDeadline(binding.scheduleStartedMonotonicNanoseconds);
    }
    if (hooks_.spokenJourneys) {
      // Without a driver fixture the journeys get a null fixture and a null budget. The fixture
      // pointer aims into fixture_, so that member must not be reset while spoken_ lives.
      spoken_ = std::make_unique<AppObserverSpokenJourneys>(
          mode_,
          AppObserverSpokenJourneys::Run{fixture_ ? &*fixture_ : nullptr, budget_,
                                         binding.scheduleStartedMonotonicNanoseconds},
          std::move(*hooks_.spokenJourneys), clock_, main_);
    }
    driver_ = std::make_unique<SignedAppObserverV2DriverController>(
        binding, clock_, main_, [this](const SignedAppObserverV2DriverScheduleEntry& entry) { dispatch(entry); });
    // Started last, once everything dispatch reaches is in place.
    driver_->start(0.025);
    return true;
  } catch (const SignedAppObserverV2Campaign::RecordFailure&) {
    // Members built before a throw stay set and later ones stay null, which is why stop tests
    // driver_, spoken_ and preferenceGuard_ before using them.
    return false;
  } catch (const SignedAppObserverV2DriverFailure&) {
    return false;
  } catch (const qa::SignedAppObserverV2TextFixtureFailure&) {
    return false;
  } catch (const SignedAppObserverV2DriverFixtureFailure&) {
    return false;
  } catch (const std::exception&) {
    // Anything else on this road (a file layer's or the system's own failure) ends the process the same way.
    return false;
  }
}

void AppSignedObserver::armDeadline(std::uint64_t scheduleStartedMonotonicNanoseconds) {
  // Reads fixture_ unchecked, so it may be armed only after a driver fixture was loaded. A
  // negative limit counts as 0, which puts the deadline at the schedule start.
  const std::int64_t deadline = fixture_->hardDeadlineMilliseconds < 0 ? 0 : fixture_->hardDeadlineMilliseconds;
  // The deadline is a point on the uptime clock, counted from the schedule start and not from this
  // call: a start at 5 s with 2,000 ms allowed gives 7 s, so at an uptime of 5.5 s the timer waits
  // 1.5 s.
  const auto at = std::chrono::nanoseconds(static_cast<std::int64_t>(scheduleStartedMonotonicNanoseconds) +
                                           deadline * 1'000'000);
  // A deadline already past fires at the clock's next turn.
  deadline_.start(at - clock_.uptime(), [this] {
    // The driver halts first, so its timer brings no new journey while the probes are retired.
    if (driver_) driver_->stopTimer();
    // A journey still in progress lets go of what it holds before the process ends.
    if (spoken_) spoken_->retireProbes();
    if (hooks_.terminate) hooks_.terminate();
  });
}

void AppSignedObserver::stop(AppObserverPreferences* preferences) {
  // The desktop's ports go with the composition after this.
  campaign_->setFocusedTargetReader(nullptr);
  // Driver, deadline and probes are finished before preferences go back, so a later scheduled
  // journey cannot change a value just restored. A null preferences skips the restore.
  if (driver_) driver_->stopTimer();
  deadline_.stop();
  if (spoken_) spoken_->retireProbes();
  if (preferenceGuard_ && preferences != nullptr) {
    (void)preferenceGuard_->restoreAll(
        [preferences](SignedAppObserverV2DurablePreference p) { return preferences->value(p); },
        [preferences](SignedAppObserverV2DurablePreference p, const std::string& v) {
          return preferences->restore(p, v);
        });
  }
}

void AppSignedObserver::dispatch(const SignedAppObserverV2DriverScheduleEntry& entry) {
  if (!isObserverMode(mode_)) return;
  using Journey = SignedAppObserverV2Journey;
  // The journeys named here belong to the spoken path alone: when spoken_ is null they end without
  // falling back to runJourney.
  switch (entry.journey) {
    case Journey::writeTypedText:
    case Journey::writeResultSlip:
    case Journey::answerRender:
    case Journey::actReviewNoSend:
    case Journey::boundedConversation:
    case Journey::boundedRecording:
    case Journey::voiceQueryEffective:
    case Journey::voiceSessionOverride:
      if (spoken_) spoken_->driveTranscriptJourney(entry);
      return;
    case Journey::bargeRenderMute:
      if (spoken_) spoken_->driveBargeRenderMute(entry);
      return;
    default:
      // The owner's voice, the silent modes, the result slip and the text journeys.
      if (hooks_.runJourney) hooks_.runJourney(entry);
      return;
  }
}

}  // namespace roridud
