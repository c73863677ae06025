/*
 * Checks two things a voice turn needs before it may act: the token that binds a write to one
 * target, and the scope sent along with a request. The token joins turn, target digest and privacy
 * epoch and exists only while the fence still stands at the permit's epoch; when nothing may be
 * written to the application, the text goes to a fallback artifact. The scope is derived from a
 * plain state struct, which decides the conversation, its history and the capabilities on offer.
 * Digests are compared with an external oracle, the rest with tables of cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "agentloop/AgentLoopOracleFixtures.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "unifiedturn/UnifiedVoiceTurnRequestScope.hpp"
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"
#include "voiceturn/ProductionAgentTools.hpp"

namespace roridud {
namespace {

const json::Value& writeAuthorityOracle() {
  // The oracle runs on first use and its document is kept for the rest of the process, so the
  // returned reference stays valid.
  static const json::Value document = agent_loop_test::runOracle("write-authority");
  return document;
}

// Written in upper case on purpose for the checks below: tokens and scopes carry the identifier in
// lower case.
const Uuid kTurnID = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const TurnReference kTurn{kTurnID, 3, TurnMode::dictate};

TEST(VoiceTurnWriteAuthorityTest, DigestsTheCanonicalFingerprintAsTheOracleDoes) {
  const json::Value& fixtures = writeAuthorityOracle();
  ASSERT_GE(fixtures.size(), 4U);
  PrivacyEffectFence fence;
  const PrivacyEffectPermit permit = *fence.currentPermit();
  std::string previous;
  for (const json::Value& fixture : fixtures) {
    const TargetFingerprint fingerprint = TargetFingerprint::fromJson(fixture.at("fingerprint"));
    // The canonical text is compared before its digest, so a difference in field order or
    // formatting shows up as readable JSON and not just as two unequal hashes.
    EXPECT_EQ(fingerprint.canonicalJson(), fixture.at("canonical").get<std::string>());
    const auto token = VoiceTurnWriteAuthority::make(kTurn, fingerprint, permit, fence);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->targetDigest, fixture.at("digest").get<std::string>());
    EXPECT_EQ(token->turnID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(token->generation, 3U);
    EXPECT_EQ(token->privacyEpoch, permit.epoch);
    // An absent optional field and the same field present never hash alike.
    EXPECT_NE(token->targetDigest, previous);
    // Only neighbours are compared, so fixtures that differ in nothing but an optional field have
    // to stand next to each other in the oracle's output.
    previous = token->targetDigest;
    // The same inputs give an equal token, so a token can be derived again later and compared with
    // the first.
    EXPECT_EQ(VoiceTurnWriteAuthority::make(kTurn, fingerprint, permit, fence), token);
  }
}

// Starts from one case that is issued and changes one condition at a time, so a refusal points at
// its cause. The epoch limit is tested on both sides: 2^53 - 1 is issued and 2^53 is refused. From
// 2^53 on, neighbouring integers can share one double, so such an epoch would no longer be exact
// as a JSON number.
TEST(VoiceTurnWriteAuthorityTest, RefusesEveryTokenItCannotBindExactly) {
  TargetFingerprint target;
  target.pid = 7;
  target.role = "AXTextArea";
  struct Case {
    const char* name;
    std::uint64_t startingEpoch;
    std::uint32_t generation;
    bool withTarget;
    bool blockFence;
    bool staleFence;
    bool issued;
  };
  const Case cases[] = {
      {"issued", 5, 3, true, false, false, true},
      {"no target", 5, 3, false, false, false, false},
      {"generation 0", 5, 0, true, false, false, false},
      {"fence blocked", 5, 3, true, true, false, false},
      {"fence moved on", 5, 3, true, false, true, false},
      {"largest exact epoch", (1ULL << 53) - 1, 3, true, false, false, true},
      {"epoch 2^53", 1ULL << 53, 3, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivacyEffectFence fence(c.startingEpoch);
    // The permit is taken before the fence is moved; taken afterwards it would match the new
    // epoch, and the stale case would test nothing.
    const PrivacyEffectPermit permit = *fence.currentPermit();
    if (c.blockFence) fence.revoke();
    // Revoking and resuming leaves the fence open again but at another epoch, which separates this
    // case from the blocked one.
    if (c.staleFence) {
      fence.revoke();
      fence.resume();
    }
    const TurnReference turn{kTurnID, c.generation, TurnMode::dictate};
    const auto token = VoiceTurnWriteAuthority::make(turn, c.withTarget ? std::optional(target) : std::nullopt,
                                                     permit, fence);
    EXPECT_EQ(token.has_value(), c.issued);
  }
}

// The final text is used when it holds something other than whitespace, otherwise the raw text.
// Trimming serves that decision alone: "  hello there \n" is kept with its spaces and newline,
// while " \n\t " gives way to "raw words ", whose trailing space survives.
TEST(VoiceTurnWriteAuthorityTest, FallbackKeepsTheTextUntrimmedAndNeverTargetsTheApplication) {
  struct Case {
    const char* finalText;
    const char* rawText;
    const char* kept;
  };
  const Case cases[] = {
      {"  hello there \n", "raw", "  hello there \n"},
      {" \n\t ", "raw words ", "raw words "},
      {"", " raw", " raw"},
  };
  for (const Case& c : cases) {
    TurnFinalResult result;
    result.finalText = c.finalText;
    result.rawText = c.rawText;
    const auto outcome = VoiceTurnWriteAuthority::fallbackOutcome(result);
    const auto* artifact = std::get_if<VoiceTurnWriteArtifact>(&outcome.value);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->text, c.kept);
    // The artifact goes to the result slip and carries no receipt proof, so it cannot pass for a
    // completed write into the application.
    EXPECT_EQ(artifact->surface, VoiceTurnWriteSurface::resultSlip());
    EXPECT_EQ(artifact->mutationSource, VoiceTurnWriteMutationSource::fidelityArtifact);
    EXPECT_FALSE(artifact->terminalReceiptProof.has_value());
  }
}

// ---- The request scope ----

const Uuid kConversation = *Uuid::parse("9B2C5D1E-1111-4A2B-8C3D-0123456789AB");
const Uuid kCapture = *Uuid::parse("1B2C5D1E-2222-4A2B-8C3D-0123456789AB");

// Takes 64 bits although a turn's generation has 32, so that a test can build a handle no turn
// could match.
BoundedConversationTurnHandle boundedHandle(std::uint64_t generation) {
  return BoundedConversationTurnHandle{kConversation, kTurnID, generation, kCapture};
}

// Binding needs the current handle to match the turn, in dictate mode and with a generation
// between 1 and the 32-bit limit. The history is judged separately by its own handle, so a turn
// can be bound and still go without history.
TEST(UnifiedVoiceTurnRequestScopeTest, BindsTheTurnToTheBoundedConversationOnlyWhenItIsItsCurrentTurn) {
  const std::vector<AgentLoopHistoryEntry> history{AgentLoopHistoryEntry::make(AgentLoopHistoryEntry::Role::user, "hi")};
  struct Case {
    const char* name;
    std::optional<BoundedConversationTurnHandle> current;
    std::optional<BoundedConversationTurnHandle> historyFor;
    TurnReference expected;
    bool bound;
    bool withHistory;
  };
  BoundedConversationTurnHandle otherCapture = boundedHandle(3);
  // Differs from the current handle in the capture token alone, which is enough to leave the
  // history out while the conversation stays bound.
  otherCapture.captureToken = kConversation;
  // The generation 4294967296 is 2^32, which becomes 0 when cut to 32 bits. The expected turn in
  // that case has generation 0, so a comparison after narrowing would wrongly match.
  const Case cases[] = {
      {"outside any conversation", std::nullopt, std::nullopt, kTurn, false, false},
      {"the current turn with its history", boundedHandle(3), boundedHandle(3), kTurn, true, true},
      {"history of another capture", boundedHandle(3), otherCapture, kTurn, true, false},
      {"generation 0 never binds", boundedHandle(0), boundedHandle(0), TurnReference{kTurnID, 0, TurnMode::dictate},
       false, false},
      {"generation beyond 32 bits never binds", boundedHandle(4'294'967'296ULL), boundedHandle(4'294'967'296ULL),
       TurnReference{kTurnID, 0, TurnMode::dictate}, false, false},
      {"agent mode is another turn", boundedHandle(3), boundedHandle(3), TurnReference{kTurnID, 3, TurnMode::agent},
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnifiedVoiceTurnScopeState state;
    state.boundedConversationTurn = c.current;
    state.boundedConversationHistoryTurn = c.historyFor;
    state.boundedConversationHistory = history;
    const auto scope = unifiedVoiceTurnRequestScope(c.expected, false, 9, state);
    // Without a binding the turn's own identifier serves as the conversation, so a scope still has
    // one.
    EXPECT_EQ(scope.conversationID, c.bound ? kConversation.lowercaseString() : kTurnID.lowercaseString());
    EXPECT_EQ(scope.context.conversationHistory().size(), c.withHistory ? 1U : 0U);
    EXPECT_TRUE(scope.context.evidence().empty());
    EXPECT_TRUE(scope.context.sourceAvailability().empty());
    EXPECT_FALSE(scope.context.surfaceOverride().has_value());
    EXPECT_EQ(scope.context.privacyEpoch(), 9U);
  }
}

// Search needs both egress and a runtime environment; memory needs the runtime environment and the
// card controller but not egress. The second row shows the difference: with egress off, search is
// gone and memory stays.
TEST(UnifiedVoiceTurnRequestScopeTest, OffersOnlyTheCapabilitiesTheApplicationCanHonour) {
  struct Case {
    bool egress;
    bool runtime;
    bool memoryCards;
    bool search;
    bool memory;
  };
  const Case cases[] = {
      {true, true, true, true, true},    {false, true, true, false, true}, {true, false, true, false, false},
      {true, true, false, true, false},  {false, false, false, false, false},
  };
  for (const Case& c : cases) {
    UnifiedVoiceTurnScopeState state;
    state.personalContextEgressAllowed = c.egress;
    state.runtimeEnvironmentPresent = c.runtime;
    state.memoryCardControllerPresent = c.memoryCards;
    state.responseMode = ResponseMode::fullySilent;
    const auto scope = unifiedVoiceTurnRequestScope(kTurn, true, 1, state);
    const auto expected = ProductionVoiceTurnCapabilityContract::availableCapabilities(c.search, c.memory);
    EXPECT_EQ(scope.context.capabilities(), expected);
    // The digest is computed over the same capability set the context carries, so the two must
    // change together.
    EXPECT_EQ(scope.context.capabilityDigest(), AgentLoopValidation::capabilityDigest(expected));
    EXPECT_EQ(scope.context.targetSummary(), std::optional<std::string>("captured_editable_target"));
    EXPECT_EQ(scope.context.responseMode(), AgentLoopResponseMode::fullySilent);
    // Derived twice from the same state, the contexts agree field for field (a prepared round relies on it).
    EXPECT_EQ(unifiedVoiceTurnRequestScope(kTurn, true, 1, state).context, scope.context);
  }
  // The summary follows the flag passed as second argument: true gave the fixed text above, false
  // gives none.
  EXPECT_FALSE(unifiedVoiceTurnRequestScope(kTurn, false, 1, {}).context.targetSummary().has_value());
}

TEST(UnifiedVoiceTurnRequestScopeTest, AHistoryBeyondTheContextBoundsIsRefused) {
  UnifiedVoiceTurnScopeState state;
  // Both handles must match the turn, or the history would be left out as in the binding test and
  // its size would not be checked at all.
  state.boundedConversationTurn = boundedHandle(3);
  state.boundedConversationHistoryTurn = boundedHandle(3);
  for (int i = 0; i < 20; ++i) {
    state.boundedConversationHistory.push_back(AgentLoopHistoryEntry::make(AgentLoopHistoryEntry::Role::user, "x"));
  }
  try {
    (void)unifiedVoiceTurnRequestScope(kTurn, false, 1, state);
    FAIL() << "an oversized history was accepted";
  } catch (const AgentLoopProtocolError& error) {
    EXPECT_EQ(error.code(), "agent_context_invalid");
  }
}

}  // namespace
}  // namespace roridud
