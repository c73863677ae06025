/*
 * Tests how one question is put to several personal context sources, how their answers are raced
 * against a soft deadline, and how the hits are fused into one ranked list. The fixture builds
 * hubs over scripted sources, starts retrievals on a serial queue and reads the bundle through a
 * future. Time is split: the deadline runs on a manual clock, source delays on the real one, so
 * tests wait for a state before they advance the clock. Later tests take the race, the retrieval
 * operation and the broker by themselves, where results need no threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextEvidenceBroker.hpp"
#include "context/ContextHub.hpp"
#include "context/ContextRetrievalRace.hpp"
#include "context/ContextSourceError.hpp"
#include "ContextTestSources.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::context_test {
namespace {

using namespace std::chrono_literals;
using State = ContextSourceAvailabilityState;

// One line per source: identifier, state, count, detail. An empty detail leaves a trailing space,
// as in "a available 1 ".
std::vector<std::string> lines(const ContextBundle& bundle) {
  std::vector<std::string> result;
  for (const ContextSourceAvailability& source : bundle.sources) {
    result.push_back(source.sourceID + " " + std::string(rawValue(source.state)) + " " +
                     std::to_string(source.resultCount) + " " + source.detail);
  }
  return result;
}

// Keeps the order of the hits, so comparisons check the ranking as well as the selection.
std::vector<std::string> recordsOf(const ContextBundle& bundle) {
  std::vector<std::string> result;
  for (const ContextHit& hit : bundle.hits) result.push_back(hit.sourceID + "/" + hit.recordID);
  return result;
}

ContextQuery query(std::string text = "what do I drink", std::int64_t topK = 16,
                   std::set<std::string> classes = {"fact"}) {
  return ContextQuery{std::move(text), topK, std::move(classes), {}};
}

// The hub on a manual clock (its deadline fires only when a test advances it, so no test races the machine's
// speed); the sources sleep on the real clock.
class ContextHubTest : public ::testing::Test {
 protected:
  // Gives the source one hit, "r1", so an untouched source reports "available 1". Tests change
  // hits, delay or failure before they ask.
  std::shared_ptr<ScriptedSource> source(std::string id, std::set<std::string> classes = {"fact"}) {
    auto made = std::make_shared<ScriptedSource>(manifestOf(id, std::move(classes)), SystemClock::shared());
    made->hits = {hitOf(id, "r1", kNow)};
    return made;
  }

  std::unique_ptr<ContextHub> hub(const std::vector<std::shared_ptr<ScriptedSource>>& sources,
                                  std::int64_t deadline = 150,
                                  std::shared_ptr<ContextTombstoneIndex> tombstones = nullptr) {
    // The range constructor converts the pointers to the base type. Source and test share
    // ownership, so a test can inspect a source after its hub is gone.
    return std::make_unique<ContextHub>(kOwner, std::vector<std::shared_ptr<PersonalContextSource>>(sources.begin(), sources.end()),
                                        deadline, std::move(tombstones), pool, clock);
  }

  std::future<ContextBundle> start(ContextHub& hub, ContextQuery asked, CancellationToken token = {}) {
    // Shared with the completion callback, which may run after this function has returned.
    auto done = std::make_shared<std::promise<ContextBundle>>();
    std::future<ContextBundle> future = done->get_future();
    spawn<ContextBundle>(caller, hub.retrieve(std::move(asked), std::move(token)),
                         [done](Outcome<ContextBundle> outcome) { done->set_value(std::move(outcome).value()); });
    return future;
  }

  // Blocks until the bundle is there, so a hub made as a temporary in the call, as in
  // ask(*hub(...)), lives through its retrieval.
  ContextBundle ask(ContextHub& hub, ContextQuery asked = query()) {
    std::future<ContextBundle> future = start(hub, std::move(asked));
    EXPECT_EQ(future.wait_for(testing::processBudget), std::future_status::ready);
    return future.get();
  }

  // For state that other threads change. A failed ASSERT here leaves just this function; the
  // calling test goes on with the failure recorded.
  static void waitUntil(const std::function<bool()>& condition) {
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!condition() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(condition());
  }

  // Members are destroyed in reverse order: first the queue, then the pool, and the clock last, so
  // it outlives both executors.
  ManualClock clock{kNow};
  ThreadPool pool{"context-test", 4};
  SerialQueue caller{"context-caller"};
};

TEST_F(ContextHubTest, ConstructionRefusesOtherOwnersAndRepeatedSourcesAndClampsTheDeadline) {
  // The deadline is held within 1 to 150 ms: 0 becomes 1 and 500 becomes 150.
  EXPECT_EQ(hub({source("a")}, 0)->softDeadlineMilliseconds(), 1);
  EXPECT_EQ(hub({source("a")}, 500)->softDeadlineMilliseconds(), 150);
  try {
    (void)hub({source("a"), source("b"), source("a")});
    ADD_FAILURE() << "built";
  } catch (const ContextSourceError& error) {
    EXPECT_EQ(error, context_source_error::duplicateSource("a"));
  }
  auto stranger = std::make_shared<ScriptedSource>(manifestOf("b"), SystemClock::shared(), OwnerID("owner-2"));
  // The list also repeats "a", but the foreign owner is the error reported.
  std::vector<std::shared_ptr<PersonalContextSource>> sources{source("a"), stranger, source("a")};
  try {
    ContextHub built(kOwner, sources, 150, nullptr, pool, clock);
    ADD_FAILURE() << "built";
  } catch (const ContextSourceError& error) {
    EXPECT_EQ(error.code(), ContextSourceErrorCode::ownerMismatch);
  }
}

// Source "b" holds just "style", which the first two queries do not ask for, yet it gets a line as
// well: the query is refused before sources are chosen. Lines come sorted by identifier although
// the hub was given "b" first.
TEST_F(ContextHubTest, AMalformedQueryIsRefusedForEverySourceOfTheHub) {
  auto a = source("a");
  auto b = source("b", {"style"});
  auto searched = hub({b, a});
  const std::string refused = "invalid_response 0 Context query was empty or exceeded the size bound.";
  // Malformed in three ways: blank text, 8193 bytes of text, and no data class.
  for (const ContextQuery& malformed : {query(" \n\t "), query(std::string(8193, 'x')), query("tea", 16, {})}) {
    const ContextBundle bundle = ask(*searched, malformed);
    EXPECT_EQ(lines(bundle), (std::vector<std::string>{"a " + refused, "b " + refused}));
    EXPECT_EQ(bundle.elapsedMilliseconds, 0);
    EXPECT_TRUE(bundle.hits.empty());
  }
  EXPECT_TRUE(a->queries.empty());
  // The bound applies after trimming: 8194 characters with the outer blank and line feed, 8192
  // without. This valid query goes to "a" alone, because "b" has no "fact".
  EXPECT_EQ(lines(ask(*searched, query(" " + std::string(8192, 'x') + "\n"))),
            (std::vector<std::string>{"a available 1 "}));
}

TEST_F(ContextHubTest, OnlyTheFourBestReadableCitingSourcesAreAsked) {
  // Listed from "d" to "a" and placed behind the others, so the expected order cannot come from
  // the order of registration.
  std::vector<std::shared_ptr<ScriptedSource>> local;
  for (const char* id : {"d", "c", "b", "a"}) local.push_back(source(id));
  auto external = source("e");
  auto degraded = source("f", {"fact", "style", "lexicon"});
  auto uncited = source("g");
  auto unreadable = source("h");
  {
    PersonalContextSourceManifest m = manifestOf("e");
    m.trustZone = ContextTrustZone::externalPersonal;
    external = std::make_shared<ScriptedSource>(m, SystemClock::shared());
    // Offers all three classes of the query where the local ones offer one, and still loses to
    // them because its health is degraded.
    m = manifestOf("f", {"fact", "style", "lexicon"});
    m.health.state = ContextSourceHealthState::degraded;
    degraded = std::make_shared<ScriptedSource>(m, SystemClock::shared());
    m = manifestOf("g");
    m.supportsCitations = false;
    uncited = std::make_shared<ScriptedSource>(m, SystemClock::shared());
    m = manifestOf("h");
    m.readCapabilities.clear();
    unreadable = std::make_shared<ScriptedSource>(m, SystemClock::shared());
  }
  std::vector<std::shared_ptr<ScriptedSource>> all{external, degraded, uncited, unreadable};
  all.insert(all.end(), local.begin(), local.end());
  const ContextBundle bundle = ask(*hub(all), query("tea", 16, {"fact", "style", "lexicon"}));
  EXPECT_EQ(lines(bundle), (std::vector<std::string>{"a available 1 ", "b available 1 ", "c available 1 ",
                                                     "d available 1 "}));
  for (const auto& left : {external, degraded, uncited, unreadable}) EXPECT_TRUE(left->queries.empty());

  // Sources that cannot cite or cannot be read are left out entirely, without a line that explains
  // it.
  const ContextBundle none = ask(*hub({uncited, unreadable}));
  EXPECT_TRUE(none.sources.empty());
}

TEST_F(ContextHubTest, EachWayASourceFailsChangesOnlyItsOwnLine) {
  struct Case {
    const char* name;
    // Receives the manifest and a probe source; what it sets on them is carried over to the source
    // under test.
    std::function<void(PersonalContextSourceManifest&, ScriptedSource*)> arrange;
    std::string line;
    bool called;
  };
  // A source known to be unavailable is not called, and its health detail, or a default text,
  // becomes the line. One that disconnects when called is also unavailable, while other errors and
  // unacceptable answers become invalid_response. In the last case the source does hold "style",
  // but the query asked for "fact".
  const std::vector<Case> cases{
      {"unavailable with a detail",
       [](PersonalContextSourceManifest& m, ScriptedSource*) {
         m.health = {ContextSourceHealthState::unavailable, kNow, "Signed out."};
       },
       "x unavailable 0 Signed out.", false},
      {"unavailable without one",
       [](PersonalContextSourceManifest& m, ScriptedSource*) { m.health.state = ContextSourceHealthState::unavailable; },
       "x unavailable 0 Context source is unavailable.", false},
      {"disconnected", [](PersonalContextSourceManifest&, ScriptedSource* s) { s->failure = ScriptedSource::Failure::disconnected; },
       "x unavailable 0 Server went away.", true},
      {"any other error", [](PersonalContextSourceManifest&, ScriptedSource* s) { s->failure = ScriptedSource::Failure::other; },
       "x invalid_response 0 Context source response was rejected.", true},
      {"51 hits", [](PersonalContextSourceManifest&, ScriptedSource* s) { s->hits.assign(51, s->hits.front()); },
       "x invalid_response 0 Context source response was rejected.", true},
      {"a hit of an unrequested class",
       [](PersonalContextSourceManifest& m, ScriptedSource* s) {
         m.dataClasses.insert("style");
         s->hits.front().dataClass = "style";
       },
       "x invalid_response 0 Context source response was rejected.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalContextSourceManifest manifest = manifestOf("x");
    // The manifest goes in at construction and the case may still change it, so hits and failure
    // are collected on a probe first and the real source is made afterwards.
    ScriptedSource probe(manifest, SystemClock::shared());
    probe.hits = {hitOf("x", "r1", kNow)};
    c.arrange(manifest, &probe);
    auto failing = std::make_shared<ScriptedSource>(manifest, SystemClock::shared());
    failing->hits = probe.hits;
    failing->failure = probe.failure;
    auto good = source("good");
    // The healthy source runs beside the failing one each time; its line and hit must stay the
    // same.
    const ContextBundle bundle = ask(*hub({failing, good}));
    EXPECT_EQ(lines(bundle), (std::vector<std::string>{"good available 1 ", c.line}));
    EXPECT_EQ(recordsOf(bundle), std::vector<std::string>{"good/r1"});
    EXPECT_EQ(failing->queries.size(), c.called ? 1U : 0U);
  }
}

TEST_F(ContextHubTest, ARemoteSourceIsToldOnlyTheQuerysContentWordsAndNothingWhenNoneIsLeft) {
  PersonalContextSourceManifest manifest = manifestOf("remote");
  // The stdio transport makes the source count as remote, which is what triggers the reduced
  // query.
  manifest.transport = PersonalContextTransport::stdio;
  auto remote = std::make_shared<ScriptedSource>(manifest, SystemClock::shared());
  remote->hits = {hitOf("remote", "r1", kNow)};
  auto local = source("local");
  auto searched = hub({remote, local});

  const ContextBundle asked = ask(*searched, query("Please delete the Tea notes for Anna"));
  ASSERT_EQ(remote->queries.size(), 1U);
  // Lower case, sorted, and without "please", "delete", "the" and "for". The local source receives
  // the text unchanged.
  EXPECT_EQ(remote->queries[0].text, "anna notes tea");
  EXPECT_EQ(local->queries.back().text, "Please delete the Tea notes for Anna");
  EXPECT_EQ(lines(asked), (std::vector<std::string>{"local available 1 ", "remote available 1 "}));

  // No word of this query is left to disclose, so the remote source is not called and its query
  // count stays at 1. It is still reported as available, with a detail that says why it has no
  // hits.
  const ContextBundle none = ask(*searched, query("please delete this"));
  EXPECT_EQ(remote->queries.size(), 1U);
  EXPECT_EQ(lines(none), (std::vector<std::string>{
                             "local available 1 ",
                             "remote available 0 No bounded search terms were disclosed to this remote source."}));
}

TEST_F(ContextHubTest, ForgottenRecordsAreDroppedAndNotCounted) {
  auto a = source("a");
  a->hits = {hitOf("a", "r1", kNow), hitOf("a", "r2", kNow), hitOf("a", "r3", kNow)};
  auto tombstones = std::make_shared<ContextTombstoneIndex>();
  // "*" matches the record in any source, so "r2" goes. The next entry names another source, so
  // the "r3" of "a" stays, and two of three hits are counted.
  tombstones->insert("*", "r2");
  tombstones->insert("other", "r3");
  const ContextBundle bundle = ask(*hub({a}, 150, tombstones));
  EXPECT_EQ(lines(bundle),
            std::vector<std::string>{"a available 2 One or more exact forgotten records were suppressed."});
  EXPECT_EQ(recordsOf(bundle), (std::vector<std::string>{"a/r1", "a/r3"}));
}

TEST_F(ContextHubTest, EachSourceIsAskedForOneToTwentyHitsOfItsOwnClasses) {
  auto a = source("a", {"fact", "lexicon"});
  auto searched = hub({a});
  // A topK of 0 still asks the source for one hit. The hit is counted in the source's line but
  // left out of the bundle.
  const ContextBundle none = ask(*searched, query("tea", 0, {"fact", "style"}));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(lines(none), std::vector<std::string>{"a available 1 "});
  (void)ask(*searched, query("tea", 100, {"fact", "style"}));
  ASSERT_EQ(a->queries.size(), 2U);
  EXPECT_EQ(a->queries[0].topK, 1);
  EXPECT_EQ(a->queries[1].topK, 20);
  // The classes sent are those both sides share: "fact" and "style" asked, "fact" and "lexicon"
  // held, so "fact".
  EXPECT_EQ(a->queries[1].dataClasses, std::set<std::string>{"fact"});
}

TEST_F(ContextHubTest, TheDeadlineReportsTheSourcesThatHadNotAnswered) {
  auto fast = source("c-fast");
  auto failing = source("a-failing");
  failing->failure = ScriptedSource::Failure::other;
  auto hanging = source("b-hanging");
  // An hour of real time, so this source ends by being cancelled, not by answering.
  hanging->delay = 1h;
  auto late = source("d-late");
  late->delay = 50ms;
  // Sleeps its 50 ms through even when cancelled, so it ends after the bundle has been delivered
  // without it.
  late->ignoresCancellation = true;
  auto searched = hub({fast, failing, hanging, late}, 40);
  std::future<ContextBundle> bundle = start(*searched, query());
  // The deadline is armed on the hub's own sequence: advanced before it is, the clock would pass it by. The late
  // source must have been asked too: on a loaded machine its task could otherwise start only after the deadline,
  // find the retrieval over and never ask it, and the wait for its end below would wait for nothing.
  waitUntil([&] {
    return fast->finished == 1 && failing->finished == 1 && hanging->asked() == 1 && late->asked() == 1 &&
           clock.pendingTimerCount() > 0;
  });
  // Their answers taken first, or the deadline would find them pending too.
  ASSERT_TRUE(fast->answerTaken(testing::processBudget));
  ASSERT_TRUE(failing->answerTaken(testing::processBudget));
  // Two answers out of four do not complete the bundle; the clock has not moved yet.
  EXPECT_EQ(bundle.wait_for(0s), std::future_status::timeout);
  // Exactly the deadline of 40 ms is enough to fire it.
  clock.advance(40ms);
  ASSERT_EQ(bundle.wait_for(testing::processBudget), std::future_status::ready);
  const ContextBundle ended = bundle.get();
  const std::string skipped = "timed_out 0 Context source exceeded the soft deadline and was skipped.";
  EXPECT_EQ(lines(ended), (std::vector<std::string>{"a-failing invalid_response 0 Context source response was rejected.",
                                                    "b-hanging " + skipped, "c-fast available 1 ", "d-late " + skipped}));
  EXPECT_EQ(recordsOf(ended), std::vector<std::string>{"c-fast/r1"});
  // Both tasks must have ended before the sources and the pool go away. For the hanging one this
  // also shows that the cancellation reached it.
  waitUntil([&] { return hanging->finished == 1 && late->finished == 1; });
}

TEST_F(ContextHubTest, APrivacyBoundaryEndsRetrievalsAndRefusesNewOnesUntilItIsLifted) {
  auto hanging = source("a");
  hanging->delay = 1h;
  auto searched = hub({hanging});
  std::future<ContextBundle> bundle = start(*searched, query());
  waitUntil([&] { return hanging->asked() == 1; });
  // Completes the running retrieval with a revoked line and, until it is lifted, turns away new
  // ones.
  searched->revokeActiveRetrievals();
  ASSERT_EQ(bundle.wait_for(testing::processBudget), std::future_status::ready);
  EXPECT_EQ(lines(bundle.get()), std::vector<std::string>{"a unavailable 0 Context retrieval authority was revoked."});

  const std::vector<std::string> suspended{"a unavailable 0 Context retrieval is suspended by a privacy boundary."};
  // The suspension does not lapse with time; ten minutes later it still holds.
  clock.advance(10min);
  EXPECT_EQ(lines(ask(*searched)), suspended);
  // A malformed query is reported as such even during the suspension, so that check comes first.
  EXPECT_EQ(lines(ask(*searched, query(""))),
            std::vector<std::string>{"a invalid_response 0 Context query was empty or exceeded the size bound."});
  searched->resumeRetrievals();
  hanging->delay = 0s;
  EXPECT_EQ(lines(ask(*searched)), std::vector<std::string>{"a available 1 "});
  // Two runs in all, the revoked one and the last: the queries refused in between never reached
  // the source.
  waitUntil([&] { return hanging->finished == 2; });
}

TEST_F(ContextHubTest, CancellingTheCallerEndsItsRetrievalOnceEvenBesideARevocation) {
  auto hanging = source("a");
  hanging->delay = 1h;
  auto searched = hub({hanging});
  // First the caller's cancellation alone, then together with a revocation from another thread.
  // The hub is used again in the second round, so cancelling one caller does not suspend it.
  for (bool alsoRevoked : {false, true}) {
    // Hides the fixture's queue of the same name inside the loop; start still uses the queue.
    CancellationSource caller;
    std::future<ContextBundle> bundle = start(*searched, query(), caller.token());
    // The count carries over between rounds: one call in the first, two in the second.
    waitUntil([&] { return hanging->asked() == (alsoRevoked ? 2U : 1U); });
    // Runs beside the cancel below, so either may come first; the bundle has to read the same in
    // both orders.
    std::thread revoking([&] {
      if (alsoRevoked) searched->revokeActiveRetrievals();
    });
    caller.cancel();
    revoking.join();
    ASSERT_EQ(bundle.wait_for(testing::processBudget), std::future_status::ready);
    EXPECT_EQ(lines(bundle.get()), std::vector<std::string>{"a unavailable 0 Context retrieval authority was revoked."});
  }
  waitUntil([&] { return hanging->finished == 2; });
}

// The race on its own: which calls complete it, and what the bundle then says.
TEST(ContextRetrievalRaceTest, CompletesOnceAndCountsWhatEachSourceDelivered) {
  ManualClock clock{kNow};
  // The race awaits "a" and "b" with an empty zone map and reads its time from the clock above.
  const auto race = [&](Promise<ContextBundle> promise, std::int64_t topK = 16) {
    return std::make_shared<ContextRetrievalRace>(std::move(promise), std::set<std::string>{"a", "b"}, topK, 150,
                                                  std::map<std::string, ContextTrustZone>{}, clock);
  };
  // The future's awaiter functions are called directly, without a coroutine. Taking the result is
  // valid once it has settled.
  const auto settled = [](Future<ContextBundle>& future) { return future.await_ready(); };
  const auto take = [](Future<ContextBundle>& future) { return future.await_resume(); };

  Promise<ContextBundle> answered;
  Future<ContextBundle> answeredBundle = answered.future();
  // A topK of 1 separates count from content: "b" delivers three hits and is reported with 3,
  // while the bundle keeps only "b/r1".
  auto first = race(answered, 1);
  first->accept({"b", {hitOf("b", "r1", kNow), hitOf("b", "r2", kNow), hitOf("b", "r3", kNow)}, State::available, ""});
  // A second answer from "b" changes nothing, and neither does one from "z", which was not asked.
  // The race still waits for "a".
  first->accept({"b", {}, State::invalidResponse, "again"});
  first->accept({"z", {}, State::available, "not asked"});
  EXPECT_FALSE(settled(answeredBundle));
  first->accept({"a", {}, State::invalidResponse, "Context source response was rejected."});
  ASSERT_TRUE(settled(answeredBundle));
  // Expiring and cancelling a completed race have no effect; the bundle below shows neither.
  first->expire();
  first->cancel();
  const ContextBundle bundle = take(answeredBundle);
  EXPECT_EQ(lines(bundle), (std::vector<std::string>{"a invalid_response 0 Context source response was rejected.",
                                                     "b available 3 "}));
  EXPECT_EQ(recordsOf(bundle), std::vector<std::string>{"b/r1"});

  Promise<ContextBundle> revoked;
  Future<ContextBundle> revokedBundle = revoked.future();
  auto operation = std::make_shared<ContextRetrievalOperation>();
  // Cancelled before a race is bound. Binding then returns false but still completes the race as
  // revoked, so its caller is not left waiting.
  operation->cancel();
  EXPECT_TRUE(operation->authorization()->isRevoked());
  EXPECT_FALSE(operation->bind(race(revoked)));
  EXPECT_EQ(lines(take(revokedBundle)),
            (std::vector<std::string>{"a unavailable 0 Context retrieval authority was revoked.",
                                      "b unavailable 0 Context retrieval authority was revoked."}));
  CancellationSource task;
  // A task handed to a cancelled operation is refused and cancelled at once, so it cannot run on
  // unnoticed.
  EXPECT_FALSE(operation->track(Uuid::random(), task));
  EXPECT_TRUE(task.isCancelled());

  Promise<ContextBundle> expired;
  Future<ContextBundle> expiredBundle = expired.future();
  auto live = std::make_shared<ContextRetrievalOperation>();
  EXPECT_TRUE(live->bind(race(expired)));
  // An answer without hits is an answer: "b" ends as available with 0, while the silent "a" is
  // timed out.
  live->deliverableRace()->accept({"b", {}, State::available, ""});
  // Becomes the elapsed time in the bundle, 3.0 ms, measured on the manual clock.
  clock.advance(3ms);
  live->expire();
  // Comes after the expiry and so changes nothing: the lines read timed out, not revoked.
  live->cancel();
  const ContextBundle late = take(expiredBundle);
  EXPECT_EQ(lines(late), (std::vector<std::string>{
                             "a timed_out 0 Context source exceeded the soft deadline and was skipped.",
                             "b available 0 "}));
  EXPECT_EQ(late.elapsedMilliseconds, 3.0);
  // Once ended, the operation hands out no race, so late answers have nowhere to go.
  EXPECT_EQ(live->deliverableRace(), nullptr);
}

TEST(ContextEvidenceBrokerTest, OneLocatorOfTwoSourcesFoldsIntoOneEntryWithTheMoreTrustedHit) {
  ContextHit local = hitOf("local", "r1", kNow);
  // Five seconds newer than the local hit and with the same locator after the next line, so the
  // zone must decide, not the age.
  ContextHit remote = hitOf("remote", "r9", kNow.adding(5));
  remote.citation.locator = local.citation.locator;
  ContextHit other = hitOf("remote", "r2", kNow);
  ContextHit tabbed = hitOf("remote", "r3", kNow);
  // A tab makes the text invalid, so this hit is dropped although it is first in its source's
  // list.
  tabbed.untrustedText = "a\tb";
  const std::map<std::string, std::vector<ContextHit>> hits{{"local", {local}}, {"remote", {tabbed, other, remote}}};
  const std::map<std::string, ContextTrustZone> zones{{"local", ContextTrustZone::localPersonal},
                                                      {"remote", ContextTrustZone::externalPersonal}};
  // Four hits go in and two come out: the tabbed one is invalid, and the two with a common locator
  // become one entry, represented by the local hit.
  EXPECT_EQ(ContextEvidenceBroker::fuse(hits, zones, 5, kNow), (std::vector<ContextHit>{local, other}));
  EXPECT_TRUE(ContextEvidenceBroker::fuse(hits, zones, 0, kNow).empty());
}

TEST(ContextEvidenceBrokerTest, OnlyFourSourcesAndFourDistinctHitsOfEachCount) {
  std::map<std::string, std::vector<ContextHit>> hits;
  for (const std::string source : {"a", "b", "c", "d", "e"}) {
    for (int i = 0; i < 6; ++i) hits[source].push_back(hitOf(source, "r" + std::to_string(i), kNow));
  }
  // In "a": the second hit repeats the first's locator, the third its record; neither counts.
  hits["a"][1].citation.locator = hits["a"][0].citation.locator;
  hits["a"][2].recordID = hits["a"][2].citation.recordID = "r1";
  // "b" answers nothing valid yet keeps its place among the first four.
  for (ContextHit& hit : hits["b"]) hit.untrustedText = " leading space";
  // "a", "c" and "d" have no zone and rank behind "b", which is ephemeral; among themselves they
  // go by name. That makes "d" the fifth source and leaves it out.
  const std::map<std::string, ContextTrustZone> zones{{"e", ContextTrustZone::localPersonal},
                                                      {"b", ContextTrustZone::ephemeral}};
  std::vector<std::string> fused;
  // The limit of 50 does not bind. Three sources with valid hits give four each, so 12 come out,
  // one rank after another; "e/r4" and "e/r5" fall to the cap of four. In "a" the ranks are filled
  // by r0, r3, r4 and r5.
  for (const ContextHit& hit : ContextEvidenceBroker::fuse(hits, zones, 50, kNow)) {
    fused.push_back(hit.sourceID + "/" + hit.recordID);
  }
  // Sources "e", "b", "a", "c" take part; "d" sorts last. Equal ranks order by source.
  EXPECT_EQ(fused, (std::vector<std::string>{"e/r0", "a/r0", "c/r0", "e/r1", "a/r3", "c/r1", "e/r2", "a/r4", "c/r2",
                                             "e/r3", "a/r5", "c/r3"}));
  EXPECT_EQ(ContextEvidenceBroker::fuse(hits, zones, 3, kNow).size(), 3U);
}

TEST(ContextEvidenceBrokerTest, EachFieldOfAHitIsCheckedOnItsOwnAccount) {
  // Each change is applied to a new valid hit. An expiry equal to the current time already counts
  // as expired. Relevance may exceed 1 but must be a number. CR LF line ends pass while a tab does
  // not. An empty provenance is refused here, although sealing a snapshot accepts one.
  const struct {
    const char* name;
    std::function<void(ContextHit&)> change;
    bool admitted;
  } cases[] = {
      {"as returned", [](ContextHit&) {}, true},
      {"another source's hit", [](ContextHit& h) { h.sourceID = "other"; }, false},
      {"a citation of another record", [](ContextHit& h) { h.citation.recordID = "r2"; }, false},
      {"expiring now", [](ContextHit& h) { h.validUntil = kNow; }, false},
      {"expiring later", [](ContextHit& h) { h.validUntil = kNow.adding(1); }, true},
      {"relevance NaN", [](ContextHit& h) { h.relevance = std::nan(""); }, false},
      {"relevance 5", [](ContextHit& h) { h.relevance = 5.0; }, true},
      {"CR LF lines", [](ContextHit& h) { h.untrustedText = "one\r\ntwo"; }, true},
      {"a tab", [](ContextHit& h) { h.untrustedText = "one\ttwo"; }, false},
      {"a zero-width space", [](ContextHit& h) { h.untrustedText = "one\u200Btwo"; }, false},
      {"10,000 bytes of text", [](ContextHit& h) { h.untrustedText.assign(10000, 'x'); }, false},
      {"no provenance", [](ContextHit& h) { h.provenance.clear(); }, false},
      {"a policy that may approve", [](ContextHit& h) { h.policy.mayApprove = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextHit hit = hitOf("s", "r1", kNow);
    c.change(hit);
    EXPECT_EQ(ContextEvidenceBroker::valid(hit, "s", kNow), c.admitted);
  }
  // Hit and expected source agree on the name, so its length of 257 is what gets it refused.
  EXPECT_FALSE(ContextEvidenceBroker::valid(hitOf(std::string(257, 's'), "r1", kNow), std::string(257, 's'), kNow));
}

}  // namespace
}  // namespace roridud::context_test
