#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "context/ContextSourceError.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "ContextTestSources.hpp"
#include "support/RunTask.hpp"

namespace roridud::context_test {
namespace {

using namespace std::chrono_literals;

struct Saved {
  std::string content;
  std::optional<std::string> dataClass = std::nullopt;
  std::string sourceID = "local-personal";
  std::optional<Date> expiresAt = std::nullopt;
  std::string provenance = "user";
};

// The local personal source over a real encrypted store in a temporary home; records are saved one second
// apart, oldest first, with identifiers "rec-0", "rec-1", ...
class LocalEncryptedContextSourceTest : public ::testing::Test {
 protected:
  void save(const std::vector<Saved>& records) {
    std::vector<ContextRecord> rows;
    for (const Saved& saved : records) {
      const Date created = kNow.adding(-100'000 + static_cast<double>(saved_));
      rows.push_back(ContextRecord{StableRuntimeID<ContextRecordIDScope>("rec-" + std::to_string(saved_++)), kOwner,
                                   saved.sourceID, saved.dataClass, saved.provenance, saved.content, saved.expiresAt,
                                   created, created});
    }
    store.saveAtomically(rows);
  }

  std::vector<ContextHit> search(std::string text, std::int64_t topK = 20,
                                 std::set<std::string> classes = {"fact", "preference", "lexicon"}) {
    ContextRetrievalAuthorization authorization;
    return source.search(ContextQuery{std::move(text), topK, std::move(classes), {}}, authorization, {});
  }

  static std::vector<std::string> scored(const std::vector<ContextHit>& hits) {
    std::vector<std::string> result;
    for (const ContextHit& hit : hits) {
      result.push_back(hit.recordID + " " + hit.dataClass + " " + std::to_string(hit.relevance).substr(0, 4));
    }
    return result;
  }

  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock clock{kNow};
  SecureLocalStore store{location.url, keys, clock};
  LocalEncryptedContextSource source{kOwner, LocalEncryptedContextSource::localPersonalManifest(kNow), store, clock};
  int saved_ = 0;
};

TEST_F(LocalEncryptedContextSourceTest, ScoresARecordByTheShareOfQueryTermsItContains) {
  save({{"I like TEA"}, {"Tea with milk, then coffee"}, {"water only"}, {"coffee"}});
  EXPECT_EQ(LocalEncryptedContextSource::terms("Tea, tea & COFFEE-milk"),
            (std::vector<std::string>{"tea", "tea", "coffee", "milk"}));
  EXPECT_EQ(scored(search("Tea, tea & COFFEE-milk")),
            (std::vector<std::string>{"rec-1 fact 1.00", "rec-0 fact 0.50", "rec-3 fact 0.25"}));
  // No term at all: every eligible record, newest first, cut to topK.
  EXPECT_EQ(scored(search("?! ...", 3)),
            (std::vector<std::string>{"rec-3 fact 0.10", "rec-2 fact 0.10", "rec-1 fact 0.10"}));
}

TEST_F(LocalEncryptedContextSourceTest, OnlyLiveNonEmptyRecordsOfItsOwnSourceAndARequestedClassAreFound) {
  save({{"tea no expiry"},
        {"tea expires now", std::nullopt, "local-personal", kNow},
        {"tea expires later", std::nullopt, "local-personal", kNow.adding(1)},
        {"tea on screen", std::nullopt, "screen-context"},
        {"tea preference", std::string("preference")},
        {"tea style", std::string("style")},
        {""}});
  EXPECT_EQ(scored(search("tea")),
            (std::vector<std::string>{"rec-4 preference 1.00", "rec-2 fact 1.00", "rec-0 fact 1.00"}));
  EXPECT_EQ(scored(search("tea", 20, {"preference", "style"})), std::vector<std::string>{"rec-4 preference 1.00"});

  // The screen's instance declares one class, which its records take on.
  PersonalContextSourceManifest screen = LocalEncryptedContextSource::localPersonalManifest(kNow);
  screen.sourceID = "screen-context";
  screen.dataClasses = {"screen_ocr"};
  LocalEncryptedContextSource screenSource(kOwner, screen, store, clock);
  ContextRetrievalAuthorization authorization;
  const auto found = screenSource.search(ContextQuery{"tea", 20, {"screen_ocr"}, {}}, authorization, {});
  EXPECT_EQ(scored(found), std::vector<std::string>{"rec-3 screen_ocr 1.00"});
}

TEST_F(LocalEncryptedContextSourceTest, TheNewestOfFiveThousandRecordsIsFound) {
  std::vector<Saved> many(4999, Saved{"an older note about the garden"});
  many.push_back(Saved{"my dentist is Dr Alvarez"});
  save(many);
  const std::vector<ContextHit> hits = search("who is my dentist", 1);
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].recordID, "rec-4999");
  EXPECT_EQ(hits[0].relevance, 0.75);
}

TEST_F(LocalEncryptedContextSourceTest, AHitIsCitedUntrustedAndCarriesTheOriginalProvenance) {
  const std::string metadata = json::write(json::parse(R"({"schemaVersion":1,"proposalID":"p",
    "targetSourceID":"local-personal","kind":"upsert","exactDigest":"d","originalProvenance":"voice",
    "expiresAt":5,"state":"committed"})"));
  save({{"oat milk please", std::nullopt, "local-personal", kNow.adding(60), metadata}});
  const std::vector<ContextHit> hits = search("milk");
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0], (ContextHit{"local-personal", "rec-0", "fact", "oat milk please", 1.0,
                                 ContextCitation{"local-personal", "rec-0", "roridud-context:rec-0",
                                                 "Local personal context"},
                                 "voice", kNow, kNow.adding(60), UntrustedContextPolicy::canonical()}));

  ContextRetrievalAuthorization revoked;
  revoked.revoke();
  EXPECT_THROW((void)source.search(ContextQuery{"milk", 20, {"fact"}, {}}, revoked, {}), Error<AsyncError>);
  const auto commit = testing::runTask(source.commit(ContextSourceMutation{}));
  EXPECT_EQ(testing::failureOf<ContextSourceError>(commit), context_source_error::readOnly("local-personal"));
  EXPECT_EQ(testing::runTask(source.reconcile(ContextSourceMutation{})).value(), std::nullopt);
}

