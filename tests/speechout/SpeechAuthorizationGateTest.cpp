/*
 * Exercises the gate's two steps. First authorize combines the provider's current snapshot, an
 * audio class and an optional permit into an authorization that records both generations and, if
 * it rests on a permit, that permit's id; later accepts checks the authorization against the
 * snapshot of that moment and the permit handed in. The provider reads a variable of the test, so
 * assigning it between the two calls plays a change of policy.
 */
#include <gtest/gtest.h>

#include "speechout/SpeechAuthorizationGate.hpp"
#include "speechout/SpeechOutputPorts.hpp"
#include "SpeechOutputTestSupport.hpp"

namespace roridud {
namespace {

using Class = ProductAudioClass;

// A permit that accepts exactly the snapshots of one policy generation and route generation, as a silent
// one-shot or a standard permit would.
class GatePermit final : public SpeechAudioPermitting {
 public:
  explicit GatePermit(bool silentOneShot) : silentOneShot_(silentOneShot) {}
  [[nodiscard]] Uuid id() const override { return id_; }
  [[nodiscard]] bool permitsAudioPolicy(const ProductAudioPolicySnapshot& snapshot) const override {
    if (!live || snapshot.generation != 4 || snapshot.audioRouteGeneration != 9) return false;
    // The two kinds are complementary: a one-shot fits only a snapshot that refuses semantic
    // audio, a standard permit only one that allows it.
    return silentOneShot_ ? !snapshot.semanticAllowed : snapshot.semanticAllowed;
  }
  [[nodiscard]] bool authorizesPhysicalSpeech(std::string_view, const std::optional<ResolvedVoiceSnapshot>&,
                                              const ResponseProjectionLease*) const override {
    return live;
  }
  [[nodiscard]] bool bindsSpeakableText(std::string_view) const override { return true; }
  bool live = true;

 private:
  bool silentOneShot_;
  Uuid id_ = Uuid::random();
};

// The snapshots the application derives from the response mode (auto, silent, fully silent) on route 9.
const ProductAudioPolicySnapshot autoMode{4, true, true, 9, true};
const ProductAudioPolicySnapshot silentMode{4, false, true, 9, true};
// Differs from silentMode in the third field alone, which is what silences earcons as well.
const ProductAudioPolicySnapshot fullySilentMode{4, false, false, 9, true};

TEST(SpeechAuthorizationGateTest, ClassesUnderEachModeAndRoute) {
  GatePermit oneShot(true);
  struct Case {
    const char* name;
    ProductAudioPolicySnapshot snapshot;
    Class audioClass;
    const SpeechAudioPermitting* permit;
    bool authorized;
    bool onPermit;
  } const cases[] = {
      {"auto semantic", autoMode, Class::semantic, nullptr, true, false},
      {"auto meta", autoMode, Class::selfDeclaringMeta, nullptr, true, false},
      {"auto earcon", autoMode, Class::earcon, nullptr, true, false},
      {"silent earcon", silentMode, Class::earcon, nullptr, true, false},
      {"silent semantic", silentMode, Class::semantic, nullptr, false, false},
      {"silent semantic, one-shot permit", silentMode, Class::semantic, &oneShot, true, true},
      {"silent meta never rests on a permit", silentMode, Class::selfDeclaringMeta, &oneShot, false, false},
      {"fully silent semantic", fullySilentMode, Class::semantic, nullptr, false, false},
      {"fully silent earcon", fullySilentMode, Class::earcon, nullptr, false, false},
      {"route unknown", {4, true, true, 0, true}, Class::semantic, nullptr, false, false},
      {"route unacceptable", {4, true, true, 9, false}, Class::earcon, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SpeechAuthorizationGate gate([&] { return c.snapshot; });
    // With silentMode and the one-shot permit, the snapshot refuses semantic audio but the permit
    // accepts generation 4 and route 9, so the authorization carries its id. In auto mode the
    // class is allowed outright and no id is recorded.
    const auto authorization = gate.authorize(c.audioClass, c.permit);
    ASSERT_EQ(authorization.has_value(), c.authorized) << c.name;
    if (!authorization) continue;
    EXPECT_EQ(authorization->generation, 4u) << c.name;
    EXPECT_EQ(authorization->audioRouteGeneration, 9u) << c.name;
    EXPECT_EQ(authorization->turnVoiceAudioPermitID.has_value(), c.onPermit) << c.name;
    // Under an unchanged snapshot and the same permit, whatever was authorized must also be
    // accepted.
    EXPECT_TRUE(gate.accepts(*authorization, c.permit)) << c.name;
  }
}

TEST(SpeechAuthorizationGateTest, AcceptanceFollowsTheGenerationsAndTheExactPermit) {
  ProductAudioPolicySnapshot current = silentMode;
  SpeechAuthorizationGate gate([&] { return current; });
  GatePermit permit(true);
  GatePermit other(true);
  const auto onPermit = gate.authorize(Class::semantic, &permit);
  const auto earcon = gate.authorize(Class::earcon, nullptr);
  ASSERT_TRUE(onPermit && earcon);

  EXPECT_FALSE(gate.accepts(*onPermit, nullptr)) << "absent permit";
  // This permit would accept the same snapshot and differs only in its random id, so the match is
  // by identity and not by what a permit allows.
  EXPECT_FALSE(gate.accepts(*onPermit, &other)) << "another permit";
  // A copy that keeps the permit's id but changes the class.
  auto earconOnPermit = *onPermit;
  earconOnPermit.audioClass = Class::earcon;
  EXPECT_FALSE(gate.accepts(earconOnPermit, &permit)) << "a permit carries only semantic audio";
  permit.live = false;
  EXPECT_FALSE(gate.accepts(*onPermit, &permit)) << "revoked permit";
  // Restored so that the refusals below come from the generations and not from the revocation.
  permit.live = true;

  // A new mode generation voids everything, even a mode that allows the same class again.
  current = {5, true, true, 9, true};
  EXPECT_FALSE(gate.accepts(*earcon, nullptr));
  EXPECT_FALSE(gate.accepts(*onPermit, &permit));
  // Returns to mode generation 4 and moves only the route, from 9 to 10, to show that either
  // generation alone voids an authorization.
  current = {4, false, true, 10, true};
  EXPECT_FALSE(gate.accepts(*earcon, nullptr)) << "new route generation";
}

TEST(SpeechAuthorizationGateTest, AGateWithoutAProviderAllowsNothingAndTheCoordinatorNeedsOne) {
  SpeechAuthorizationGate gate({});
  EXPECT_EQ(gate.snapshot(), SpeechAuthorizationGate::deniedSnapshot());
  GatePermit permit(false);
  for (auto audioClass : {Class::semantic, Class::earcon, Class::selfDeclaringMeta}) {
    EXPECT_FALSE(gate.authorize(audioClass, &permit)) << rawValue(audioClass);
  }
  // An authorization built by hand, without going through authorize, gains nothing either.
  EXPECT_FALSE(gate.accepts(ProductAudioAuthorization{Class::earcon, 0, 0, std::nullopt}, nullptr));

  testing::CoordinatorHarness harness;
  // Voice resolver and policy provider are both left empty. The gate alone falls back to denying,
  // whereas the coordinator refuses to be constructed.
  EXPECT_THROW(SpeechCoordinator(SpeechCoordinator::Dependencies{harness.renderer, {}, {}, harness.player,
                                                                 harness.languages, harness.clock, harness.main}),
               std::invalid_argument);
}

}  // namespace
}  // namespace roridud
