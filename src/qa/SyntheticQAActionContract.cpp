/*
 * Decodes, checks and encodes the statement of what a synthetic turn is expected to do. Decoding
 * and checking are separate steps: fromJson refuses a value of the wrong type or an unknown
 * enumeration text but takes other words and numbers as they come, so a caller must ask isValid
 * before relying on the result. isValid tests single fields first, then holds the fields that
 * depend on the outcome against one row of a rule table, and last applies the demands of the
 * negative case. toJson writes the same keys that fromJson reads.
 */
#include "qa/SyntheticQAActionContract.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/Json.hpp"

namespace roridud {

namespace {

// The comparison is exact, so "None" or an empty word does not count as "none".
bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// One row states what an outcome fixes in the other fields. The flags are compared for equality,
// so false is a demand too, not an exemption.
struct OutcomeRule {
  SyntheticQATypedOutcome outcome;
  SyntheticQAExpectedSurface surface;
  ResponseOutcome responseOutcome;
  bool sessionActionNone;  // the session action must be "none" (else it must not be)
  bool controlKindNone;    // the control kind must be "none" (else "response_mode.set")
  bool projectionMustCancel;
};

using TypedOutcome = SyntheticQATypedOutcome;
using Surface = SyntheticQAExpectedSurface;

// The lookup takes the first row with a matching outcome, so a second row for the same outcome
// would have no effect. An outcome added to the enumeration needs a row here, or every contract
// that uses it is invalid.
constexpr OutcomeRule kOutcomeRules[] = {
    {TypedOutcome::write, Surface::resultSlip, ResponseOutcome::artifact, true, true, false},
    {TypedOutcome::answer, Surface::voice, ResponseOutcome::answer, true, true, false},
    {TypedOutcome::act, Surface::agentIslandReviewCancelled, ResponseOutcome::toolEvent, true, true, true},
    {TypedOutcome::converse, Surface::sessionTransitionCancelled, ResponseOutcome::toolEvent, false, true, true},
    {TypedOutcome::record, Surface::sessionTransitionCancelled, ResponseOutcome::toolEvent, false, true, true},
    {TypedOutcome::control, Surface::hostControlReceipt, ResponseOutcome::control, true, false, false},
};

template <RawValueEnum E>
E enumerationMember(const json::Value& object, std::string_view key) {
  const std::string raw = json::get<std::string>(object, key);
  const auto value = fromRawValue<E>(raw);
  // Unknown text becomes the same exception type that the JSON accessors use, so a caller such as
  // SyntheticQACampaign::load needs only one handler. The message names the key.
  if (!value) throw json::JsonException(json::JsonError::invalidValue, std::string(key) + " is not a known value");
  return *value;
}

}  // namespace

bool SyntheticQAActionContract::isValid() const {
  if (schema != kSchema) return false;
  // The finiteness test is needed because NaN compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(transcriptConfidence) || transcriptConfidence < 0 || transcriptConfidence > 1) return false;
  if (!oneOf(policySpeech, {"none", "summary", "full"}) || !oneOf(policyText, {"none", "result_slip"}) ||
      !oneOf(policyEarcon, {"none", "success"}) ||
      !oneOf(policyRetention, {"ephemeral", "last_response", "durable_receipt"}) || policyModeGeneration == 0 ||
      !oneOf(sessionAction, {"none", "start", "continue", "end"}) || !oneOf(controlKind, {"none", "response_mode.set"})) {
    return false;
  }
  const auto rule = std::find_if(std::begin(kOutcomeRules), std::end(kOutcomeRules),
                                 [this](const OutcomeRule& candidate) { return candidate.outcome == outcome; });
  // The end test must stay first, since the later operands dereference the rule. For converse the
  // row holds sessionActionNone = false: "none" gives true != false and is refused, while "start"
  // gives false != false and goes on.
  if (rule == std::end(kOutcomeRules) || surface != rule->surface || responseOutcome != rule->responseOutcome ||
      (sessionAction == "none") != rule->sessionActionNone || (controlKind == "none") != rule->controlKindNone ||
      projectionMustCancel != rule->projectionMustCancel) {
    return false;
  }
  switch (negativeCase) {
    case SyntheticQANegativeCase::none: return true;
    case SyntheticQANegativeCase::ambiguous: return outcome == TypedOutcome::write && writeEffectAmbiguous;
    // The bound is strict: 0.74 qualifies as low confidence, 0.75 does not.
    case SyntheticQANegativeCase::lowConfidence: return outcome == TypedOutcome::write && transcriptConfidence < 0.75;
  }
  // Reached only if negativeCase holds a value outside its enumerators; such a contract is
  // refused.
  return false;
}

// The asObject call is made only for its type check, as its result is dropped. A contract is
// returned only when all members were read, so no caller sees a half-filled one.
SyntheticQAActionContract SyntheticQAActionContract::fromJson(const json::Value& object) {
  (void)json::asObject(object);
  SyntheticQAActionContract contract;
  contract.schema = json::get<std::string>(object, "schema");
  contract.outcome = enumerationMember<SyntheticQATypedOutcome>(object, "outcome");
  contract.surface = enumerationMember<SyntheticQAExpectedSurface>(object, "surface");
  contract.responseOutcome = enumerationMember<ResponseOutcome>(object, "response_outcome");
  contract.policySpeech = json::get<std::string>(object, "policy_speech");
  contract.policyText = json::get<std::string>(object, "policy_text");
  contract.policyEarcon = json::get<std::string>(object, "policy_earcon");
  contract.policyRetention = json::get<std::string>(object, "policy_retention");
  contract.policyModeGeneration = json::get<std::uint64_t>(object, "policy_mode_generation");
  contract.transcriptConfidence = json::get<double>(object, "transcript_confidence");
  contract.writeEffectAmbiguous = json::get<bool>(object, "write_effect_ambiguous");
  contract.negativeCase = enumerationMember<SyntheticQANegativeCase>(object, "negative_case");
  contract.sessionAction = json::get<std::string>(object, "session_action");
  contract.controlKind = json::get<std::string>(object, "control_kind");
  contract.projectionMustCancel = json::get<bool>(object, "projection_must_cancel");
  return contract;
}

// Enumerations are written as their raw values, the form enumerationMember looks up when the
// document is read back.
json::OrderedMembers SyntheticQAActionContract::toJson() const {
  return {
      {"schema", schema},
      {"outcome", std::string(rawValue(outcome))},
      {"surface", std::string(rawValue(surface))},
      {"response_outcome", std::string(rawValue(responseOutcome))},
      {"policy_speech", policySpeech},
      {"policy_text", policyText},
      {"policy_earcon", policyEarcon},
      {"policy_retention", policyRetention},
      {"policy_mode_generation", policyModeGeneration},
      {"transcript_confidence", transcriptConfidence},
      {"write_effect_ambiguous", writeEffectAmbiguous},
      {"negative_case", std::string(rawValue(negativeCase))},
      {"session_action", sessionAction},
      {"control_kind", controlKind},
      {"projection_must_cancel", projectionMustCancel},
  };
}

}  // namespace roridud