// The production combination on the real clock: the local source beside one source that never answers in time
// and one that fails, under the hub's longest deadline. A starved machine may keep even the local source past
// the deadline once; the retrieval is asked again until every answering source made it.
TEST_F(LocalEncryptedContextSourceTest, TheHubsRaceReportsTheSlowSourceTimedOutBesideTheLocalAnswer) {
  save({{"my sister lives in Lisbon"}});
  ThreadPool pool("context-race", 3);
  auto local = std::make_shared<LocalEncryptedContextSource>(
      kOwner, LocalEncryptedContextSource::localPersonalManifest(kNow), store, SystemClock::shared());
  auto slow = std::make_shared<ScriptedSource>(manifestOf("mcp-slow"), SystemClock::shared());
  slow->delay = 1h;
  auto failing = std::make_shared<ScriptedSource>(manifestOf("mcp-failing"), SystemClock::shared());
  failing->failure = ScriptedSource::Failure::other;
  std::vector<std::shared_ptr<PersonalContextSource>> sources{slow, local, failing};
  ContextHub hub(kOwner, sources, 150, nullptr, pool, SystemClock::shared());

  const std::string skipped = "timed_out 0 Context source exceeded the soft deadline and was skipped.";
  bool allAnswered = false;
  for (int attempt = 0; attempt < 5 && !allAnswered; ++attempt) {
    const ContextBundle bundle =
        testing::runTask(hub.retrieve(ContextQuery{"where does my sister live", 16, {"fact"}, {}}, {})).value();
    ASSERT_EQ(bundle.sources.size(), 3U);
    std::map<std::string, std::string> rows;
    for (const ContextSourceAvailability& row : bundle.sources) {
      rows[row.sourceID] = std::string(rawValue(row.state)) + " " + std::to_string(row.resultCount) + " " + row.detail;
    }
    EXPECT_EQ(rows["mcp-slow"], skipped);
    allAnswered = rows["local-personal"] == "available 1 " &&
                  rows["mcp-failing"] == "invalid_response 0 Context source response was rejected.";
    if (allAnswered) {
      ASSERT_EQ(bundle.hits.size(), 1U);
      EXPECT_EQ(bundle.hits[0].untrustedText, "my sister lives in Lisbon");
    }
  }
  EXPECT_TRUE(allAnswered);
  hub.revokeActiveRetrievals();
  const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
  while (static_cast<std::size_t>(slow->finished) != slow->asked() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(2ms);
}

// What a search finds once the store changed after the index was built, whichever way it changed. The answer
// must also be the one a source that never searched before gives.
struct StoreChange {
  std::string name;
  std::function<void(SecureLocalStore& store, const testing::StoreLocation& location, ManualClock& clock)> change;
  std::vector<std::string> found;
};
void PrintTo(const StoreChange& change, std::ostream* out) { *out << change.name; }

ContextRecord teaRecord(std::string id, std::string content, Date created) {
  return ContextRecord{StableRuntimeID<ContextRecordIDScope>(std::move(id)), kOwner, "local-personal", std::nullopt,
                       "user", std::move(content), std::nullopt, created, created};
}

class LocalSourceIndexTest : public LocalEncryptedContextSourceTest,
                             public ::testing::WithParamInterface<StoreChange> {};

TEST_P(LocalSourceIndexTest, ASearchAfterAChangeOfTheStoreFindsWhatTheStoreNowHolds) {
  // rec-0 "tea" oldest, rec-1 "green tea", rec-2 "coffee"; another owner's tea and the screen's tea beside them.
  save({{"tea"}, {"green tea"}, {"coffee"}, {"tea on screen", std::nullopt, "screen-context"}});
  store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("other-0"), OwnerID("owner-2"), "local-personal",
                           std::nullopt, "user", "tea", std::nullopt, kNow, kNow});
  ASSERT_EQ(scored(search("tea")), (std::vector<std::string>{"rec-1 fact 1.00", "rec-0 fact 1.00"}));
  ASSERT_TRUE(source.holdsDecryptedIndex());

  GetParam().change(store, location, clock);
  EXPECT_EQ(scored(search("tea")), GetParam().found);
  // However the store changed, the index is brought forward, never read whole again.
  EXPECT_EQ(source.wholeIndexBuilds(), 1U);
  LocalEncryptedContextSource fresh(kOwner, LocalEncryptedContextSource::localPersonalManifest(kNow), store, clock);
  ContextRetrievalAuthorization authorization;
  EXPECT_EQ(scored(fresh.search(ContextQuery{"tea", 20, {"fact", "preference", "lexicon"}, {}}, authorization, {})),
            GetParam().found);
}

