/*
 * Checks two separate things about the synthetic action contract: which combinations of field
 * values isValid accepts, and how the contract travels to JSON and back. Both tests start from the
 * same write contract. The first applies one small edit per table row to a fresh copy, switching
 * to another outcome's fixed fields first when the row needs it, and compares the verdict. The
 * second pins the encoded text exactly, decodes it again, then swaps in one bad value at a time
 * and expects the decoder to throw.
 */
#include "qa/SyntheticQAActionContract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/Json.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {
namespace {

// The baseline has to stay valid, since a refused row proves its rule only if the edit is the sole
// thing wrong; the "write" row, whose edit is empty, checks this. The values here are also spelled
// out in the expected JSON of the encoding test, so a change to one must be made in both places.
SyntheticQAActionContract writeContract() {
  SyntheticQAActionContract contract;
  contract.schema = std::string(SyntheticQAActionContract::kSchema);
  contract.outcome = SyntheticQATypedOutcome::write;
  contract.surface = SyntheticQAExpectedSurface::resultSlip;
  contract.responseOutcome = ResponseOutcome::artifact;
  contract.policySpeech = "none";
  contract.policyText = "result_slip";
  contract.policyEarcon = "success";
  contract.policyRetention = "last_response";
  contract.policyModeGeneration = 1;
  contract.transcriptConfidence = 0.9;
  // The "ambiguous unclassified" row relies on this being false: it sets only the negative case
  // and expects a refusal because the flag is missing.
  contract.writeEffectAmbiguous = false;
  contract.negativeCase = SyntheticQANegativeCase::none;
  contract.sessionAction = "none";
  contract.controlKind = "none";
  contract.projectionMustCancel = false;
  return contract;
}

using Edit = std::function<void(SyntheticQAActionContract&)>;

// The row of the outcome table each outcome fixes, applied to a valid write contract.
void makeOutcome(SyntheticQAActionContract& c, SyntheticQATypedOutcome outcome) {
  using O = SyntheticQATypedOutcome;
  using S = SyntheticQAExpectedSurface;
  // Call this before a row's own edits, because it overwrites the outcome, surface, response
  // outcome, session action, control kind and cancel flag. "record ends" calls it and then sets
  // "end"; in the reverse order the contract would be back at "continue". Policy, confidence and
  // negative case fields are left as they were.
  c.outcome = outcome;
  // These three resets let each case below name just the fields that differ from them, and clear
  // what an earlier outcome may have set.
  c.sessionAction = "none";
  c.controlKind = "none";
  c.projectionMustCancel = false;
  // There is no default case, so an outcome added to the enum needs its own case here; without one
  // it would keep the surface and response outcome of the contract passed in.
  switch (outcome) {
    case O::write: c.surface = S::resultSlip; c.responseOutcome = ResponseOutcome::artifact; break;
    case O::answer: c.surface = S::voice; c.responseOutcome = ResponseOutcome::answer; break;
    case O::act:
      c.surface = S::agentIslandReviewCancelled;
      c.responseOutcome = ResponseOutcome::toolEvent;
      c.projectionMustCancel = true;
      break;
    case O::converse:
    case O::record:
      c.surface = S::sessionTransitionCancelled;
      c.responseOutcome = ResponseOutcome::toolEvent;
      // A session outcome needs an action: the table refuses converse with "none" or "pause", and
      // accepts record with "end".
      c.sessionAction = "continue";
      c.projectionMustCancel = true;
      break;
    case O::control:
      c.surface = S::hostControlReceipt;
      c.responseOutcome = ResponseOutcome::control;
      c.controlKind = "response_mode.set";
      break;
  }
}

TEST(SyntheticQAActionContractTest, EveryRuleAcceptsItsBoundsAndRefusesOneStepPast) {
  using O = SyntheticQATypedOutcome;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Limits come in pairs around the edge: low confidence is accepted at 0.7499 and refused at
  // 0.75, so that bound is exclusive, while 0 and 1 themselves are accepted as confidences.
  // Negative zero compares equal to 0 and so counts as in range. NaN has its own row because every
  // ordered comparison with it is false, so a check written as "below 0 or above 1" would let it
  // through.
  const Case cases[] = {
      {"write", [](auto&) {}, true},
      {"answer", [](auto& c) { makeOutcome(c, O::answer); }, true},
      {"act", [](auto& c) { makeOutcome(c, O::act); }, true},
      {"converse", [](auto& c) { makeOutcome(c, O::converse); }, true},
      {"record ends", [](auto& c) { makeOutcome(c, O::record); c.sessionAction = "end"; }, true},
      {"control", [](auto& c) { makeOutcome(c, O::control); }, true},
      // schema
      {"older schema", [](auto& c) { c.schema = "roridud.voice-turn.synthetic-action.v1.1"; }, false},
      // confidence
      {"confidence 0", [](auto& c) { c.transcriptConfidence = 0; }, true},
      {"confidence -0", [](auto& c) { c.transcriptConfidence = -0.0; }, true},
      {"confidence 1", [](auto& c) { c.transcriptConfidence = 1; }, true},
      {"confidence 1.0000001", [](auto& c) { c.transcriptConfidence = 1.0000001; }, false},
      {"confidence -0.01", [](auto& c) { c.transcriptConfidence = -0.01; }, false},
      {"confidence NaN", [](auto& c) { c.transcriptConfidence = std::nan(""); }, false},
      {"confidence infinite", [](auto& c) { c.transcriptConfidence = INFINITY; }, false},
      // the vocabularies
      {"speech full", [](auto& c) { c.policySpeech = "full"; }, true},
      {"speech loud", [](auto& c) { c.policySpeech = "loud"; }, false},
      {"text insert", [](auto& c) { c.policyText = "insert"; }, false},
      {"text explicit clipboard", [](auto& c) { c.policyText = "explicit_clipboard"; }, false},
      {"earcon working", [](auto& c) { c.policyEarcon = "working"; }, false},
      {"retention durable", [](auto& c) { c.policyRetention = "durable_receipt"; }, true},
      {"retention forever", [](auto& c) { c.policyRetention = "forever"; }, false},
      {"mode generation 0", [](auto& c) { c.policyModeGeneration = 0; }, false},
      {"mode generation max",
       [](auto& c) { c.policyModeGeneration = std::numeric_limits<std::uint64_t>::max(); }, true},
      {"session action pause", [](auto& c) { makeOutcome(c, O::converse); c.sessionAction = "pause"; }, false},
      {"control kind other", [](auto& c) { makeOutcome(c, O::control); c.controlKind = "voice.set"; }, false},
      // what the outcome fixes
      {"write on voice", [](auto& c) { c.surface = SyntheticQAExpectedSurface::voice; }, false},
      {"write answering", [](auto& c) { c.responseOutcome = ResponseOutcome::answer; }, false},
      {"answer erring", [](auto& c) { makeOutcome(c, O::answer); c.responseOutcome = ResponseOutcome::error; }, false},
      {"converse without action", [](auto& c) { makeOutcome(c, O::converse); c.sessionAction = "none"; }, false},
      {"answer starting", [](auto& c) { makeOutcome(c, O::answer); c.sessionAction = "start"; }, false},
      {"control without kind", [](auto& c) { makeOutcome(c, O::control); c.controlKind = "none"; }, false},
      {"write with a control kind", [](auto& c) { c.controlKind = "response_mode.set"; }, false},
      {"act not cancelled", [](auto& c) { makeOutcome(c, O::act); c.projectionMustCancel = false; }, false},
      {"write cancelled", [](auto& c) { c.projectionMustCancel = true; }, false},
      // negative cases
      {"ambiguous",
       [](auto& c) { c.negativeCase = SyntheticQANegativeCase::ambiguous; c.writeEffectAmbiguous = true; }, true},
      {"ambiguous unclassified", [](auto& c) { c.negativeCase = SyntheticQANegativeCase::ambiguous; }, false},
      {"ambiguous answer",
       [](auto& c) {
         // The flag is set as well, as the ambiguous case requires it; the refusal is then due to
         // the outcome being an answer.
         makeOutcome(c, O::answer);
         c.negativeCase = SyntheticQANegativeCase::ambiguous;
         c.writeEffectAmbiguous = true;
       },
       false},
      {"low confidence 0.7499",
       [](auto& c) { c.negativeCase = SyntheticQANegativeCase::lowConfidence; c.transcriptConfidence = 0.7499; }, true},
      {"low confidence 0.75",
       [](auto& c) { c.negativeCase = SyntheticQANegativeCase::lowConfidence; c.transcriptConfidence = 0.75; }, false},
      {"low confidence answer",
       [](auto& c) {
         // 0.1 is well under the 0.75 bound, which leaves the answer outcome as the reason for the
         // refusal.
         makeOutcome(c, O::answer);
         c.negativeCase = SyntheticQANegativeCase::lowConfidence;
         c.transcriptConfidence = 0.1;
       },
       false},
      {"ambiguous write expected without a negative case", [](auto& c) { c.writeEffectAmbiguous = true; }, true},
  };
  // Each row gets a new contract, so no edit carries over to the next, and EXPECT rather than
  // ASSERT lets one run report all failing rows by name.
  for (const Case& c : cases) {
    SyntheticQAActionContract contract = writeContract();
    c.edit(contract);
    EXPECT_EQ(contract.isValid(), c.valid) << c.name;
  }
}

TEST(SyntheticQAActionContractTest, DecodesRawValuesExactlyAndEncodesInDeclarationOrder) {
  const SyntheticQAActionContract contract = writeContract();
  // The comparison is on the whole text, so a reordered, renamed or added key fails it even where
  // the parsed objects would be equal.
  const std::string encoded = qa::writeDeclared(contract.toJson());
  EXPECT_EQ(encoded,
            R"({"schema":"roridud.voice-turn.synthetic-action.v1.2","outcome":"write","surface":"result_slip",)"
            R"("response_outcome":"artifact","policy_speech":"none","policy_text":"result_slip",)"
            R"("policy_earcon":"success","policy_retention":"last_response","policy_mode_generation":1,)"
            R"("transcript_confidence":0.9,"write_effect_ambiguous":false,"negative_case":"none",)"
            R"("session_action":"none","control_kind":"none","projection_must_cancel":false})");
  EXPECT_EQ(SyntheticQAActionContract::fromJson(json::parse(encoded)), contract);

  struct Case {
    const char* key;
    json::Value value;
  };
  // Raw values must match in case ("Write" is refused) and in JSON type: the string "0.9" is no
  // number, 0 is no boolean, and null does not stand in for a value. The generation must be a
  // whole number that is not negative, so -1 and 1.5 both fail.
  const Case refused[] = {
      {"outcome", "Write"},           {"outcome", "speak"},      {"surface", "island"},
      {"response_outcome", "Answer"}, {"negative_case", "low"},  {"policy_mode_generation", -1},
      {"policy_mode_generation", 1.5}, {"transcript_confidence", "0.9"}, {"write_effect_ambiguous", 0},
      {"session_action", nullptr},    {"projection_must_cancel", nullptr},
  };
  for (const Case& c : refused) {
    // Parsing again for each row restores the valid object, so the one replaced key is what makes
    // the decoder throw.
    json::Value object = json::parse(encoded);
    object[c.key] = c.value;
    EXPECT_THROW((void)SyntheticQAActionContract::fromJson(object), json::JsonException) << c.key;
  }
  // The largest unsigned 64-bit value, 18446744073709551615, does not fit a signed 64-bit integer
  // and would be rounded by a double, so it comes back unchanged only if decoding goes through
  // neither.
  json::Value largest = json::parse(encoded);
  largest["policy_mode_generation"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(SyntheticQAActionContract::fromJson(largest).policyModeGeneration,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace roridud
