/*
 * Checks that a voice permit issued for one sealed reply allows audio only while the conditions of
 * its issue still hold. The fixture seals an envelope, builds the permit from it and gives the
 * permit a callback that reads `runtime`, so a test can change that picture and put its question
 * to the same permit again. Three tests question the permit directly, about audio policy, physical
 * speech and planning. The last sends permit, lease and voice through the coordinator harness and
 * looks at the rendered text and the outcome.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SpeechOutputTestSupport.hpp"
#include "base/Text.hpp"
#include "response_envelope/EnvelopeFixtures.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"

namespace roridud {
namespace {

using Purpose = TurnVoiceAudioPermitPurpose;

// Sixty-four characters is the length of a SHA-256 digest in hex. The environment and the route
// snapshot are both built from this string, so their route identities agree at issue.
const std::string routeDigest(64, 'a');

// One reply issued under a mode snapshot, privacy generation 2, route 9 and an English voice; the runtime
// picture starts as it was at issue and the test moves it.
struct PermitFixture {
  // The purpose picks the mode at issue: automatic for a standard permit, silent for a one-shot,
  // both at mode generation 4. The permit's callback captures `this`, so a fixture must stay where
  // it was built; a copy would hold a permit that still reads the first object's `runtime`.
  explicit PermitFixture(Purpose purpose, std::string canonical = "The build finished.",
                         std::optional<std::string> summary = "Build finished.",
                         ResponseSensitivity sensitivity = ResponseSensitivity::publicData)
      : envelope(makeEnvelope(std::move(canonical), std::move(summary), sensitivity)),
        state{ResponseModeSnapshot{purpose == Purpose::standard ? ResponseMode::automatic : ResponseMode::silent, 4},
              2,
              ResponseEnvironment{false, false, true, 9, routeDigest},
              testing::voiceFor("en")},
        permit(std::make_shared<TurnVoiceAudioPermit>(
            purpose, envelope, state.mode, 2,
            AudioOutputRouteSnapshot{9, true, AudioOutputRouteIdentity::fromSha256Digest(routeDigest)},
            testing::voiceFor("en"), [this] { return runtime; })) {
    // Until this assignment the callback returns an empty picture, because `runtime` has no value
    // while the permit is being built.
    runtime = state;
    lease = std::make_shared<ResponseProjectionLease>(envelope, 4);
  }
  // Static, so a test can seal a second envelope with the same response and turn IDs and vary the
  // generation or sensitivity.
  static ResponseEnvelope makeEnvelope(std::string canonical, std::optional<std::string> summary,
                                       ResponseSensitivity sensitivity, std::uint64_t generation = 1) {
    testing::HeaderFields header;
    header.responseID = "response-1";
    header.turnID = "turn-1";
    header.generation = generation;
    header.sensitivity = sensitivity;
    return header.seal(std::move(canonical), std::move(summary));
  }
  // The snapshot the gate would see under the runtime picture.
  [[nodiscard]] ProductAudioPolicySnapshot policy() const {
    // Dereferences `runtime`, so it must hold a value here. Automatic mode sets both flags, silent
    // mode gives false then true, and fully silent clears both.
    const bool automatic = runtime->mode.mode == ResponseMode::automatic;
    return {runtime->mode.generation, automatic, runtime->mode.mode != ResponseMode::fullySilent,
            runtime->environment.audioRouteGeneration, runtime->environment.audioRouteAcceptable};
  }
  // Holds voice and lease fixed so that only the text varies; checks on another voice or lease
  // call the permit themselves.
  bool speaks(std::string_view text) const {
    return permit->authorizesPhysicalSpeech(text, testing::voiceFor("en"), lease.get());
  }

  // Declaration order matters: members are initialised from top to bottom, and the permit's
  // initialiser reads `envelope` and `state`.
  ResponseEnvelope envelope;
  TurnVoiceAudioRuntimeState state;
  std::optional<TurnVoiceAudioRuntimeState> runtime;
  std::shared_ptr<ResponseProjectionLease> lease;
  std::shared_ptr<TurnVoiceAudioPermit> permit;
};

TEST(TurnVoiceAudioPermitTest, AudioPolicyByPurposeModeAndRuntime) {
  struct Case {
    const char* name;
    Purpose purpose;
    std::function<void(PermitFixture&)> move;
    bool permits;
  } const cases[] = {
      {"standard under auto", Purpose::standard, [](auto&) {}, true},
      {"one-shot under silent", Purpose::silentOneShot, [](auto&) {}, true},
      {"standard, mode generation moved, auto again", Purpose::standard,
       [](auto& f) { f.runtime->mode.generation = 5; }, false},
      {"one-shot once the mode is auto", Purpose::silentOneShot,
       [](auto& f) { f.runtime->mode = {ResponseMode::automatic, 5}; }, false},
      {"one-shot under fully silent", Purpose::silentOneShot,
       [](auto& f) { f.runtime->mode.mode = ResponseMode::fullySilent; }, false},
      {"privacy generation moved", Purpose::standard, [](auto& f) { f.runtime->privacyGeneration = 3; }, false},
      {"another voice selected", Purpose::standard,
       [](auto& f) { f.runtime->selectedVoice.profileRevision = 2; }, false},
      {"route without identity", Purpose::standard,
       [](auto& f) { f.runtime->environment.audioRouteIdentity.reset(); }, false},
      {"route generation 0", Purpose::silentOneShot,
       [](auto& f) { f.runtime->environment.audioRouteGeneration = 0; }, false},
      {"no runtime picture", Purpose::standard, [](auto& f) { f.runtime.reset(); }, false},
      {"revoked", Purpose::silentOneShot, [](auto& f) { f.permit->revoke(); }, false},
  };
  for (const auto& c : cases) {
    PermitFixture fixture(c.purpose);
    // Taken before the move, so the permit is handed the policy as it stood at issue while its
    // callback reports the changed picture. It also has to come first because one row empties
    // `runtime`, which policy() dereferences.
    const auto snapshot = fixture.policy();
    c.move(fixture);
    EXPECT_EQ(fixture.permit->permitsAudioPolicy(snapshot), c.permits) << c.name;
  }
  // A one-shot permit is refused by a policy that allows semantic audio: it exists only for silent mode.
  PermitFixture oneShot(Purpose::silentOneShot);
  auto loud = oneShot.policy();
  loud.semanticAllowed = true;
  EXPECT_FALSE(oneShot.permit->permitsAudioPolicy(loud));
}

TEST(TurnVoiceAudioPermitTest, PhysicalSpeechOfTheExactSpeakableText) {
  PermitFixture fixture(Purpose::standard, "The build finished.", "Build finished.");
  EXPECT_TRUE(fixture.speaks("Build finished."));
  EXPECT_TRUE(fixture.speaks("The build finished."));
  EXPECT_FALSE(fixture.speaks("The build finished. ")) << "one trailing space";
  EXPECT_FALSE(fixture.speaks("Another text."));
  // This call and the next two each change one argument of an accepted call: no voice, a French
  // voice, then no lease.
  EXPECT_FALSE(fixture.permit->authorizesPhysicalSpeech("Build finished.", std::nullopt, fixture.lease.get()));
  EXPECT_FALSE(fixture.permit->authorizesPhysicalSpeech("Build finished.", testing::voiceFor("fr"), fixture.lease.get()));
  EXPECT_FALSE(fixture.permit->authorizesPhysicalSpeech("Build finished.", testing::voiceFor("en"), nullptr));
  // Text, IDs and the lease's 4 all match the fixture; only the envelope generation differs, 2
  // against 1.
  const auto otherGeneration = PermitFixture::makeEnvelope("The build finished.", "Build finished.",
                                                           ResponseSensitivity::publicData, 2);
  const ResponseProjectionLease otherLease(otherGeneration, 4);
  EXPECT_FALSE(fixture.permit->authorizesPhysicalSpeech("Build finished.", testing::voiceFor("en"), &otherLease))
      << "a lease of another generation of the same response";
  fixture.permit->revoke();
  EXPECT_FALSE(fixture.speaks("Build finished."));
  // Needs a new fixture because the first permit is now revoked. Here the permit itself stays
  // unrevoked, which shows that a revoked lease is enough to refuse speech.
  PermitFixture leased(Purpose::standard);
  leased.lease->revoke();
  EXPECT_FALSE(leased.speaks("Build finished.")) << "revoked lease";

  // Another composition of the same text is other bytes.
  PermitFixture composed(Purpose::standard, "Caf\u00e9 is open.", std::nullopt);
  EXPECT_TRUE(composed.speaks("Caf\u00e9 is open."));
  // Both spellings look alike on screen, but in UTF-8 the single U+00E9 takes two bytes, while "e"
  // followed by U+0301 takes three.
  EXPECT_FALSE(composed.speaks("Cafe\u0301 is open."));
  // A text that must not be read aloud binds nothing.
  PermitFixture unsafe(Purpose::standard, "Run rm -rf /tmp/cache now", std::nullopt);
  EXPECT_FALSE(unsafe.permit->bindsSpeakableText(SafeSpeechPolicy::safeMeaning("Run rm -rf /tmp/cache now", "en")));
}

TEST(TurnVoiceAudioPermitTest, PlanningOfItsOwnEnvelopeOnItsRoute) {
  PermitFixture fixture(Purpose::silentOneShot);
  const auto environment = fixture.state.environment;
  EXPECT_TRUE(fixture.permit->permitsPlanning(fixture.envelope, fixture.state.mode, environment));
  // Still silent mode, but at generation 5 where the permit was issued at 4: the same mode is not
  // enough.
  EXPECT_FALSE(fixture.permit->permitsPlanning(fixture.envelope, {ResponseMode::silent, 5}, environment));
  auto offRoute = environment;
  offRoute.audioRouteGeneration = 10;
  EXPECT_FALSE(fixture.permit->permitsPlanning(fixture.envelope, fixture.state.mode, offRoute));
  const auto secret = PermitFixture::makeEnvelope("The build finished.", std::nullopt, ResponseSensitivity::secret);
  EXPECT_FALSE(fixture.permit->permitsPlanning(secret, fixture.state.mode, environment));
  const auto other = testing::HeaderFields{}.seal("The build finished.");
  EXPECT_FALSE(fixture.permit->permitsPlanning(other, fixture.state.mode, environment)) << "another response";
  // Revoked last, since the checks above would otherwise be refused for this reason alone.
  fixture.permit->revoke();
  EXPECT_FALSE(fixture.permit->permitsPlanning(fixture.envelope, fixture.state.mode, environment));
}

// A permitted reply is admitted and spoken in the same speakable form the permit bound: an answer of two lines,
// and one that holds an emoji, are both heard (the envelope keeps the original text).
TEST(TurnVoiceAudioPermitTest, PermittedRepliesWithLinesAndEmojiAreSpoken) {
  const std::pair<std::string, std::string> answers[] = {
      {"The build finished.\nAll 42 tests passed.", "The build finished. All 42 tests passed."},
      {"Done \U0001F44D\u200D ready", "Done ready"},  // the normalization drops what Unicode 3.2 lacks
  };
  for (const auto& [canonical, spoken] : answers) {
    PermitFixture fixture(Purpose::silentOneShot, canonical, std::nullopt);
    // A new harness for each answer starts with no renderings, so the count of one below holds and
    // the ID "reply" can be reused. Declared after the fixture, it is destroyed first, while the
    // object the permit's callback points to still exists.
    testing::CoordinatorHarness harness;
    harness.policy = fixture.policy();
    // Announces the original text, line break or emoji included; the speakable form is expected
    // only in the rendering.
    auto announcement = testing::CoordinatorHarness::announcement("reply", Priority::terminal, canonical);
    announcement.turnVoiceAudioPermit = fixture.permit;
    announcement.responseProjectionLease = fixture.lease;
    announcement.voiceSnapshot = testing::voiceFor("en");
    harness.coordinator->enqueueInternal(announcement);
    ASSERT_EQ(harness.renderer.renderings.size(), 1u) << canonical;
    // In the first answer the line break becomes a space. In the second the emoji and its joiner
    // vanish, and the spaces on either side of them close up into one.
    EXPECT_EQ(harness.renderer.renderings[0].spec.text, spoken);
    harness.speakActive();
    EXPECT_EQ(harness.outcomeOf("reply"), Said::spoken) << canonical;
  }
}

}  // namespace
}  // namespace roridud
