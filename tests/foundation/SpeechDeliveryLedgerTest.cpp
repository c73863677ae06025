#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/SpeechDeliveryLedger.hpp"

namespace roridud {
namespace {

using testing::FixedKeyProvider;
using testing::StoreLocation;
using testing::storeFailure;

using DeliveryID = SpeechDeliveryLedger::DeliveryID;
using State = SpeechDeliveryState;

const OwnerID ledgerOwner{"owner_a"};
const Date t0{700'000'000.0};
const LocalStoreFailure ledgerCollision(LocalStoreError::identityCollision);
const LocalStoreFailure ledgerNotFound(LocalStoreError::recordNotFound);

LocalStoreFailure ledgerRefusal(std::string_view message) { return local_store_error::invalidStateTransition(message); }

SpeechDeliveryRecord queued(const std::string& id, const std::string& eventID = "", Date created = t0) {
  return SpeechDeliveryRecord{StableRuntimeID<SpeechDeliveryIDScope>(id),
                              ledgerOwner,
                              StableRuntimeID<AgentEventIDScope>(eventID.empty() ? "event-" + id : eventID),
                              AgentRunID("r1"),
                              "The build finished.",
                              State::queued,
                              {},
                              created,
                              created};
}

class SpeechDeliveryLedgerTest : public ::testing::Test {
 protected:
  SpeechDeliveryRecord stored(const std::string& id) { return store.load<SpeechDeliveryRecord>(id, ledgerOwner); }
  std::int64_t revision(const std::string& id) { return store.loadVersioned<SpeechDeliveryRecord>(id, ledgerOwner).revision; }

  // A delivery whose attempt "a1" is playing with its first sample played.
  void playing(const std::string& id) {
    ledger.enqueue(queued(id));
    (void)ledger.beginAttempt(DeliveryID(id), ledgerOwner, "a1", std::nullopt, t0.adding(1));
    (void)ledger.markPlaybackStarted(DeliveryID(id), ledgerOwner, "a1", "system-default-output", t0.adding(2));
    (void)ledger.markFirstPlayedSample(DeliveryID(id), ledgerOwner, "a1", 42, t0.adding(3));
  }

  StoreLocation location;
  FixedKeyProvider keys;
  ManualClock clock{Date{800'000'000.0}};
  SecureLocalStore store{location.url, keys, clock};
  SpeechDeliveryLedger ledger{store};
};

TEST_F(SpeechDeliveryLedgerTest, ADeliveryIsSpokenOnlyThroughItsPlayedActiveAttempt) {
  playing("d1");
  const auto spoken = ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0.adding(4));
  EXPECT_EQ(spoken.state, State::spoken);
  ASSERT_EQ(spoken.attempts.size(), 1u);
  const auto& attempt = spoken.attempts.front();
  EXPECT_EQ(attempt.queuedAt, t0.adding(1));
  EXPECT_EQ(attempt.playbackStartedAt, t0.adding(2));
  EXPECT_EQ(attempt.firstPlayedSampleAt, t0.adding(3));
  EXPECT_EQ(attempt.firstPlayedSampleHostTimeNanos, 42u);
  EXPECT_EQ(attempt.playbackFinishedAt, t0.adding(4));
  EXPECT_EQ(attempt.routeDescription, "system-default-output");
  EXPECT_EQ(spoken.updatedAt, Date{800'000'000.0});
  EXPECT_EQ(stored("d1"), spoken);

  // The repetition of the completion that made it spoken is accepted (a new revision, nothing else).
  const auto before = revision("d1");
  auto repeated = ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0.adding(9));
  EXPECT_EQ(repeated, spoken);
  EXPECT_EQ(revision("d1"), before + 1);
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a2", t0); }),
            ledgerRefusal("A speech delivery cannot have two terminal completion receipts."));
}

TEST_F(SpeechDeliveryLedgerTest, SpokenCompletionNeedsStartFirstSampleAndNoFailure) {
  ledger.enqueue(queued("d1"));
  (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0);
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0); }),
            ledgerRefusal("Spoken completion requires an actively playing delivery."));
  (void)ledger.markFirstPlayedSample(DeliveryID("d1"), ledgerOwner, "a1", 7, t0);
  const auto firstSampleOnly = ledgerRefusal("Spoken completion requires the active attempt's actual first sample.");
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0); }),
            firstSampleOnly);
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "zz", t0); }), ledgerNotFound);

  // A failed attempt that later reports playback is playing again, but can never be completed as spoken.
  (void)ledger.failAttempt(DeliveryID("d1"), ledgerOwner, "a1", "barge_in", t0);
  (void)ledger.markPlaybackStarted(DeliveryID("d1"), ledgerOwner, "a1", "route", t0);
  EXPECT_EQ(stored("d1").state, State::playing);
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0); }),
            firstSampleOnly);
}

