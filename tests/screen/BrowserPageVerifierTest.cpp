/*
 * Checks HardDeadlineBrowserPageVerifier against a scripted browser and a clock that moves only
 * when a test advances it. A request is spawned on a manual executor while the browser's query
 * runs on another thread, and the answer comes back to that executor, so a test has to pump it
 * before reading the outcome. Holding the browser keeps a question open while the clock moves,
 * which separates the verifier's own deadline from the browser's reply.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ScreenOutcome.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/BrowserPageQuery.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// A browser that answers at once, or, while held, not before the test lets it.
struct HeldBrowser final : BrowserPageQuery {
  std::optional<BrowserPageAnswer> query(std::int32_t process, std::string_view title,
                                         std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex);
    ++asked;
    askedProcess = process;
    askedTitle = title;
    askedTimeout = timeout;
    // Announced before the wait below, so waitAsked() can return while this query is still held.
    changed.notify_all();
    // The timeout is only recorded, not obeyed: a held query ends with release() and nothing else.
    changed.wait(lock, [this] { return !held; });
    return answer;
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  // Counts queries since the browser was made, not since the last call; false means the real-time
  // budget ran out.
  bool waitAsked(int times) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::processBudget, [&] { return asked >= times; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int asked = 0;
  std::int32_t askedProcess = 0;
  std::string askedTitle;
  std::chrono::milliseconds askedTimeout{};
  std::optional<BrowserPageAnswer> answer = BrowserPageAnswer{"https://Docs.Example.org/a?b=1#c", "normal"};
};

using Verified = std::optional<VerifiedBrowserPage>;

struct VerifierRig {
  void start(CapturableWindow window) {
    // Without the reset, the outcome of an earlier request would satisfy awaitOutcome() at once.
    outcome.reset();
    spawn<Verified>(main, verifier.resolveBrowserPage(std::move(window)),
                    [this](Outcome<Verified> done) { outcome.emplace(std::move(done)); });
    main.runUntilIdle();
  }
  // Runs the awaiting side's executor until the outcome arrives, within the budget.
  bool awaitOutcome() { return testing::awaitOutcomeOn(main, outcome); }
  std::optional<ScreenContextError> failure() const { return testing::screenFailureOf(outcome); }

  ManualExecutor main;
  // The verifier is given the clock and the browser's address, so both are declared before it and
  // outlive it.
  ManualClock clock;
  HeldBrowser browser;
  HardDeadlineBrowserPageVerifier verifier{&browser, HardDeadlineBrowserPageVerifier::kDefaultDeadlineSeconds, clock};
  std::optional<Outcome<Verified>> outcome;
};

CapturableWindow chromiumWindow() { return {7, 41, "chromium", "Chromium", "Docs - Chromium", 800, 600, true}; }

// The host is expected in lower case, while the hash covers the address exactly as the browser
// gave it, capitals, query and fragment included.
const VerifiedBrowserPage kDocs{"docs.example.org", crypto::sha256Hex(std::string_view("https://Docs.Example.org/a?b=1#c"))};

TEST(HardDeadlineBrowserPageVerifierTest, TheBrowserIsAskedAboutTheWindowAndAnswersWithinTheDeadline) {
  VerifierRig rig;
  rig.start(chromiumWindow());
  ASSERT_TRUE(rig.awaitOutcome());
  ASSERT_FALSE(rig.outcome->hasError());
  EXPECT_EQ(std::move(*rig.outcome).value(), kDocs);
  EXPECT_EQ(rig.browser.askedProcess, 41);
  EXPECT_EQ(rig.browser.askedTitle, "Docs - Chromium");
  EXPECT_EQ(rig.browser.askedTimeout, 350ms);

  // Not asked at all: an application that is no browser, a window of no known process.
  rig.start({8, 42, "mousepad", "Mousepad", "notes", 800, 600, false});
  ASSERT_TRUE(rig.awaitOutcome());
  ASSERT_FALSE(rig.outcome->hasError());
  EXPECT_EQ(std::move(*rig.outcome).value(), std::nullopt);
  CapturableWindow unknownProcess = chromiumWindow();
  // The application is still a browser, so a missing process is a failure and not the empty
  // success expected for the editor above.
  unknownProcess.processIdentifier.reset();
  rig.start(unknownProcess);
  ASSERT_TRUE(rig.awaitOutcome());
  EXPECT_EQ(rig.failure(), ScreenContextError::browserIdentityUnavailable);
  // A browser that answers nothing, and one whose window in front is private.
  struct Answer {
    std::optional<BrowserPageAnswer> said;
    ScreenContextError error;
  };
  // The private answer carries a complete address, so its mode alone causes the refusal.
  const Answer answers[] = {
      {std::nullopt, ScreenContextError::browserIdentityUnavailable},
      {BrowserPageAnswer{"https://docs.example.org/", "private"}, ScreenContextError::privateBrowserWindow},
  };
  for (const Answer& a : answers) {
    rig.browser.answer = a.said;
    rig.start(chromiumWindow());
    ASSERT_TRUE(rig.awaitOutcome());
    EXPECT_EQ(rig.failure(), a.error);
  }
  // One query for the first request and two from the loop; the editor and the window without a
  // process added none.
  EXPECT_EQ(rig.browser.asked, 3);
}

TEST(HardDeadlineBrowserPageVerifierTest, ABrowserThatDoesNotAnswerTimesOutAndHoldsTheNextQuestionBehindIt) {
  VerifierRig rig;
  rig.browser.held = true;
  rig.start(chromiumWindow());
  ASSERT_TRUE(rig.browser.waitAsked(1));
  rig.clock.advance(350ms);
  ASSERT_TRUE(rig.awaitOutcome());
  EXPECT_EQ(rig.failure(), ScreenContextError::browserIdentityTimedOut);

  // The next question waits behind the unanswered one and meets its own deadline there.
  rig.start(chromiumWindow());
  // The second deadline counts from its own start: nothing after 349 ms, a timeout at 349 + 1 =
  // 350 ms.
  rig.clock.advance(349ms);
  rig.main.runUntilIdle();
  EXPECT_FALSE(rig.outcome) << "answered before its deadline";
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.awaitOutcome());
  EXPECT_EQ(rig.failure(), ScreenContextError::browserIdentityTimedOut);

  // Once the browser answers, the late answer is dropped and a new question is answered.
  rig.browser.release();
  rig.start(chromiumWindow());
  ASSERT_TRUE(rig.awaitOutcome());
  ASSERT_FALSE(rig.outcome->hasError()) << static_cast<int>(rig.failure().value_or(ScreenContextError::notEnabled));
  EXPECT_EQ(std::move(*rig.outcome).value(), kDocs);

  ManualClock clock;
  struct Deadline {
    double given;
    double used;
  };
  // Given seconds are held between 0.02 and 1, and values inside pass unchanged. NaN compares
  // false with everything, so it needs its own row to show that it ends at the lower bound.
  const Deadline deadlines[] = {{5, 1}, {0, 0.02}, {std::nan(""), 0.02}, {0.35, 0.35}};
  for (const Deadline& d : deadlines) {
    EXPECT_EQ(HardDeadlineBrowserPageVerifier(&rig.browser, d.given, clock).deadlineSeconds(), d.used) << d.given;
  }
}

}  // namespace
}  // namespace roridud
