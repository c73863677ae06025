/*
 * Checks what the speech runtime reports about the state a turn may speak in: the environment, the
 * voice overrides, the snapshot taken at planning and the state taken again at audio time. One
 * fixture holds fence, route, mode, lock and conversation as fields that the runtime reads through
 * callbacks or references, so a test changes a field and asks again. The voice planned in the
 * snapshot is passed to the audio-time call, which answers while the fence and that voice still
 * hold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UnifiedVoiceTurnTestSupport.hpp"
#include "unifiedturn/CertifiedVoices.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "speech/VolatileVoicePreferencePersistence.hpp"
#include "unifiedturn/SemanticSpeechRuntime.hpp"
#include "voiceturn/ProductionAgentTools.hpp"

namespace roridud::unified_turn_test {
namespace {

using namespace std::chrono_literals;

const Uuid kConversationUUID = *Uuid::parse("9B2C5D1E-1111-4A2B-8C3D-0123456789AB");

// The runtime over recording state: a certified male voice, mode and route the test sets.
struct RuntimeFixture : voice_test::CertifiedVoices {
  // Tests start with a male voice chosen for kTurn, so a snapshot for that turn selects it with
  // turn scope.
  RuntimeFixture() { turnOverride = std::pair(kTurn, VoiceProfileID::malePrimary); }

  // Builds a new runtime per call. Its callbacks capture the fixture and read the fields when
  // called, so it must not outlive the fixture; the voice pointer is borrowed from `voices`.
  SemanticSpeechRuntime runtime() {
    return SemanticSpeechRuntime(SemanticSpeechRuntime::Dependencies{
        fence, clock, app, [this] { return static_cast<const AppVoiceRuntime*>(voices.get()); },
        [this] { return mode; }, [this] { return route; }, [this] { return locked; }, [this] { return bounded; },
        [this] { return turnOverride; }});
  }

  // The default mode is silent while the fixture's store says automatic at generation 9, so the
  // snapshot test can see which source the mode came from. The epoch is a parameter so that a
  // request can disagree with the fence.
  AgentLoopRequest request(std::string turnID, std::uint64_t epoch,
                           AgentLoopResponseMode requested = AgentLoopResponseMode::silent) const {
    // One list serves for both the digest and the capabilities in the context, so the two agree.
    const auto capabilities = ProductionVoiceTurnCapabilityContract::availableCapabilities(false, false);
    return AgentLoopRequest(AgentLoopIdentity(turnID, turnID, kTurn.generation, 0, "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"),
                            30'000, AgentLoopAuthoritativeTranscript("hello", "auto", AgentLoopTranscriptSource::streaming),
                            AgentLoopContext(epoch, {}, {}, std::nullopt, requested, std::nullopt, {},
                                             *AgentLoopValidation::capabilityDigest(capabilities), capabilities),
                            {});
  }

  // Declared before `app`, whose initializer takes it. The 5 matches the permits that tests pass.
  PrivacyEffectFence fence{5};
  RecordingApplication app{fence};
  ResponseModeSnapshot mode{ResponseMode::automatic, 9};
  bool locked = false;
  BoundedConversationSpeechState bounded;
  std::optional<std::pair<TurnReference, VoiceProfileID>> turnOverride;
};

TEST(SemanticSpeechRuntimeTest, TheEnvironmentCopiesAGivenRouteAndFollowsTheSystemsSecureInput) {
  RuntimeFixture f;
  // A copy at generation 2 against the current route at 4: a given route must win over the
  // callback, and without one the current route is read.
  AudioOutputRouteSnapshot older = f.route;
  older.generation = 2;
  EXPECT_EQ(f.runtime().semanticResponseEnvironment(older).audioRouteGeneration, 2U);
  const ResponseEnvironment current = f.runtime().semanticResponseEnvironment(std::nullopt);
  EXPECT_EQ(current.audioRouteGeneration, 4U);
  EXPECT_EQ(current.audioRouteIdentity, f.route.identity->digest());
  EXPECT_FALSE(current.isLocked);
  EXPECT_FALSE(current.isSecureInputActive);
  f.locked = true;
  f.app.secureInput = true;
  f.app.blocked = false;  // the capture block is not what secure input is read from
  const ResponseEnvironment guarded = f.runtime().semanticResponseEnvironment(std::nullopt);
  EXPECT_TRUE(guarded.isLocked);
  EXPECT_TRUE(guarded.isSecureInputActive);
}

TEST(SemanticSpeechRuntimeTest, OverridesBelongToExactlyTheirTurnAndConversation) {
  RuntimeFixture f;
  f.bounded.turn = BoundedConversationTurnHandle{kConversationUUID, kTurnUUID, kTurn.generation, kConversationUUID};
  f.bounded.voiceProfileOverride = std::pair(kConversationUUID, VoiceProfileID::femaleOriginal);
  // The pair holds the turn's override first and the conversation's second; both match here
  // because turn id and generation agree with kTurn.
  EXPECT_EQ(f.runtime().scopedVoiceProfileOverrides(kTurn),
            std::pair(std::optional(VoiceProfileID::malePrimary), std::optional(VoiceProfileID::femaleOriginal)));
  // Another generation of the same turn: neither.
  EXPECT_EQ(f.runtime().scopedVoiceProfileOverrides(TurnReference{kTurnUUID, 3, TurnMode::dictate}),
            std::pair(std::optional<VoiceProfileID>(), std::optional<VoiceProfileID>()));
  // An override chosen for another conversation, or a handle of generation 0: no session override.
  f.bounded.voiceProfileOverride->first = kTurnUUID;
  EXPECT_FALSE(f.runtime().scopedVoiceProfileOverrides(kTurn).second.has_value());
  f.bounded.voiceProfileOverride->first = kConversationUUID;
  // The reference below has generation 0 as well, so handle and reference agree and the refusal
  // comes from the zero itself, not from a mismatch.
  f.bounded.turn->generation = 0;
  EXPECT_FALSE(f.runtime().scopedVoiceProfileOverrides(TurnReference{kTurnUUID, 0, TurnMode::dictate}).second);
}

TEST(SemanticSpeechRuntimeTest, TheSnapshotExistsOnlyWhileTheTurnOwnsEverythingItWasPlannedUnder) {
  const std::string lower = kTurnUUID.lowercaseString();
  struct Case {
    const char* name;
    std::function<void(RuntimeFixture&, std::string&, std::uint64_t&)> arrange;
  };
  // Each row departs in one respect from an arrangement that is accepted. The two conversation
  // rows add a handle for this turn; a handle in phase `thinking` is accepted further down, so
  // capturing and active playback are what refuse.
  const std::vector<Case> refusals{
      {"no pending dictation", [](RuntimeFixture& f, std::string&, std::uint64_t&) { f.app.pending.reset(); }},
      {"the session moved on", [](RuntimeFixture& f, std::string&, std::uint64_t&) { f.app.sessionTurn.reset(); }},
      {"another epoch in the request", [](RuntimeFixture&, std::string&, std::uint64_t& epoch) { epoch = 6; }},
      {"the fence blocked", [](RuntimeFixture& f, std::string&, std::uint64_t&) { f.fence.revoke(); }},
      {"the conversation is capturing", [](RuntimeFixture& f, std::string&, std::uint64_t&) {
         f.bounded.turn = BoundedConversationTurnHandle{kConversationUUID, kTurnUUID, kTurn.generation, kConversationUUID};
         f.bounded.phase = BoundedConversationBridgePhase::capturing;
       }},
      {"a playback machine exists", [](RuntimeFixture& f, std::string&, std::uint64_t&) {
         f.bounded.turn = BoundedConversationTurnHandle{kConversationUUID, kTurnUUID, kTurn.generation, kConversationUUID};
         f.bounded.phase = BoundedConversationBridgePhase::thinking;
         f.bounded.semanticPlaybackActive = true;
       }},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    std::string id = lower;
    std::uint64_t epoch = 5;
    c.arrange(f, id, epoch);
    EXPECT_FALSE(f.runtime().semanticResponseRuntimeSnapshot(f.request(id, epoch), "en", kTurn, PrivacyEffectPermit{5}));
  }

  RuntimeFixture f;
  f.bounded.turn = BoundedConversationTurnHandle{kConversationUUID, kTurnUUID, kTurn.generation, kConversationUUID};
  f.bounded.phase = BoundedConversationBridgePhase::thinking;
  const auto snapshot =
      f.runtime().semanticResponseRuntimeSnapshot(f.request(lower, 5), "en", kTurn, PrivacyEffectPermit{5});
  ASSERT_TRUE(snapshot.has_value());
  // No voice speaks the language: nothing.
  EXPECT_FALSE(f.runtime().semanticResponseRuntimeSnapshot(f.request(lower, 5), "xx", kTurn, PrivacyEffectPermit{5}));
  // The request's mode, the store's generation.
  EXPECT_EQ(snapshot->mode, (ResponseModeSnapshot{ResponseMode::silent, 9}));
  EXPECT_EQ(snapshot->sensitivity, ResponseSensitivity::personal);
  EXPECT_EQ(snapshot->privacyGeneration, 5U);
  EXPECT_EQ(snapshot->selectedVoice.profileID, VoiceProfileID::malePrimary);
  EXPECT_EQ(snapshot->selectedVoice.selectionScope, VoiceSelectionScope::turn);
}

TEST(SemanticSpeechRuntimeTest, TheStateAtAudioTimeNeedsTheVeryVoiceThatWasPlanned) {
  RuntimeFixture f;
  const auto planned =
      f.runtime().semanticResponseRuntimeSnapshot(f.request(kTurnUUID.lowercaseString(), 5), "en", kTurn,
                                                   PrivacyEffectPermit{5});
  ASSERT_TRUE(planned.has_value());
  const auto state = f.runtime().semanticSpeechRuntimeState("en", planned->selectedVoice, PrivacyEffectPermit{5});
  ASSERT_TRUE(state.has_value());
  // At audio time the mode is the store's own, automatic at 9, and not the silent mode that the
  // planning request carried.
  EXPECT_EQ(state->mode, f.mode);
  EXPECT_EQ(state->selectedVoice, planned->selectedVoice);

  ResolvedVoiceSnapshot revised = planned->selectedVoice;
  // A different revision refuses even though the profile is the same. Working on a copy keeps the
  // planned voice intact for the checks that follow.
  revised.profileRevision += 1;
  EXPECT_FALSE(f.runtime().semanticSpeechRuntimeState("en", revised, PrivacyEffectPermit{5}));
  ResolvedVoiceSnapshot otherCatalog = planned->selectedVoice;
  otherCatalog.catalogDigest = std::string(64, 'f');
  EXPECT_FALSE(f.runtime().semanticSpeechRuntimeState("en", otherCatalog, PrivacyEffectPermit{5}));
  // Comes last because nothing restores the fence afterwards. The voice is the planned one here,
  // so the refusal comes from the fence alone.
  f.fence.revoke();
  EXPECT_FALSE(f.runtime().semanticSpeechRuntimeState("en", planned->selectedVoice, PrivacyEffectPermit{5}));
}

}  // namespace
}  // namespace roridud::unified_turn_test
