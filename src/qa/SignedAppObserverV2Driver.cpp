/*
 * Runs a schedule of journeys against the uptime clock and hands them to the application's action.
 * The controller's constructor validates the schedule first, so polling can rely on ordered,
 * disjoint, non-empty windows with one entry per journey. start() polls at once and then arms a
 * repeating timer; a poll turns uptime into milliseconds since the schedule start and marks
 * entries in handled_, which keeps later polls from touching them again. The runner field table at
 * the end is also what the driver fixture loader decodes and checks with.
 */
#include "qa/SignedAppObserverV2Driver.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Json.hpp"
#include "base/async/Clock.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

namespace observer {

const std::vector<SignedAppObserverV2Journey>& allJourneys() {
  // Built once from the RawValues table, so the order is the table's order; that table has to stay
  // in step with the enum's declaration order.
  static const std::vector<SignedAppObserverV2Journey> journeys = [] {
    std::vector<SignedAppObserverV2Journey> all;
    for (const auto& [journey, raw] : RawValues<SignedAppObserverV2Journey>::entries) all.push_back(journey);
    return all;
  }();
  return journeys;
}

bool isTextJourney(SignedAppObserverV2Journey journey) {
  // A range test on enumerator order: an enumerator inserted between these two becomes a text
  // journey, and moving either end changes the answer for others.
  return journey >= SignedAppObserverV2Journey::textEditWrite &&
         journey <= SignedAppObserverV2Journey::clipboardUserRace;
}

}  // namespace observer

std::string_view describe(SignedAppObserverV2DriverError error) {
  switch (error) {
    case SignedAppObserverV2DriverError::launchBoundaryMissing: return "observer driver: launch boundary missing";
    case SignedAppObserverV2DriverError::unsupportedObservedScenario: return "observer driver: unsupported scenario";
    case SignedAppObserverV2DriverError::invalidSchedule: return "observer driver: invalid schedule";
    case SignedAppObserverV2DriverError::alreadyStarted: return "observer driver: already started";
  }
  return "observer driver: error";
}

namespace {

void validateSchedule(const std::vector<SignedAppObserverV2DriverScheduleEntry>& schedule) {
  using Failure = SignedAppObserverV2DriverFailure;
  // Checked first, so an empty schedule is reported as a missing launch boundary and not as an
  // invalid schedule.
  if (std::none_of(schedule.begin(), schedule.end(), [](const auto& entry) {
        return entry.journey == SignedAppObserverV2Journey::campaignBinding;
      })) {
    throw Failure(SignedAppObserverV2DriverError::launchBoundaryMissing);
  }
  auto sorted = schedule;
  // The sort is stable so that entries with equal starts keep their places and the comparison
  // below reacts to order alone. Equal starts are still refused further down, as overlapping
  // windows.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.startOffsetMilliseconds < b.startOffsetMilliseconds;
  });
  if (sorted != schedule) throw Failure(SignedAppObserverV2DriverError::invalidSchedule);
  std::set<SignedAppObserverV2Journey> journeys;
  for (const auto& entry : schedule) journeys.insert(entry.journey);
  if (journeys.size() < schedule.size()) throw Failure(SignedAppObserverV2DriverError::invalidSchedule);
  for (const auto& entry : schedule) {
    if (entry.startOffsetMilliseconds < 0 || entry.startOffsetMilliseconds >= entry.endOffsetMilliseconds) {
      throw Failure(SignedAppObserverV2DriverError::invalidSchedule);
    }
  }
  // Comparing neighbours is enough because starts are already known to ascend and windows to be
  // non-empty. Windows [0, 1000) and [1000, 2000) pass, since 1000 < 1000 is false; a second start
  // of 999 is refused.
  for (std::size_t i = 1; i < schedule.size(); ++i) {
    if (schedule[i].startOffsetMilliseconds < schedule[i - 1].endOffsetMilliseconds) {
      throw Failure(SignedAppObserverV2DriverError::invalidSchedule);
    }
  }
}

}  // namespace

// The comma expression validates the binding before moving it into the const member. A bad
// schedule therefore throws before the action is stored or the timer is built.
SignedAppObserverV2DriverController::SignedAppObserverV2DriverController(SignedAppObserverV2DriverBinding binding,
                                                                         Clock& clock, Executor& main, Action action)
    : binding_((validateSchedule(binding.schedule), std::move(binding))),
      action_(std::move(action)),
      clock_(clock),
      timer_(clock, main) {}

