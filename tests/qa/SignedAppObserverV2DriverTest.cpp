/*
 * Checks how the driver controller turns a schedule and a time into calls of a dispatch handler.
 * The constructor validates the schedule, start() polls once and sets a timer, and every poll
 * hands over the journey whose window is open and records the closed ones that were never handed
 * over. A manual clock and executor replace real time, so ticks happen only when a test advances
 * the clock and runs the executor. The first test covers the journey names the schedule is built
 * from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"

namespace roridud {
namespace observer_driver_test {

using J = SignedAppObserverV2Journey;
using Entry = SignedAppObserverV2DriverScheduleEntry;
using std::chrono::milliseconds;

// Tests subtract up to 10 s from this unsigned value to get a time before the schedule, so it must
// stay well above that or the result wraps round.
constexpr std::uint64_t kScheduleStart = 2'000'000'000'000;  // 2,000 s of uptime

// The correlation is derived from the journey, so two entries made from the same arguments compare
// equal.
Entry driverEntry(J journey, std::int64_t start, std::int64_t end) {
  return Entry{journey, "corr-" + std::string(rawValue(journey)), "app", start, end};
}

// Fills in the fields these tests use and leaves the runner at its default.
SignedAppObserverV2DriverBinding driverBinding(std::vector<Entry> schedule,
                                               std::uint64_t start = kScheduleStart) {
  SignedAppObserverV2DriverBinding binding;
  binding.campaignID = "campaign-1";
  binding.nonce = std::string(64, 'a');
  binding.scenarioPlanSHA256 = std::string(64, 'b');
  binding.scheduleStartedMonotonicNanoseconds = start;
  binding.schedule = std::move(schedule);
  return binding;
}

// Converts an offset in the schedule to the uptime a poll takes: 1500 gives 2,001,500,000,000 ns.
std::uint64_t atMillisecond(std::int64_t elapsed) {
  return kScheduleStart + static_cast<std::uint64_t>(elapsed) * 1'000'000;
}

TEST(SignedAppObserverV2Journey, RawValuesAreExactAndInDeclarationOrder) {
  ASSERT_EQ(observer::allJourneys().size(), 22u);
  EXPECT_EQ(observer::allJourneys().front(), J::campaignBinding);
  EXPECT_EQ(observer::allJourneys().back(), J::clipboardUserRace);
  EXPECT_EQ(fromRawValue<J>("textedit-write"), J::textEditWrite);
  // The lookup is exact: it does not fold case, trim a trailing space, or accept an empty or
  // unknown text.
  for (const char* text : {"TextEdit-Write", "textedit-write ", "", "restart-pre"}) {
    EXPECT_EQ(fromRawValue<J>(text), std::nullopt) << text;
  }
  // Counts the text journeys, so adding one or classifying one differently has to be reflected
  // here.
  int text = 0;
  for (const J journey : observer::allJourneys()) text += observer::isTextJourney(journey) ? 1 : 0;
  EXPECT_EQ(text, 7);
}

TEST(SignedAppObserverV2DriverController, RefusesSchedulesThatBreakAnInvariant) {
  const auto anchor = driverEntry(J::campaignBinding, 0, 1000);
  struct Case {
    const char* name;
    std::vector<Entry> schedule;
    std::optional<SignedAppObserverV2DriverError> error;
  };
  // Windows include their start and exclude their end. After an anchor of 0 to 1000, a start of
  // 999 overlaps and is refused, while 1000 touches and passes. The rows that expect
  // invalidSchedule all contain the anchor, so its absence cannot be what they are refused for.
  const std::vector<Case> cases = {
      {"no anchor, otherwise valid", {driverEntry(J::answerRender, 0, 1000)},
       SignedAppObserverV2DriverError::launchBoundaryMissing},
      {"same start", {anchor, driverEntry(J::answerRender, 0, 2000)}, SignedAppObserverV2DriverError::invalidSchedule},
      {"out of start order", {driverEntry(J::answerRender, 1000, 2000), anchor},
       SignedAppObserverV2DriverError::invalidSchedule},
      {"a journey twice",
       {anchor, driverEntry(J::answerRender, 1000, 2000), driverEntry(J::answerRender, 2000, 3000)},
       SignedAppObserverV2DriverError::invalidSchedule},
      {"start equal to end", {anchor, driverEntry(J::answerRender, 1000, 1000)},
       SignedAppObserverV2DriverError::invalidSchedule},
      {"negative start", {driverEntry(J::answerRender, -5, 0), driverEntry(J::campaignBinding, 0, 1000)},
       SignedAppObserverV2DriverError::invalidSchedule},
      {"overlap by one millisecond", {anchor, driverEntry(J::answerRender, 999, 2000)},
       SignedAppObserverV2DriverError::invalidSchedule},
      {"touching windows", {anchor, driverEntry(J::answerRender, 1000, 2000)}, std::nullopt},
  };
  // Shared by all cases because no controller is started here, so no timer is ever set on them.
  ManualClock clock;
  ManualExecutor main;
  for (const Case& c : cases) {
    try {
      SignedAppObserverV2DriverController controller(driverBinding(c.schedule), clock, main, [](const Entry&) {});
      // Reached only when the constructor accepted the schedule.
      EXPECT_FALSE(c.error.has_value()) << c.name;
    } catch (const SignedAppObserverV2DriverFailure& failure) {
      // Must stop the test when no error was expected, because the next line reads the optional.
      ASSERT_TRUE(c.error.has_value()) << c.name;
      EXPECT_EQ(failure.code(), *c.error) << c.name;
    }
  }
}

// One schedule polled at chosen times: what each poll dispatches and misses, and that nothing is handed over twice.
TEST(SignedAppObserverV2DriverController, DispatchesEachOpenWindowOnceAndRecordsClosedOnesAsMissed) {
  // The windows touch except for a gap from 4000 to 5000, which gives the polls a time when
  // nothing is open.
  const std::vector<Entry> schedule = {
      driverEntry(J::campaignBinding, 0, 1000),   driverEntry(J::answerRender, 1000, 2000),
      driverEntry(J::voicePreview, 2000, 3000),   driverEntry(J::responseSilent, 3000, 4000),
      driverEntry(J::resultSlipVisible, 5000, 6000),
  };
  // The lists hold what this one poll adds, not the totals so far.
  struct Poll {
    std::optional<std::uint64_t> time;  // none: a time before the schedule start
    std::vector<J> dispatched;
    std::vector<J> missed;
  };
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  // At 3000 voice-preview has just ended and response-silent has just begun, so one poll misses
  // the first and dispatches the second. A poll at 5500 finds three windows closed and the last
  // one, 5000 to 6000, open. Missed journeys are recorded in schedule order.
  const std::vector<Case> cases = {
      {"before the schedule start nothing happens",
       {{std::nullopt, {}, {}}, {atMillisecond(999), {}, {}}}},
      {"exactly at the start offset dispatches, exactly at the end offset misses",
       {{atMillisecond(1000), {J::answerRender}, {}}, {atMillisecond(3000), {J::responseSilent}, {J::voicePreview}},
        {atMillisecond(3000), {}, {}}}},
      {"one late poll misses every closed window and dispatches the open one",
       {{atMillisecond(5500), {J::resultSlipVisible}, {J::answerRender, J::voicePreview, J::responseSilent}}}},
      {"a gap between windows dispatches nothing; after everything further polls change nothing",
       {{atMillisecond(4500), {}, {J::answerRender, J::voicePreview, J::responseSilent}},
        {atMillisecond(4999), {}, {}}, {atMillisecond(5000), {J::resultSlipVisible}, {}},
        {atMillisecond(90'000), {}, {}}}},
  };
  for (const Case& c : cases) {
    // Ten seconds before the schedule start, so the poll made inside start() finds nothing. The
    // clock is never advanced, which leaves the explicit polls below as the only ones.
    ManualClock clock(Date{}, std::chrono::nanoseconds(kScheduleStart - 10'000'000'000));
    ManualExecutor main;
    std::vector<J> calls;
    SignedAppObserverV2DriverController controller(driverBinding(schedule), clock, main,
                                                   [&calls](const Entry& entry) { calls.push_back(entry.journey); });
    // Needed because a controller that has not been started ignores poll().
    controller.start(5);
    ASSERT_TRUE(controller.dispatchedJourneys().empty()) << c.name;
    std::size_t dispatchedBefore = 0;
    std::size_t missedBefore = 0;
    for (const Poll& poll : c.polls) {
      controller.poll(poll.time.value_or(kScheduleStart - 1));
      const auto& dispatched = controller.dispatchedJourneys();
      const auto& missed = controller.missedJourneys();
      // Both lists only grow, so the part beyond the previous size is what this poll added.
      EXPECT_EQ(std::vector<J>(dispatched.begin() + static_cast<std::ptrdiff_t>(dispatchedBefore), dispatched.end()),
                poll.dispatched)
          << c.name;
      EXPECT_EQ(std::vector<J>(missed.begin() + static_cast<std::ptrdiff_t>(missedBefore), missed.end()), poll.missed)
          << c.name;
      dispatchedBefore = dispatched.size();
      missedBefore = missed.size();
    }
    // The handler was called once for each dispatched journey and in the same order.
    EXPECT_EQ(calls, controller.dispatchedJourneys()) << c.name;
    // The anchor marks the launch boundary. It is neither handed over nor counted as missed, even
    // when its window has long closed.
    for (const J journey : controller.dispatchedJourneys()) {
      EXPECT_NE(journey, J::campaignBinding) << c.name;
    }
    for (const J journey : controller.missedJourneys()) {
      EXPECT_NE(journey, J::campaignBinding) << c.name;
    }
  }
}

TEST(SignedAppObserverV2DriverController, StartPollsAtOnceAndTheTimerRunsAtTheClampedInterval) {
  struct Case {
    double interval;
    double expected;
  };
  // The interval is held between 0.01 s and 0.25 s: 0 is raised, 5 is lowered and 0.025 is kept.
  for (const Case c : {Case{0, 0.01}, Case{5, 0.25}, Case{0.025, 0.025}}) {
    // The schedule started 1.99 s ago: the anchor's window has closed, answer-render's is open and voice-preview's
    // opens in 10 ms, so the first tick, whatever the interval, dispatches it.
    ManualClock clock(Date{}, std::chrono::nanoseconds(atMillisecond(1990)));
    ManualExecutor main;
    std::vector<Entry> calls;
    SignedAppObserverV2DriverController controller(
        driverBinding({driverEntry(J::campaignBinding, 0, 1000), driverEntry(J::answerRender, 1000, 2000),
                       driverEntry(J::voicePreview, 2000, 3000)}),
        clock, main, [&calls](const Entry& entry) { calls.push_back(entry); });
    EXPECT_FALSE(controller.isStarted());
    controller.start(c.interval);
    ASSERT_EQ(calls.size(), 1u) << "dispatched during start itself";
    EXPECT_EQ(calls[0], driverEntry(J::answerRender, 1000, 2000));
    EXPECT_TRUE(controller.missedJourneys().empty()) << "the anchor is never counted as missed";
    EXPECT_DOUBLE_EQ(controller.pollIntervalSeconds(), c.expected);

    // Adding 0.5 rounds to the nearest nanosecond. Plain truncation could lose one if the product
    // fell just short, and the checks below are exact to the nanosecond.
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(c.expected * 1e9 + 0.5));
    clock.advance(interval - std::chrono::nanoseconds(1));
    // Runs whatever the clock has made due, so a tick that came too early would show up in the
    // count.
    main.runUntilIdle();
    ASSERT_EQ(calls.size(), 1u) << "no tick before one interval, interval " << c.interval;
    clock.advance(std::chrono::nanoseconds(1));
    main.runUntilIdle();
    ASSERT_EQ(calls.size(), 2u) << "the tick at one interval, interval " << c.interval;
    // The tick falls at 2000, 2240 or 2015 ms, depending on the interval, and all three lie in the
    // voice-preview window of 2000 to 3000.
    EXPECT_EQ(calls[1].journey, J::voicePreview);

    // EXPECT_THROW checks only the type, so the inner handler checks the code and throws again.
    EXPECT_THROW(
        {
          try {
            controller.start(0.025);
          } catch (const SignedAppObserverV2DriverFailure& failure) {
            EXPECT_EQ(failure.code(), SignedAppObserverV2DriverError::alreadyStarted);
            throw;
          }
        },
        SignedAppObserverV2DriverFailure);
    EXPECT_TRUE(controller.timerRunning()) << "the first timer keeps running";
    EXPECT_DOUBLE_EQ(controller.pollIntervalSeconds(), c.expected);
    controller.stopTimer();
    EXPECT_FALSE(controller.timerRunning());
  }
}

TEST(SignedAppObserverV2DriverController, PollBeforeStartDoesNothing) {
  ManualClock clock;
  ManualExecutor main;
  int calls = 0;
  SignedAppObserverV2DriverController controller(
      driverBinding({driverEntry(J::campaignBinding, 0, 1000), driverEntry(J::answerRender, 1000, 2000)}), clock,
      main, [&calls](const Entry&) { ++calls; });
  // 1500 ms lies inside the answer-render window, so a started controller would dispatch here.
  controller.poll(atMillisecond(1500));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(controller.missedJourneys().empty());
}

}  // namespace observer_driver_test
}  // namespace roridud
