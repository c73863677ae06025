/*
 * Checks when an audio permit is issued and how long it stays good. The first two tests call the
 * issuer with arguments that differ from an acceptable set in one respect and look at whether a
 * permit comes back, and for which purpose. The last one obtains a permit first, then changes the
 * state behind the issuer's providers and asks the permit again. Issuance thus depends on what is
 * passed in, while the later answers depend on what the providers report at that moment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SpokenAnswerFixture.hpp"

namespace roridud::spoken_answer_test {
namespace {

// The envelope of an English answer as the turn seals it.
ResponseEnvelope envelope(ResponseSensitivity sensitivity = ResponseSensitivity::publicData) {
  // The sensitivity has to be set before seal(), which turns the answer into the envelope that the
  // issuer judges.
  testing::Answer answer;
  answer.sensitivity = sensitivity;
  return answer.seal();
}

// One row of the issuance table. The change edits the arguments of a call that would otherwise
// give a standard permit; an empty expected value means that no permit may come back.
struct Issue {
  const char* name;
  std::function<void(SpokenAnswerFixture&, ResponseModeSnapshot&, PrivacyEffectPermit&, ResponseEnvironment&,
                     AudioOutputRouteSnapshot&, ResolvedVoiceSnapshot&, std::optional<TurnSemanticAudioIntent>&,
                     ResponseSensitivity&)>
      change;
  std::optional<TurnVoiceAudioPermitPurpose> expected;
};

TEST(TurnVoiceAudioPermitIssuerTest, EachConditionOfIssuanceRefusesOnItsOwn) {
  using Mode = ResponseMode;
  using Purpose = TurnVoiceAudioPermitPurpose;
  // A trailing auto&... lets a row name just the arguments up to the one it edits. Position
  // decides which argument is meant, so a new parameter has to go to the same place in
  // Issue::change, in these lambdas and in the call below.
  const Issue cases[] = {
      {"auto speaks", [](auto&...) {}, Purpose::standard},
      {"silent with a one-shot intent",
       [](auto&, auto& mode, auto&, auto&, auto&, auto&, auto& intent, auto&) {
         // This edits the copy handed to the issuer, while the fixture's mode, which the issuer's
         // provider returns, stays automatic. That silentOneShot is expected shows that the handed
         // mode decides the purpose.
         mode.mode = Mode::silent;
         intent = TurnSemanticAudioIntent::silentOneShot;
       },
       Purpose::silentOneShot},
      {"silent without intent", [](auto&, auto& mode, auto&...) { mode.mode = Mode::silent; }, std::nullopt},
      {"fully silent even with intent",
       [](auto&, auto& mode, auto&, auto&, auto&, auto&, auto& intent, auto&) {
         mode.mode = Mode::fullySilent;
         intent = TurnSemanticAudioIntent::silentOneShot;
       },
       std::nullopt},
      {"mode generation 0", [](auto&, auto& mode, auto&...) { mode.generation = 0; }, std::nullopt},
      {"secret answer",
       [](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto& sensitivity) {
         sensitivity = ResponseSensitivity::secret;
       },
       std::nullopt},
      {"privacy epoch moved", [](auto& f, auto&...) { f.fence.revoke(); }, std::nullopt},
      {"screen locked", [](auto&, auto&, auto&, auto& env, auto&...) { env.isLocked = true; }, std::nullopt},
      {"secure input", [](auto&, auto&, auto&, auto& env, auto&...) { env.isSecureInputActive = true; }, std::nullopt},
      {"route without identity",
       [](auto&, auto&, auto&, auto& env, auto& route, auto&...) {
         // Both sides lose the identity, so route and environment still agree and the refusal is
         // due to the missing identity. The next row does the reverse and makes the two disagree.
         route.identity.reset();
         env.audioRouteIdentity.reset();
       },
       std::nullopt},
      {"environment of an older route",
       [](auto&, auto&, auto&, auto& env, auto&...) { env.audioRouteGeneration = 3; }, std::nullopt},
      {"voice without revision", [](auto&, auto&, auto&, auto&, auto&, auto& voice, auto&...) { voice.profileRevision = 0; },
       std::nullopt},
      {"voice without sample rate", [](auto&, auto&, auto&, auto&, auto&, auto& voice, auto&...) { voice.sampleRate = 0; },
       std::nullopt},
      {"voice language written otherwise",
       [](auto&, auto&, auto&, auto&, auto&, auto& voice, auto&...) { voice.language = "EN"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps a revoked fence from reaching the next one.
    SpokenAnswerFixture f;
    ResponseModeSnapshot mode = f.mode;
    // Fetched before the change, so the row that revokes the fence hands over a permit of the
    // earlier epoch.
    PrivacyEffectPermit permit = *f.fence.currentPermit();
    AudioOutputRouteSnapshot route = f.route;
    ResponseEnvironment environment = f.environmentOf(route);
    ResolvedVoiceSnapshot voice = f.voice();
    std::optional<TurnSemanticAudioIntent> intent;
    ResponseSensitivity sensitivity = ResponseSensitivity::publicData;
    c.change(f, mode, permit, environment, route, voice, intent, sensitivity);
    const auto issued = f.issuer.makeTurnVoiceAudioPermit(envelope(sensitivity), mode, permit, environment, route,
                                                          voice, intent, f.host.fnBoundary);
    // A mismatch ends the test here, so further down a permit implies an expected purpose and the
    // dereference is valid.
    ASSERT_EQ(issued != nullptr, c.expected.has_value());
    if (issued) {
      EXPECT_EQ(issued->purpose(), *c.expected);
    }
  }
}

TEST(TurnVoiceAudioPermitIssuerTest, TheLastEpochBelowTwoToTheFiftyThirdIsTheLastThatGetsAPermit) {
  // The two values are neighbours: 2^53 - 1 still gets a permit and 2^53 does not. A limit off by
  // one in either direction would fail one of them.
  for (const std::uint64_t epoch : {9007199254740991ULL, 9007199254740992ULL}) {
    SpokenAnswerFixture f;
    // The fixture's fence starts at 5, so this test builds a fence and an issuer for the wanted
    // epoch. The fn boundary is 3 both from the provider and in the call, which rules it out as a
    // cause of refusal.
    PrivacyEffectFence fence{epoch};
    TurnVoiceAudioPermitIssuer issuer{TurnVoiceAudioPermitIssuer::Dependencies{
        fence, [] { return 3ULL; }, [&f] { return static_cast<const AppVoiceRuntime*>(f.voices.get()); },
        [&f] { return f.mode; }, [&f] { return f.environmentOf(f.route); }}};
    const auto issued = issuer.makeTurnVoiceAudioPermit(envelope(), f.mode, *fence.currentPermit(),
                                                        f.environmentOf(f.route), f.route, f.voice(), std::nullopt, 3);
    EXPECT_EQ(issued != nullptr, epoch == 9007199254740991ULL) << epoch;
  }
}

// The permit's live checks ask the issuer's runtime provider: the audio goes with a later fn press, a privacy
// boundary (a screen lock arrives as one), a mode or route change, and with the application itself.
TEST(TurnVoiceAudioPermitIssuerTest, TheRuntimeWithdrawsTheAudioWhenTheTurnsWorldMoves) {
  // The same policy is put to the permit after each move, so a refusal has to come from the
  // permit's live checks and not from a changed policy.
  const ProductAudioPolicySnapshot allowed{9, true, true, 4, true};
  const std::pair<const char*, std::function<void(SpokenAnswerFixture&)>> moves[] = {
      {"nothing moved", [](SpokenAnswerFixture&) {}},
      {"accepted fn press", [](SpokenAnswerFixture& f) { ++f.host.fnBoundary; }},
      {"privacy boundary", [](SpokenAnswerFixture& f) { f.fence.revoke(); }},
      {"mode changed", [](SpokenAnswerFixture& f) { f.mode = {ResponseMode::automatic, 10}; }},
      {"route changed", [](SpokenAnswerFixture& f) { f.route.generation = 5; }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    SpokenAnswerFixture f;
    const auto permit = f.issuer.makeTurnVoiceAudioPermit(envelope(), f.mode, *f.fence.currentPermit(),
                                                          f.environmentOf(f.route), f.route, f.voice(),
                                                          std::nullopt, f.host.fnBoundary);
    ASSERT_NE(permit, nullptr);
    // The move comes after issuance; the other way round, the test would be about issuing again.
    move(f);
    // The row's name doubles as its expectation. Wrapping it in a string_view compares the text,
    // where two plain character pointers would compare addresses.
    EXPECT_EQ(permit->permitsAudioPolicy(allowed), std::string_view(name) == "nothing moved");
  }

  // Declared outside the block so that it survives the fixture. The providers captured the
  // fixture's address, so after the block the permit has to refuse without calling them.
  std::shared_ptr<TurnVoiceAudioPermit> outlived;
  {
    SpokenAnswerFixture f;
    outlived = f.issuer.makeTurnVoiceAudioPermit(envelope(), f.mode, *f.fence.currentPermit(), f.environmentOf(f.route),
                                                 f.route, f.voice(), std::nullopt, f.host.fnBoundary);
    ASSERT_TRUE(outlived->permitsAudioPolicy(allowed));
  }
  EXPECT_FALSE(outlived->permitsAudioPolicy(allowed)) << "a permit that outlives the application is inert";
}

}  // namespace
}  // namespace roridud::spoken_answer_test