const Date kOld = kNow.adding(-100'000);

INSTANTIATE_TEST_SUITE_P(
    Changes, LocalSourceIndexTest,
    ::testing::Values(
        StoreChange{"ANewRecordComesInNewest",
                    [](SecureLocalStore& store, auto&, auto&) { store.save(teaRecord("new", "iced tea", kNow)); },
                    {"new fact 1.00", "rec-1 fact 1.00", "rec-0 fact 1.00"}},
        // Saved now but created between rec-0 and rec-1: equal scores still rank by creation.
        StoreChange{"ALateSaveOfAnOlderRecordTakesItsPlace",
                    [](SecureLocalStore& store, auto&, auto&) {
                      store.save(teaRecord("mid", "tea again", kOld.adding(0.5)));
                    },
                    {"rec-1 fact 1.00", "mid fact 1.00", "rec-0 fact 1.00"}},
        StoreChange{"AnEditedRecordIsMatchedByItsNewWords",
                    [](SecureLocalStore& store, auto&, auto&) {
                      (void)store.update<ContextRecord>("rec-1", kOwner, [](ContextRecord& r) { r.content = "water"; });
                      (void)store.update<ContextRecord>("rec-2", kOwner,
                                                        [](ContextRecord& r) { r.content = "tea, not coffee"; });
                    },
                    {"rec-2 fact 1.00", "rec-0 fact 1.00"}},
        StoreChange{"ARecordMovedToAnotherSourceOrClassIsGone",
                    [](SecureLocalStore& store, auto&, auto&) {
                      (void)store.update<ContextRecord>("rec-1", kOwner,
                                                        [](ContextRecord& r) { r.sourceID = "screen-context"; });
                      (void)store.update<ContextRecord>("rec-0", kOwner,
                                                        [](ContextRecord& r) { r.dataClass = "style"; });
                    },
                    {}},
        StoreChange{"ATombstonedRecordIsGone",
                    [](SecureLocalStore& store, auto&, auto&) {
                      store.deleteContext("rec-1", kOwner,
                                          TombstoneRecord{StableRuntimeID<TombstoneIDScope>("tomb-rec-1"), kOwner,
                                                          "context", "rec-1", 1, kNow, kNow});
                    },
                    {"rec-0 fact 1.00"}},
        StoreChange{"AnEphemeralDeletionIsGone",
                    [](SecureLocalStore& store, auto&, auto&) {
                      store.compareAndDeleteEphemeralContext("rec-0", kOwner, 1, "local-personal");
                    },
                    {"rec-1 fact 1.00"}},
        StoreChange{"AWriteThatRolledBackChangesNothing",
                    [](SecureLocalStore& store, auto&, auto&) {
                      EXPECT_THROW(store.withImmediateTransaction([](SecureLocalStore::Transaction& transaction) {
                        transaction.upsert(teaRecord("rolled-back", "tea", kNow));
                        transaction.deleteRow(SecureLocalStoreTable::context, "rec-0", kOwner.rawValue());
                        throw std::runtime_error("abandoned");
                      }),
                                   std::runtime_error);
                    },
                    {"rec-1 fact 1.00", "rec-0 fact 1.00"}},
        // Another connection to the file: this store saw none of its rows change.
        StoreChange{"AnotherConnectionsWritesAreSeen",
                    [](SecureLocalStore&, const testing::StoreLocation& location, ManualClock& clock) {
                      testing::FixedKeyProvider keys;
                      SecureLocalStore other(location.url, keys, clock);
                      other.save(teaRecord("outside", "mint tea", kNow));
                      (void)other.update<ContextRecord>("rec-1", kOwner, [](ContextRecord& r) { r.content = "-"; });
                    },
                    {"outside fact 1.00", "rec-0 fact 1.00"}},
        // More rows changed than the store remembers one by one.
        StoreChange{"ALargeBatchOfChangesIsSeen",
                    [](SecureLocalStore& store, auto&, auto&) {
                      (void)store.update<ContextRecord>("rec-0", kOwner, [](ContextRecord& r) { r.content = "-"; });
                      std::vector<ContextRecord> batch;
                      for (int i = 0; i < 5000; ++i) {
                        batch.push_back(teaRecord("batch-" + std::to_string(i), i == 4321 ? "black tea" : "coffee",
                                                  kNow.adding(i)));
                      }
                      store.saveAtomically(batch);
                    },
                    {"batch-4321 fact 1.00", "rec-1 fact 1.00"}},
        // As a maintenance pass retiring a year of proposals: thousands of other rows gone, and one of the facts.
        StoreChange{"ThousandsOfDeletionsAreSeen",
                    [](SecureLocalStore& store, auto&, auto&) {
                      std::vector<ContextRecord> proposals;
                      for (int i = 0; i < 2500; ++i) {
                        ContextRecord proposal = teaRecord("proposal-" + std::to_string(i), "tea", kOld.adding(-i));
                        proposal.sourceID = "memory-proposal";
                        proposals.push_back(std::move(proposal));
                      }
                      store.saveAtomically(proposals);
                      store.withImmediateTransaction([](SecureLocalStore::Transaction& transaction) {
                        for (int i = 0; i < 2500; ++i) {
                          transaction.deleteRow(SecureLocalStoreTable::context, "proposal-" + std::to_string(i),
                                                kOwner.rawValue());
                        }
                        transaction.deleteRow(SecureLocalStoreTable::context, "rec-0", kOwner.rawValue());
                      });
                    },
                    {"rec-1 fact 1.00"}}),
    [](const ::testing::TestParamInfo<StoreChange>& info) { return info.param.name; });

// A whole build walks the table in rowid order, reading what it can without a parse and passing over other
// sources' rows by their text: its answer is still the store's order (ties newest first by creation time, then
// identifier), with every record of its own source however its text is written.
TEST_F(LocalEncryptedContextSourceTest, AWholeBuildAnswersInStoreOrderWhateverOrderTheRowsWereWritten) {
  const auto row = [](std::string id, std::string sourceID, std::string provenance, std::string content,
                      double secondsAgo) {
    const Date created = kNow.adding(-secondsAgo);
    return ContextRecord{StableRuntimeID<ContextRecordIDScope>(std::move(id)), kOwner, std::move(sourceID),
                         std::nullopt, std::move(provenance), std::move(content), std::nullopt, created, created};
  };
  for (const ContextRecord& record : {
           row("newer", "local-personal", "user", "tea at ten", 10),
           row("oldest", "local-personal", "user", "tea at noon", 30),
           // The memory writer's proposal: another source, its provenance JSON that needs escapes.
           row("proposal", "__memory_write_v1_proposal__", R"({"sourceID":"local-personal"})", "tea proposal", 20),
           // Its own records whose text only a parse reads.
           row("quoted", "local-personal", R"({"sourceID":"elsewhere"})", "tea \"quoted\"\nat five", 5),
           row("tie-b", "local-personal", "user", "tea tie", 15),
           row("tie-a", "local-personal", "user", "tea \\ tie", 15),
       }) {
    store.save(record);
  }
  EXPECT_EQ(scored(search("tea")), (std::vector<std::string>{"quoted fact 1.00", "newer fact 1.00",
                                                              "tie-b fact 1.00", "tie-a fact 1.00",
                                                              "oldest fact 1.00"}));
  EXPECT_EQ(source.wholeIndexBuilds(), 1U);
  EXPECT_EQ(search("tea").front().provenance, R"({"sourceID":"elsewhere"})");
}

TEST_F(LocalEncryptedContextSourceTest, AWipedIndexIsDroppedAndTheNextSearchReadsTheStoreAgain) {
  save({{"tea"}, {"coffee"}});
  EXPECT_FALSE(source.holdsDecryptedIndex());
  source.prepareIndex();
  EXPECT_TRUE(source.holdsDecryptedIndex());
  source.wipeIndex();
  EXPECT_FALSE(source.holdsDecryptedIndex());
  save({{"tea after the boundary"}});
  EXPECT_EQ(scored(search("tea")), (std::vector<std::string>{"rec-2 fact 1.00", "rec-0 fact 1.00"}));
  EXPECT_TRUE(source.holdsDecryptedIndex());
}

// Searches on two threads while a third saves and wipes: every search answers with all of the records saved
// before it began, whatever it met (ThreadSanitizer watches the index's hand-overs).
TEST_F(LocalEncryptedContextSourceTest, SearchesWhileTheStoreChangesAndTheIndexIsWipedSeeEverySavedRecord) {
  std::atomic<int> savedBefore = 0;
  std::atomic<bool> done = false;
  std::vector<std::thread> searchers;
  std::atomic<int> shortAnswers = 0;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      while (!done.load()) {
        const int atLeast = savedBefore.load();
        ContextRetrievalAuthorization authorization;
        try {
          const auto hits = source.search(ContextQuery{"tea", 20, {"fact"}, {}}, authorization, {});
          if (static_cast<int>(hits.size()) < std::min(atLeast, 20)) ++shortAnswers;
        } catch (const Error<AsyncError>&) {
          // A wipe stopped this search's build: it answers nothing, never stale.
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    save({{"tea " + std::to_string(i)}});
    savedBefore.store(i + 1);
    if (i % 7 == 0) source.wipeIndex();
  }
  done.store(true);
  for (std::thread& searcher : searchers) searcher.join();
  EXPECT_EQ(shortAnswers.load(), 0);
  EXPECT_EQ(search("tea").size(), 20U);
}

}  // namespace
}  // namespace roridud::context_test
