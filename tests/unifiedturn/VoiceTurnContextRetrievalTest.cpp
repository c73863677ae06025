/*
 * Drives a voice turn's personal context search against a scripted hub and checks what comes out
 * of it. A search passes an authorization gate, queries the hub, filters and shortens the hits
 * through an export function, and is sealed into a snapshot tied to owner, turn and privacy epoch;
 * an answer may later cite that snapshot's evidence. The fixture holds the switches the gate
 * reads, and its lambdas look at them when called, so a test steers a search by setting members
 * beforehand or from inside the hub. Fixture and retrieval share one privacy fence, so once a test
 * moves it, a permit taken earlier no longer passes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/ManualExecutor.hpp"
#include "unifiedturn/UnifiedVoiceTurnTestSupport.hpp"
#include "unifiedturn/VoiceTurnContextRetrieval.hpp"

namespace roridud::unified_turn_test {
namespace {

const std::string kSource = "mail";

// Each hit is a record of its own, cited as the sealed snapshot demands.
ContextHit hit(std::string text, UntrustedContextPolicy policy = {false, false, false, false, "untrusted_user_context"},
               std::string source = kSource) {
  // The counter lives as long as the process, so two hits with the same text and source still
  // differ in record ID and citation, across tests too.
  static int records = 0;
  ContextHit h;
  h.sourceID = std::move(source);
  h.recordID = "record-" + std::to_string(++records);
  h.dataClass = "fact";
  h.untrustedText = std::move(text);
  h.relevance = 0.5;
  h.citation = {h.sourceID, h.recordID, "note/" + h.recordID, "Note"};
  h.provenance = "user";
  h.retrievedAt = Date{800'000'000};
  h.policy = std::move(policy);
  return h;
}

// Stands in for the hub: it notes the query, runs the hook and answers with the prepared bundle. A
// test reads `queries` to see whether the hub was reached at all.
class ScriptedHub final : public ContextRetrieving {
 public:
  Task<ContextBundle> retrieve(ContextQuery query, CancellationToken) override {
    queries.push_back(query);
    // The hook runs once the search has been let through to the hub but before the hub answers,
    // which is how a test changes privacy state or cancels in the middle of a search.
    if (whileSearching) whileSearching();
    // `bundle` is a member, so it is copied into the result and not moved out; the same script can
    // serve several searches in one test.
    co_return bundle;
  }
  ContextBundle bundle;
  std::function<void()> whileSearching;
  std::vector<ContextQuery> queries;
};

// The retrieval on a manual main executor over a scripted hub. The export keeps a text at most `maximum` bytes
// long, refuses "stay on device" and empties "blank"; every text it was asked about is recorded.
class VoiceTurnContextRetrievalTest : public ::testing::Test {
 protected:
  VoiceTurnContextRetrievalTest() {
    // The lambda outlives the constructor and writes to `exported` through `this`. It records a
    // text before deciding on it, so refused and blanked texts are in the record as well. A text
    // of 1500 bytes comes back as its first 1200.
    environment = PersonalContextEnvironment{
        "owner-1", hub, [this](std::string_view text, std::size_t maximum, bool lineAware) -> std::optional<std::string> {
          exported.emplace_back(text);
          EXPECT_EQ(maximum, 1200U);
          EXPECT_FALSE(lineAware);
          if (text == "stay on device") return std::nullopt;
          if (text == "blank") return std::string();
          return std::string(text.substr(0, maximum));
        }};
  }

  // Runs one search to its end on the calling thread: the coroutine is queued on the manual
  // executor, which is then drained, and the callback stores the outcome. The cancellation source
  // is taken by value, yet a test that cancels its own copy during the run still ends the search,
  // so copies share one state.
  Outcome<ContextEvidenceGatewayProjection> search(CancellationSource cancellation = {}) {
    std::optional<Outcome<ContextEvidenceGatewayProjection>> outcome;
    spawn<ContextEvidenceGatewayProjection>(
        main, retrieval->retrieveUnifiedVoiceContext("what do I drink", kTurn, permit, cancellation.token()),
        [&](Outcome<ContextEvidenceGatewayProjection> o) { outcome.emplace(std::move(o)); });
    main.runUntilIdle();
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  // Turns an outcome into one word a test can compare: "none" for success, the protocol error's
  // own code, "cancelled" for an async cancellation and "other" for the rest. The error is held as
  // an exception pointer, so it has to be rethrown to learn its type.
  static std::string refusal(const Outcome<ContextEvidenceGatewayProjection>& outcome) {
    if (!outcome.hasError()) return "none";
    try {
      std::rethrow_exception(outcome.error());
    } catch (const AgentLoopProtocolError& error) {
      return error.code();
    } catch (...) {
      return isAsyncCancellation(outcome.error()) ? "cancelled" : "other";
    }
  }

  // Declaration order matters from here on: the permit is taken from the fence and the retrieval
  // is built over the executor and the fence, so those must be initialized first. Destruction runs
  // the other way, and the retrieval's member goes before the things it refers to.
  ManualExecutor main;
  PrivacyEffectFence fence{7};
  PrivacyEffectPermit permit = *fence.currentPermit();
  std::shared_ptr<ScriptedHub> hub = std::make_shared<ScriptedHub>();
  bool egressAllowed = true;
  bool acceptsEffect = true;
  std::optional<PersonalContextEnvironment> environment;
  std::vector<std::string> exported;
  // The dependencies read the fixture's members at call time, so changing `egressAllowed`,
  // `environment` or `acceptsEffect` affects an existing retrieval. The last one also insists on
  // `kTurn`, which ties the effect check to the turn being searched for.
  std::shared_ptr<VoiceTurnContextRetrieval> retrieval =
      std::make_shared<VoiceTurnContextRetrieval>(VoiceTurnContextRetrieval::Dependencies{
          main, fence, [this] { return egressAllowed; }, [this] { return environment; },
          [this](PrivacyEffectPermit, const TurnReference& turn) { return acceptsEffect && turn == kTurn; }});
};

TEST_F(VoiceTurnContextRetrievalTest, ARefusedAuthorizationNeverReachesTheHub) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"egress not allowed (absent or false)", [this] { egressAllowed = false; }},
      {"no runtime environment", [this] { environment.reset(); }},
      {"privacy effect refused", [this] { acceptsEffect = false; }},
      // These two leave the fence moved for good: they come last.
      {"fence blocked", [this] { fence.revoke(); }},
      {"fence open at another epoch", [this] { fence.resume(); }},
  };
  // One case resets the environment, so a copy is kept and put back before each case. The two
  // switches are restored as well, which leaves a single cause of refusal per round until the
  // fence starts to move.
  const auto present = environment;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment = present;
    egressAllowed = true;
    acceptsEffect = true;
    c.arrange();
    // The five causes share one code, so the caller cannot tell from it which condition failed.
    EXPECT_EQ(refusal(search()), "context_search_not_authorized");
    EXPECT_TRUE(hub->queries.empty());
    EXPECT_FALSE(retrieval->lastContextEvidenceSnapshot());
  }
}

// Of 18 hits, the first 16 count. Five of those carry a power or another placement, one is refused
// by the export and one comes back blank, which leaves nine: the canonical first text, the long
// text cut to 1200 bytes, and the fillers 9 to 15.
TEST_F(VoiceTurnContextRetrievalTest, OnlyInertHitsOfTheFirstSixteenAreExportedSealedAndRemembered) {
  const std::string longText(1500, 'x');
  const std::vector<std::string> sources{"a", "b", "c", "d"};
  for (const std::string& source : sources) {
    hub->bundle.sources.push_back({source, ContextSourceAvailabilityState::available, 20, ""});
  }
  const std::vector<std::pair<std::string, UntrustedContextPolicy>> offered{
      {"Oat milk in coffee", UntrustedContextPolicy::canonical()},
      {"may change policy", {true, false, false, false, "untrusted_user_context"}},
      {"may approve", {false, true, false, false, "untrusted_user_context"}},
      {"side effects", {false, false, true, false, "untrusted_user_context"}},
      {"permanent memory", {false, false, false, true, "untrusted_user_context"}},
      {"system placement", {false, false, false, false, "system"}},
      {"stay on device", UntrustedContextPolicy::canonical()},
      {"blank", UntrustedContextPolicy::canonical()},
      {longText, UntrustedContextPolicy::canonical()},
  };
  // Spread over four sources, as the fusion leaves them: no source has more than four kept hits.
  for (std::size_t i = 0; i < 18; ++i) {
    // Indexes 0 to 8 take the offered texts with their policies, 9 to 15 become fillers, and 16
    // and 17 lie past the limit. With `i % 4` choosing the source, the nine kept hits fall as
    // three on "a" and two on each of the others, so no source goes without evidence.
    std::string text = i < offered.size() ? offered[i].first : i < 16 ? "filler " + std::to_string(i)
                                                               : i == 16 ? "seventeenth" : "eighteenth";
    hub->bundle.hits.push_back(hit(std::move(text), i < offered.size() ? offered[i].second : UntrustedContextPolicy::canonical(),
                                   sources[i % 4]));
  }

  auto outcome = search();
  ASSERT_FALSE(outcome.hasError()) << refusal(outcome);
  const ContextEvidenceGatewayProjection projection = std::move(outcome).value();

  ASSERT_EQ(hub->queries.size(), 1U);
  EXPECT_EQ(hub->queries[0].text, "what do I drink");
  EXPECT_EQ(hub->queries[0].topK, 16);
  EXPECT_EQ(hub->queries[0].dataClasses,
            (std::set<std::string>{"fact", "preference", "lexicon", "correction", "style", "screen_ocr"}));
  EXPECT_TRUE(hub->queries[0].embedding.empty());
  // Nothing with a power or another placement is offered to the export; nothing past the sixteenth at all.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), "seventeenth"), 0);
  // The export records a text before it decides, so a count of zero means the hit was dropped
  // earlier and was not merely refused there.
  for (const char* kept : {"may change policy", "may approve", "side effects", "permanent memory", "system placement"}) {
    EXPECT_EQ(std::count(exported.begin(), exported.end(), kept), 0) << kept;
  }

  std::vector<std::string> texts;
  ASSERT_EQ(projection.sourceAvailability.size(), 4U);
  for (const auto& evidence : projection.evidence) {
    texts.push_back(evidence.untrustedText);
    EXPECT_TRUE(evidence.evidenceID.starts_with("ctxev_"));
    // Each source goes under an identifier of its own, the same for its hits and its line.
    EXPECT_TRUE(evidence.sourceID.starts_with("ctxsrc_"));
    // Exactly one availability line per evidence source: none would leave the evidence without a
    // state, and two would make the lookup ambiguous.
    EXPECT_EQ(std::ranges::count(projection.sourceAvailability, evidence.sourceID,
                                 &ContextEvidenceGatewayProjection::SourceAvailability::sourceID),
              1);
  }
  std::vector<std::string> expected{"Oat milk in coffee", std::string(1200, 'x')};
  for (int i = 9; i < 16; ++i) expected.push_back("filler " + std::to_string(i));
  // Both lists are sorted because the order of the evidence is not part of what is checked here.
  std::ranges::sort(texts);
  std::ranges::sort(expected);
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(projection.snapshotID.starts_with("ctxsnap_"));
  for (const auto& row : projection.sourceAvailability) {
    EXPECT_EQ(row.state, ContextSourceAvailabilityState::available);
    // The count is the one the hub reported for the source, 20, and not the two or three hits that
    // were kept.
    EXPECT_EQ(row.resultCount, 20);
  }

  const auto& last = retrieval->lastContextEvidenceSnapshot();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->turn, kTurn);
  EXPECT_EQ(last->ownerID, "owner-1");
  // Projecting the remembered snapshot again gives what the search returned, so the two cannot
  // drift apart. Owner and epoch are checked on each projection, and a mismatch in either one
  // throws.
  EXPECT_EQ(last->snapshot.gatewayProjection("owner-1", permit.epoch), projection);
  EXPECT_THROW((void)last->snapshot.gatewayProjection("owner-2", permit.epoch), ContextEvidenceSnapshotError);
  EXPECT_THROW((void)last->snapshot.gatewayProjection("owner-1", permit.epoch + 1), ContextEvidenceSnapshotError);
}

TEST_F(VoiceTurnContextRetrievalTest, AnAnswerBindsOnlyTheTurnsKeptSnapshotAndItsOwnEvidence) {
  hub->bundle.sources = {{kSource, ContextSourceAvailabilityState::available, 2, ""}};
  hub->bundle.hits = {hit("Oat milk in coffee"), hit("Tea after six")};
  auto outcome = search();
  ASSERT_FALSE(outcome.hasError()) << refusal(outcome);
  const ContextEvidenceGatewayProjection projection = std::move(outcome).value();
  const std::vector<std::string> both{projection.evidence[0].evidenceID, projection.evidence[1].evidenceID};
  EXPECT_TRUE(retrieval->authorizesContextEvidence(kTurn, projection.snapshotID, both));
  // An answer that cites no evidence is accepted as long as it names the kept snapshot.
  EXPECT_TRUE(retrieval->authorizesContextEvidence(kTurn, projection.snapshotID, {}));
  // One unknown identifier spoils the whole list, even next to a valid one.
  EXPECT_FALSE(retrieval->authorizesContextEvidence(kTurn, projection.snapshotID, {both[0], "ctxev_unknown"}));
  EXPECT_FALSE(retrieval->authorizesContextEvidence(kTurn, "ctxsnap_other", both));
  TurnReference another = kTurn;
  // Turn ID and mode stay the same; a generation one higher is enough to make it another turn.
  another.generation += 1;
  EXPECT_FALSE(retrieval->authorizesContextEvidence(another, projection.snapshotID, both));
  // A boundary since the search: the snapshot no longer verifies at the fence's epoch, even once it opens again.
  fence.revoke();
  EXPECT_FALSE(retrieval->authorizesContextEvidence(kTurn, projection.snapshotID, both));
  fence.resume();
  EXPECT_FALSE(retrieval->authorizesContextEvidence(kTurn, projection.snapshotID, both));
}

// A missing hub differs from a missing environment: the latter is refused as unauthorized, whereas
// here the search succeeds, and its result without evidence is sealed and remembered like any
// other.
TEST_F(VoiceTurnContextRetrievalTest, WithoutAnActiveHubTheSearchFindsASealedNothing) {
  environment->hub = nullptr;
  auto outcome = search();
  ASSERT_FALSE(outcome.hasError()) << refusal(outcome);
  const ContextEvidenceGatewayProjection projection = std::move(outcome).value();
  EXPECT_TRUE(projection.snapshotID.starts_with("ctxsnap_"));
  EXPECT_TRUE(projection.evidence.empty());
  EXPECT_TRUE(projection.sourceAvailability.empty());
  EXPECT_TRUE(ProductionAgentToolExecutor::validatedContextSearchOutput(projection).has_value());
  ASSERT_TRUE(retrieval->lastContextEvidenceSnapshot());
}

TEST_F(VoiceTurnContextRetrievalTest, APrivacyMoveOrCancellationDuringTheSearchEndsItCancelledAndKeepsTheLastSnapshot) {
  hub->bundle.sources = {{kSource, ContextSourceAvailabilityState::available, 1, ""}};
  hub->bundle.hits = {hit("Oat milk in coffee")};
  auto first = search();
  ASSERT_FALSE(first.hasError()) << refusal(first);
  // What the gateway gets is what the production executor accepts as a context search's output.
  EXPECT_TRUE(ProductionAgentToolExecutor::validatedContextSearchOutput(std::move(first).value()).has_value());
  // Copied out as the baseline, since the loop has to show that a cancelled search leaves the
  // earlier snapshot in place.
  const auto before = retrieval->lastContextEvidenceSnapshot()->snapshot;

  // Declared before `moves` because the last move captures it by reference; assigning a new source
  // later therefore reaches the lambda too.
  CancellationSource cancellation;
  const std::vector<std::pair<const char*, std::function<void()>>> moves{
      {"fence blocked", [this] { fence.revoke(); }},
      {"privacy effect refused", [this] { acceptsEffect = false; }},
      {"task cancelled", [&] { cancellation.cancel(); }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    hub->whileSearching = move;
    EXPECT_EQ(refusal(search(cancellation)), "cancelled");
    EXPECT_EQ(retrieval->lastContextEvidenceSnapshot()->snapshot, before);
    // Each move spoils a different piece of state, so all of it is renewed before the next round.
    // The permit must be taken after the fence has been resumed: the old one carries an epoch from
    // before the boundary, and the next search would be refused at the gate without reaching the
    // hub's hook.
    fence.resume();
    permit = *fence.currentPermit();
    acceptsEffect = true;
    cancellation = CancellationSource();
  }
}

}  // namespace
}  // namespace roridud::unified_turn_test