TEST_F(SpeechDeliveryLedgerTest, ANewAttemptMakesTheOlderOneUnspeakable) {
  ledger.enqueue(queued("d1"));
  (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0);
  (void)ledger.markPlaybackStarted(DeliveryID("d1"), ledgerOwner, "a1", "route", t0);
  EXPECT_EQ(ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a2", std::nullopt, t0).state, State::rendering);
  (void)ledger.markPlaybackStarted(DeliveryID("d1"), ledgerOwner, "a1", "route", t0);
  (void)ledger.markFirstPlayedSample(DeliveryID("d1"), ledgerOwner, "a1", 1, t0);
  EXPECT_EQ(storeFailure([&] { (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0); }),
            ledgerRefusal("Spoken completion requires the active attempt's actual first sample."));
}

TEST_F(SpeechDeliveryLedgerTest, AttemptIdentityIsCheckedBeforeTheStoreAndWithinTheDelivery) {
  // Refused before any store access, even for a delivery that does not exist.
  EXPECT_EQ(storeFailure([&] { (void)ledger.beginAttempt(DeliveryID("missing"), ledgerOwner, "", std::nullopt, t0); }),
            ledgerCollision);
  SpeechRenderAttemptIdentity identity{};
  identity.attemptID = "other";
  EXPECT_EQ(storeFailure([&] { (void)ledger.beginAttempt(DeliveryID("missing"), ledgerOwner, "a1", identity, t0); }),
            ledgerCollision);

  ledger.enqueue(queued("d1"));
  identity.attemptID = "a1";
  const auto begun = ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", identity, t0);
  EXPECT_EQ(begun.attempts.front().renderIdentity, identity);
  EXPECT_EQ(storeFailure([&] { (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0); }),
            ledgerCollision);
  EXPECT_EQ(stored("d1"), begun);
}

TEST_F(SpeechDeliveryLedgerTest, RepeatedPlaybackReportsKeepTheirFirstFacts) {
  ledger.enqueue(queued("d1"));
  (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0);
  (void)ledger.markPlaybackStarted(DeliveryID("d1"), ledgerOwner, "a1", "first-route", t0.adding(1));
  const auto restarted = ledger.markPlaybackStarted(DeliveryID("d1"), ledgerOwner, "a1", "second-route", t0.adding(2));
  EXPECT_EQ(restarted.attempts.front().playbackStartedAt, t0.adding(1));
  EXPECT_EQ(restarted.attempts.front().routeDescription, "second-route");
  (void)ledger.markFirstPlayedSample(DeliveryID("d1"), ledgerOwner, "a1", 100, t0.adding(3));
  const auto again = ledger.markFirstPlayedSample(DeliveryID("d1"), ledgerOwner, "a1", 200, t0.adding(4));
  EXPECT_EQ(again.attempts.front().firstPlayedSampleAt, t0.adding(3));
  EXPECT_EQ(again.attempts.front().firstPlayedSampleHostTimeNanos, 100u);
  EXPECT_EQ(again.state, State::playing);
}

TEST_F(SpeechDeliveryLedgerTest, FailedAttemptReturnsTheDeliveryToTheQueue) {
  ledger.enqueue(queued("d1"));
  (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0);
  const auto failed = ledger.failAttempt(DeliveryID("d1"), ledgerOwner, "a1", "playback_render_stalled", t0.adding(5));
  EXPECT_EQ(failed.state, State::queued);
  EXPECT_EQ(failed.attempts.front().failureCode, "playback_render_stalled");
  EXPECT_EQ(failed.attempts.front().playbackFinishedAt, t0.adding(5));
  EXPECT_EQ(ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a2", std::nullopt, t0).state, State::rendering);
}

TEST_F(SpeechDeliveryLedgerTest, TerminalDeliveriesRefuseEveryFurtherStep) {
  ledger.enqueue(queued("d1"));
  (void)ledger.beginAttempt(DeliveryID("d1"), ledgerOwner, "a1", std::nullopt, t0);
  EXPECT_EQ(storeFailure([&] { (void)ledger.complete(DeliveryID("d1"), ledgerOwner, State::spoken, t0); }),
            ledgerRefusal("Spoken requires the atomic completeSpokenAttempt receipt."));
  EXPECT_EQ(ledger.complete(DeliveryID("d1"), ledgerOwner, State::deferred, t0).state, State::deferred);
  const auto terminal = stored("d1");

  const DeliveryID id("d1");
  struct Case {
    const char* name;
    std::function<void()> step;
    std::optional<LocalStoreFailure> expected;  // nothing: accepted without change
  };
  const std::vector<Case> cases = {
      {"same outcome again", [&] { (void)ledger.complete(id, ledgerOwner, State::deferred, t0); }, std::nullopt},
      {"other outcome", [&] { (void)ledger.complete(id, ledgerOwner, State::visible, t0); },
       ledgerRefusal("A speech delivery cannot have two terminal outcomes.")},
      {"begin", [&] { (void)ledger.beginAttempt(id, ledgerOwner, "a2", std::nullopt, t0); },
       ledgerRefusal("A terminal speech delivery cannot begin another attempt.")},
      {"playback", [&] { (void)ledger.markPlaybackStarted(id, ledgerOwner, "a1", "r", t0); },
       ledgerRefusal("A terminal delivery cannot start playback.")},
      {"first sample", [&] { (void)ledger.markFirstPlayedSample(id, ledgerOwner, "a1", 1, t0); },
       ledgerRefusal("A terminal delivery cannot record another first sample.")},
      {"fail", [&] { (void)ledger.failAttempt(id, ledgerOwner, "a1", "barge_in", t0); },
       ledgerRefusal("A terminal delivery cannot fail again.")},
      {"unknown attempt", [&] { (void)ledger.failAttempt(id, ledgerOwner, "nope", "barge_in", t0); }, ledgerNotFound},
      {"spoken", [&] { (void)ledger.completeSpokenAttempt(id, ledgerOwner, "a1", t0); },
       ledgerRefusal("A speech delivery cannot have two terminal completion receipts.")},
      {"another owner", [&] { (void)ledger.complete(id, OwnerID("owner_b"), State::deferred, t0); }, ledgerNotFound},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (testCase.expected) {
      EXPECT_EQ(storeFailure(testCase.step), *testCase.expected);
    } else {
      testCase.step();
    }
    auto now = stored("d1");
    now.updatedAt = terminal.updatedAt;
    EXPECT_EQ(now, terminal);
  }
}

TEST_F(SpeechDeliveryLedgerTest, EnqueueNeverReplacesAStoredDelivery) {
  auto withAttempt = queued("x");
  withAttempt.attempts.push_back(SpeechAttemptReceipt{});
  auto alreadyPlaying = queued("x");
  alreadyPlaying.state = State::playing;
  for (const auto& record : {withAttempt, alreadyPlaying}) {
    EXPECT_EQ(storeFailure([&] { ledger.enqueue(record); }),
              ledgerRefusal("A new speech delivery must be queued without prior attempts."));
  }

  playing("d1");
  (void)ledger.completeSpokenAttempt(DeliveryID("d1"), ledgerOwner, "a1", t0);
  const auto spoken = stored("d1");
  EXPECT_EQ(storeFailure([&] { ledger.enqueue(queued("d1")); }), ledgerCollision);
  EXPECT_EQ(stored("d1"), spoken);

  // The very same queued record again is accepted unchanged; another one under its identifier is not.
  ledger.enqueue(queued("d2"));
  ledger.enqueue(queued("d2"));
  EXPECT_EQ(revision("d2"), 1);
  auto other = queued("d2");
  other.text = "Something else.";
  EXPECT_EQ(storeFailure([&] { ledger.enqueue(other); }), ledgerCollision);
  // A second delivery for the same event under another identifier.
  EXPECT_EQ(storeFailure([&] { ledger.enqueue(queued("d3", "event-d2")); }), ledgerCollision);
}

TEST_F(SpeechDeliveryLedgerTest, UnresolvedExaminesEveryDeliveryOfTheOwner) {
  ledger.enqueue(queued("a-queued", "", t0));
  playing("b-spoken");
  (void)ledger.completeSpokenAttempt(DeliveryID("b-spoken"), ledgerOwner, "a1", t0);
  playing("c-playing");
  ledger.enqueue(queued("d-deferred", "", t0));
  (void)ledger.complete(DeliveryID("d-deferred"), ledgerOwner, State::deferred, t0);
  auto names = [&] {
    std::vector<std::string> result;
    for (const auto& delivery : ledger.unresolved(ledgerOwner)) result.push_back(delivery.id.rawValue());
    return result;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a-queued", "c-playing"}));

  // Beyond the owner's oldest thousand: a thousand settled deliveries older than one still queued.
  std::vector<SpeechDeliveryRecord> settled;
  for (int index = 0; index < 1'000; ++index) {
    auto record = queued("old-" + std::to_string(index), "", Date{1.0});
    record.state = State::deferred;
    settled.push_back(record);
  }
  store.saveAtomically(settled);
  ledger.enqueue(queued("z-newest", "", t0.adding(100)));
  EXPECT_EQ(names(), (std::vector<std::string>{"a-queued", "c-playing", "z-newest"}));
  EXPECT_TRUE(ledger.unresolved(OwnerID("owner_b")).empty());
}

}  // namespace
}  // namespace roridud
