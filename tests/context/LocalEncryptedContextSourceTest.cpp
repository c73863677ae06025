#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

}  // namespace
}  // namespace roridud::context_test