void SignedAppObserverV2DriverController::start(double pollIntervalSeconds) {
  if (started_) throw SignedAppObserverV2DriverFailure(SignedAppObserverV2DriverError::alreadyStarted);
  // Set before the first poll, because poll() returns early while this is false.
  started_ = true;
  poll(static_cast<std::uint64_t>(clock_.uptime().count()));
  // A NaN interval is taken as the shortest, like any other interval below it.
  pollInterval_ = !(pollIntervalSeconds >= kMinimumPollSeconds) ? kMinimumPollSeconds
                  : pollIntervalSeconds > kMaximumPollSeconds    ? kMaximumPollSeconds
                                                                 : pollIntervalSeconds;
  // Adding 0.5 before the truncating cast rounds to the nearest nanosecond; 0.25 seconds becomes
  // 250,000,000.
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(pollInterval_ * 1e9 + 0.5));
  // The timer is a member: it cannot outlive the controller it polls.
  timer_.startRepeating(interval, [this] { poll(static_cast<std::uint64_t>(clock_.uptime().count())); });
}

void SignedAppObserverV2DriverController::poll(std::uint64_t monotonicNanoseconds) {
  // The start comparison also protects the unsigned subtraction below, which would wrap to a huge
  // elapsed time for a reading before the schedule start.
  if (!started_ || monotonicNanoseconds < binding_.scheduleStartedMonotonicNanoseconds || binding_.schedule.empty()) {
    return;
  }
  const auto elapsed =
      static_cast<std::int64_t>((monotonicNanoseconds - binding_.scheduleStartedMonotonicNanoseconds) / 1'000'000);
  // An entry whose window lies ahead matches neither branch and stays unhandled for a later poll.
  // With a window of [1000, 2000), a poll at 999 leaves it, one at 1000 dispatches it, and a first
  // poll at 2000 records it as missed. Windows are disjoint, so one call dispatches at most one
  // journey but can record several as missed.
  for (const auto& entry : binding_.schedule) {
    if (handled_.contains(entry.journey)) continue;
    // The campaign-binding entry only marks the launch boundary: it is handled like the others but
    // appears in neither the dispatched nor the missed list.
    const bool anchor = entry.journey == SignedAppObserverV2Journey::campaignBinding;
    if (elapsed >= entry.endOffsetMilliseconds) {
      handled_.insert(entry.journey);
      if (!anchor) missed_.push_back(entry.journey);
    } else if (elapsed >= entry.startOffsetMilliseconds) {
      // Marked before the action runs, so a poll made from inside the action cannot dispatch the
      // same journey again.
      handled_.insert(entry.journey);
      if (anchor) continue;
      dispatched_.push_back(entry.journey);
      const SignedAppObserverV2DriverScheduleEntry copy = entry;
      action_(copy);
    }
  }
}

// Leaves started_ set: start() still throws alreadyStarted afterwards, and a direct poll() still
// works.
void SignedAppObserverV2DriverController::stopTimer() { timer_.stop(); }

// The caller's form check is stored in the cdhash row, which lets one table serve documents with
// different hash lengths. The fixture loader uses the rows for decoding, for checking and for
// listing the object's keys, so a new row changes all three.
std::array<qa::DocumentField<SignedAppObserverV2DriverRunnerBinding>, 7> runnerFields(
    bool (*cdHashForm)(std::string_view)) {
  using Runner = SignedAppObserverV2DriverRunnerBinding;
  return {{
      {.key = "pid", .member = &Runner::pid, .minimum = 2},
      {.key = "uid", .member = &Runner::uid},
      {.key = "process_group_id", .member = &Runner::processGroupID, .minimum = 2},
      {.key = "start_time_ns", .member = &Runner::startTimeNanoseconds, .form = observer::isDecimalNanoseconds},
      {.key = "executable_sha256", .member = &Runner::executableSHA256, .form = qa::isDigestHex},
      {.key = "code_identity_sha256", .member = &Runner::codeIdentitySHA256, .form = qa::isDigestHex},
      {.key = "cdhash", .member = &Runner::cdHash, .form = cdHashForm},
  }};
}

}  // namespace roridud
