/*
 * Pins down how the policy engine turns a sealed envelope, a mode snapshot, a content shape and
 * the surroundings into one delivery plan of speech, text, earcon and retention. Small structs
 * with defaults describe a request; planFor builds the real envelope, authority, permit and
 * environment from them and calls the engine, so a table row states just what differs from a plain
 * short answer. Further tests look at what a permit is asked, which envelope a text mutation
 * authority covers, and when a route counts as unchanged.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"

namespace roridud {
namespace {

using Speech = ResponseSpeechProjection;
using TextKind = ResponseTextProjection::Kind;
using Earcon = ResponseEarconProjection;
using Retention = ResponseRetentionPlan;
using Surface = ResponseSurfaceOverride;
using Outcome = ResponseOutcome;
using Shape = ResponseContentShape;

const std::string routeIdentity(64, 'a');

// A permit that answers as told and remembers what it was asked.
class ScriptedPermit final : public TurnVoiceAudioPermitting {
 public:
  explicit ScriptedPermit(bool grants) : grants_(grants) {}
  bool permitsPlanning(const ResponseEnvelope&, const ResponseModeSnapshot& mode,
                       const ResponseEnvironment& environment) const noexcept override {
    askedMode = mode;
    askedEnvironment = environment;
    return grants_;
  }
  // Mutable because permitsPlanning is const. Both stay empty until the engine asks, so a permit
  // that was not consulted fails the comparison in the test instead of passing by default.
  mutable std::optional<ResponseModeSnapshot> askedMode;
  mutable std::optional<ResponseEnvironment> askedEnvironment;

 private:
  bool grants_;
};

// The response side of a table row. Shape is not part of the envelope and travels separately in
// the request. Rows fill the fields by position, so a new field belongs at the end, where its
// default keeps existing rows valid.
struct Response {
  Outcome outcome = Outcome::answer;
  Shape shape = Shape::shortText;
  bool summary = false;
  ResponseSensitivity sensitivity = ResponseSensitivity::publicData;
  bool receipt = false;
  ResponseDeliveryHint hint = ResponseDeliveryHint::automatic;
};

// forOtherEnvelope is a well-formed authority made for a different text, which shows that the
// engine checks the binding and not just the presence.
enum class Authority { none, matching, forOtherEnvelope };
// none means no permit object is passed at all, which the engine must treat like a refusal in
// silent mode.
enum class Permit { none, grants, refuses };
// One value sets at most one blocking condition, so rows cannot combine a lock with secure input.
enum class Environment { clear, locked, secureInput, routeUnacceptable };

struct Target {
  Surface surface = Surface::automatic;
  Authority authority = Authority::none;
};

// Generation 3 differs from the envelope's 7 and the environment's 5, so a plan that copied the
// wrong one would fail.
struct Mode {
  ResponseMode mode = ResponseMode::automatic;
  std::uint64_t generation = 3;
  Permit permit = Permit::none;
  Environment environment = Environment::clear;
};

struct Expected {
  Speech speech;
  TextKind text;
  Earcon earcon;
  Retention retention;
};

// The salt alters only the canonical text. Ids and generation stay equal, so two envelopes
// differing by salt can be told apart by their content binding alone.
ResponseEnvelope sealedResponse(const Response& response, std::string_view salt = "") {
  testing::HeaderFields header;
  header.outcome = response.outcome;
  header.sensitivity = response.sensitivity;
  header.requiredReceipt = response.receipt;
  header.deliveryHint = response.hint;
  // The header rejects an artifact without a mutation source, and a fidelity artifact is the kind
  // that needs no agent proof.
  if (response.outcome == Outcome::artifact) header.textMutationSource = ResponseTextMutationSource::fidelityArtifact;
  // The optional summary reuses words of the text, since sealing refuses one that is not grounded
  // in it.
  return header.seal("The meeting moved to Friday." + std::string(salt),
                     response.summary ? std::optional<std::string>("meeting moved Friday") : std::nullopt);
}

// The third flag says the route is acceptable, hence the inverted test; clear leaves the first two
// false and the third true.
ResponseEnvironment environmentFor(Environment environment) {
  return ResponseEnvironment{environment == Environment::locked, environment == Environment::secureInput,
                             environment != Environment::routeUnacceptable, 5, routeIdentity};
}

// Builds everything for real and runs the engine once. usedAuthority, when given, receives the
// authority that was passed in, or empty, so the caller can check that the plan carries that one.
ResponseDeliveryPlan planFor(const Response& response, const Target& target, const Mode& mode,
                             std::optional<ValidatedTextMutationAuthority>* usedAuthority = nullptr) {
  const auto envelope = sealedResponse(response);
  std::optional<ValidatedTextMutationAuthority> authority;
  if (target.authority == Authority::matching) {
    authority = ValidatedTextMutationAuthority::make(envelope, "target-1", "privacy-1-open", Date{1});
  } else if (target.authority == Authority::forOtherEnvelope) {
    authority = ValidatedTextMutationAuthority::make(sealedResponse(response, " Again."), "target-1", "privacy-1-open",
                                                     Date{1});
  }
  if (usedAuthority) *usedAuthority = authority;
  std::shared_ptr<const TurnVoiceAudioPermitting> permit;
  if (mode.permit != Permit::none) permit = std::make_shared<ScriptedPermit>(mode.permit == Permit::grants);
  return ReplyPolicyEngine::plan(ReplyPolicyRequest{envelope, ResponseModeSnapshot{mode.mode, mode.generation},
                                                    response.shape, target.surface, permit, authority,
                                                    environmentFor(mode.environment)});
}

TEST(ReplyPolicyEngine, Table) {
  constexpr auto silent = ResponseMode::silent;
  constexpr auto fullySilent = ResponseMode::fullySilent;
  const Response shortAnswer{};
  const Response longAnswer{Outcome::answer, Shape::longOrStructured, true};
  const Response receiptAnswer{Outcome::answer, Shape::shortText, false, ResponseSensitivity::publicData, true};
  const Response secretAnswer{Outcome::answer, Shape::shortText, false, ResponseSensitivity::secret};
  const Response artifact{Outcome::artifact, Shape::longOrStructured};
  struct Row {
    const char* name;
    Response response;
    Target target;
    Mode mode;
    Expected expected;
  };
  // Rows show how the stages combine. A short answer is spoken with no slip; once silent mode
  // gates the speech, a result slip takes its place so the answer is still shown, while a control
  // outcome gets none. Silent mode leaves the earcon alone, but mode generation 0 or an
  // unacceptable route removes it along with the speech. An insert without a matching authority
  // falls back to a slip, as does a clipboard override for a secret response.
  const Row rows[] = {
      // Secure input and lock stop everything; only the lock keeps a required receipt.
      {"secure input", receiptAnswer, {}, {.environment = Environment::secureInput},
       {Speech::none, TextKind::none, Earcon::none, Retention::ephemeral}},
      {"locked, receipt", receiptAnswer, {}, {.environment = Environment::locked},
       {Speech::none, TextKind::none, Earcon::none, Retention::durableReceipt}},
      {"locked", shortAnswer, {}, {.environment = Environment::locked},
       {Speech::none, TextKind::none, Earcon::none, Retention::ephemeral}},
      // Defaults by outcome and shape.
      {"short answer", shortAnswer, {}, {}, {Speech::full, TextKind::none, Earcon::none, Retention::lastResponse}},
      {"long answer with summary", longAnswer, {}, {},
       {Speech::summary, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"long answer without summary", {Outcome::answer, Shape::longOrStructured}, {}, {},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"exact text is long", {Outcome::answer, Shape::exactText}, {}, {},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"artifact, authority for another envelope", artifact, {.authority = Authority::forOtherEnvelope}, {},
       {Speech::none, TextKind::resultSlip, Earcon::success, Retention::lastResponse}},
      {"artifact, matching authority", artifact, {.authority = Authority::matching}, {},
       {Speech::none, TextKind::insert, Earcon::success, Retention::lastResponse}},
      {"control", {Outcome::control}, {}, {}, {Speech::none, TextKind::none, Earcon::success, Retention::lastResponse}},
      {"short tool event, receipt", {Outcome::toolEvent, Shape::shortText, false, ResponseSensitivity::publicData, true},
       {}, {}, {Speech::full, TextKind::resultSlip, Earcon::success, Retention::durableReceipt}},
      {"short tool event", {Outcome::toolEvent}, {}, {}, {Speech::full, TextKind::none, Earcon::none, Retention::lastResponse}},
      {"long tool event", {Outcome::toolEvent, Shape::longOrStructured}, {}, {},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"short error", {Outcome::error}, {}, {}, {Speech::full, TextKind::resultSlip, Earcon::error, Retention::lastResponse}},
      {"long error", {Outcome::error, Shape::longOrStructured}, {}, {},
       {Speech::none, TextKind::resultSlip, Earcon::error, Retention::lastResponse}},
      // Surfaces: overrides, then hints (honoured for short shapes only).
      {"hint voice, long", {Outcome::answer, Shape::longOrStructured, true, ResponseSensitivity::publicData, false, ResponseDeliveryHint::voice},
       {}, {}, {Speech::summary, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"hint text", {Outcome::answer, Shape::shortText, false, ResponseSensitivity::publicData, false, ResponseDeliveryHint::text},
       {}, {}, {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"hint both, short", {Outcome::answer, Shape::shortText, false, ResponseSensitivity::publicData, false, ResponseDeliveryHint::both},
       {}, {}, {Speech::full, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"voice override, long without summary", {Outcome::answer, Shape::longOrStructured}, {.surface = Surface::voice}, {},
       {Speech::full, TextKind::none, Earcon::none, Retention::lastResponse}},
      {"voice override, receipt", receiptAnswer, {.surface = Surface::voice}, {},
       {Speech::full, TextKind::resultSlip, Earcon::none, Retention::durableReceipt}},
      {"both override, artifact with authority", artifact, {Surface::both, Authority::matching}, {},
       {Speech::full, TextKind::insert, Earcon::success, Retention::lastResponse}},
      {"insert override, no authority", shortAnswer, {.surface = Surface::insert}, {},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"clipboard override", shortAnswer, {.surface = Surface::explicitClipboard}, {},
       {Speech::none, TextKind::explicitClipboard, Earcon::none, Retention::lastResponse}},
      {"secret, clipboard override", secretAnswer, {.surface = Surface::explicitClipboard}, {},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::ephemeral}},
      // Speech and earcon gates.
      {"secret short answer", secretAnswer, {}, {}, {Speech::none, TextKind::resultSlip, Earcon::none, Retention::ephemeral}},
      {"fully silent", shortAnswer, {}, {.mode = fullySilent},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"silent, no permit", shortAnswer, {}, {.mode = silent},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"silent, permit refuses", shortAnswer, {}, {.mode = silent, .permit = Permit::refuses},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"silent, permit grants", shortAnswer, {}, {.mode = silent, .permit = Permit::grants},
       {Speech::full, TextKind::none, Earcon::none, Retention::lastResponse}},
      {"silent keeps earcons", {Outcome::error}, {}, {.mode = silent},
       {Speech::none, TextKind::resultSlip, Earcon::error, Retention::lastResponse}},
      {"control, voice override, speech gated", {Outcome::control}, {.surface = Surface::voice}, {.mode = silent},
       {Speech::none, TextKind::none, Earcon::success, Retention::lastResponse}},
      {"mode generation 0", {Outcome::error}, {}, {.generation = 0},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
      {"route unacceptable", {Outcome::error}, {}, {.environment = Environment::routeUnacceptable},
       {Speech::none, TextKind::resultSlip, Earcon::none, Retention::lastResponse}},
  };
  for (const auto& row : rows) {
    std::optional<ValidatedTextMutationAuthority> authority;
    const auto plan = planFor(row.response, row.target, row.mode, &authority);
    EXPECT_EQ(plan.speech, row.expected.speech) << row.name;
    EXPECT_EQ(plan.text.kind(), row.expected.text) << row.name;
    EXPECT_EQ(plan.earcon, row.expected.earcon) << row.name;
    EXPECT_EQ(plan.retention, row.expected.retention) << row.name;
    // Generation 0 is echoed too, even though it silences the plan.
    EXPECT_EQ(plan.modeGeneration, row.mode.generation) << row.name;
    // The kind alone would not show whose authority the plan holds, so inserts are compared with
    // the exact one planFor made.
    if (row.expected.text == TextKind::insert) {
      EXPECT_EQ(plan.text.authority(), authority) << row.name;
    }
  }
}

TEST(ReplyPolicyEngine, PermitIsAskedForTheSilentSnapshotAndTheRequestRoute) {
  const auto envelope = sealedResponse({});
  // The test keeps its own pointer so it can read what the permit recorded after the request is
  // gone.
  const auto permit = std::make_shared<ScriptedPermit>(true);
  // The 9 here and the mode generation 4 differ from the values planFor uses, so the recorded ones
  // can be traced to this request.
  ResponseEnvironment environment{false, false, true, 9, routeIdentity};
  (void)ReplyPolicyEngine::plan(ReplyPolicyRequest{envelope, {ResponseMode::silent, 4}, Shape::shortText,
                                                   Surface::automatic, permit, std::nullopt, environment});
  EXPECT_EQ(permit->askedMode, (ResponseModeSnapshot{ResponseMode::silent, 4}));
  EXPECT_EQ(permit->askedEnvironment, environment);
}

TEST(ValidatedTextMutationAuthority, BindsOneExactEnvelope) {
  const auto envelope = sealedResponse({});
  const auto authority = ValidatedTextMutationAuthority::make(envelope, "target-1", "privacy-1-open", Date{1});
  EXPECT_TRUE(authority.authorizes(envelope));
  // The binding is the envelope's projection digest, which covers the canonical text, so the
  // salted envelope below is refused.
  EXPECT_EQ(authority.responseBindingDigest, envelope.projectionBindingDigest());
  EXPECT_FALSE(authority.authorizes(sealedResponse({}, " Again.")));
  // Only the turn changes here and the digest stays right, so authorizes has to compare the turn
  // as well.
  auto otherTurn = authority;
  otherTurn.turnID = "T2";
  EXPECT_FALSE(otherTurn.authorizes(envelope));

  // Target and epoch ids are refused in the same wording as header fields: a padded one is
  // invalid, an empty one has a message of its own.
  EXPECT_EQ(testing::outcomeOf([&] { (void)ValidatedTextMutationAuthority::make(envelope, " t", "p", Date{1}); }),
            "target_digest is invalid.");
  EXPECT_EQ(testing::outcomeOf([&] { (void)ValidatedTextMutationAuthority::make(envelope, "t", "", Date{1}); }),
            "privacy_epoch cannot be empty.");
  // A NaN time raises the authority's own error type, for which outcomeOf has no handler, so the
  // type is checked directly.
  EXPECT_THROW((void)ValidatedTextMutationAuthority::make(envelope, "t", "p", Date{std::nan("")}),
               Error<TextMutationAuthorityError>);
}

TEST(ResponseEnvironment, RouteMatchNeedsTheSameAcceptableIdentifiedRoute) {
  const ResponseEnvironment environment{false, false, true, 5, routeIdentity};
  EXPECT_TRUE(environment.matches(true, 5, routeIdentity));
  EXPECT_FALSE(environment.matches(false, 5, routeIdentity));
  EXPECT_FALSE(environment.matches(true, 6, routeIdentity));
  EXPECT_FALSE(environment.matches(true, 5, std::string(64, 'b')));
  // A current route without an identity cannot be matched, even when flag and generation agree.
  EXPECT_FALSE(environment.matches(true, 5, std::nullopt));
  // Generation 0 fails against itself: all three arguments equal the environment's values and the
  // match is still refused.
  EXPECT_FALSE((ResponseEnvironment{false, false, true, 0, routeIdentity}.matches(true, 0, routeIdentity)));
}

}  // namespace
}  // namespace roridud
