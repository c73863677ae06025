#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "response/envelope/model/ResponseEnvelopeEnumerations.hpp"

namespace roridud {

// The kind of terminal outcome the voice turn orchestrator must reach in the synthetic turn.
enum class SyntheticQATypedOutcome { write, answer, act, converse, record, control };
// Where the projection of the sealed response must land.
enum class SyntheticQAExpectedSurface {
  resultSlip,
  voice,
  agentIslandReviewCancelled,
  sessionTransitionCancelled,
  hostControlReceipt,
};
// The negative scenario a case exercises.
enum class SyntheticQANegativeCase { none, ambiguous, lowConfidence };
// The effects the synthetic turn must never cause; their raw values are the case names.
enum class SyntheticQAProhibitedEffect {
  runtimeInitialization,
  contextRetrieval,
  screenCapture,
  correctionMutation,
  providerDispatch,
  memoryWrite,
  textMutation,
  clipboardMutation,
  sessionStart,
  ownerStateMutation,
  externalVoiceQueue,
  semanticSpeech,
};

template <>
struct RawValues<SyntheticQATypedOutcome> {
  static constexpr std::string_view typeName = "SyntheticQATypedOutcome";
  static constexpr std::pair<SyntheticQATypedOutcome, std::string_view> entries[] = {
      {SyntheticQATypedOutcome::write, "write"},       {SyntheticQATypedOutcome::answer, "answer"},
      {SyntheticQATypedOutcome::act, "act"},           {SyntheticQATypedOutcome::converse, "converse"},
      {SyntheticQATypedOutcome::record, "record"},     {SyntheticQATypedOutcome::control, "control"},
  };
};

template <>
struct RawValues<SyntheticQAExpectedSurface> {
  static constexpr std::string_view typeName = "SyntheticQAExpectedSurface";
  static constexpr std::pair<SyntheticQAExpectedSurface, std::string_view> entries[] = {
      {SyntheticQAExpectedSurface::resultSlip, "result_slip"},
      {SyntheticQAExpectedSurface::voice, "voice"},
      {SyntheticQAExpectedSurface::agentIslandReviewCancelled, "agent_island_review_cancelled"},
      {SyntheticQAExpectedSurface::sessionTransitionCancelled, "session_transition_cancelled"},
      {SyntheticQAExpectedSurface::hostControlReceipt, "host_control_receipt"},
  };
};

template <>
struct RawValues<SyntheticQANegativeCase> {
  static constexpr std::string_view typeName = "SyntheticQANegativeCase";
  static constexpr std::pair<SyntheticQANegativeCase, std::string_view> entries[] = {
      {SyntheticQANegativeCase::none, "none"},
      {SyntheticQANegativeCase::ambiguous, "ambiguous"},
      {SyntheticQANegativeCase::lowConfidence, "low_confidence"},
  };
};

template <>
struct RawValues<SyntheticQAProhibitedEffect> {
  static constexpr std::string_view typeName = "SyntheticQAProhibitedEffect";
  static constexpr std::pair<SyntheticQAProhibitedEffect, std::string_view> entries[] = {
      {SyntheticQAProhibitedEffect::runtimeInitialization, "runtimeInitialization"},
      {SyntheticQAProhibitedEffect::contextRetrieval, "contextRetrieval"},
      {SyntheticQAProhibitedEffect::screenCapture, "screenCapture"},
      {SyntheticQAProhibitedEffect::correctionMutation, "correctionMutation"},
      {SyntheticQAProhibitedEffect::providerDispatch, "providerDispatch"},
      {SyntheticQAProhibitedEffect::memoryWrite, "memoryWrite"},
      {SyntheticQAProhibitedEffect::textMutation, "textMutation"},
      {SyntheticQAProhibitedEffect::clipboardMutation, "clipboardMutation"},
      {SyntheticQAProhibitedEffect::sessionStart, "sessionStart"},
      {SyntheticQAProhibitedEffect::ownerStateMutation, "ownerStateMutation"},
      {SyntheticQAProhibitedEffect::externalVoiceQueue, "externalVoiceQueue"},
      {SyntheticQAProhibitedEffect::semanticSpeech, "semanticSpeech"},
  };
};

// What the one synthetic voice turn must produce, stated by the campaign's manifest ("action_schema") before
// the turn runs: it is checked for consistency at load, feeds the turn the confidence a recognizer would have
// given, and is compared field by field with what the turn was observed to do. Immutable once decoded.
struct SyntheticQAActionContract {
  static constexpr std::string_view kSchema = "roridud.voice-turn.synthetic-action.v1.2";
  // The JSON keys, in declaration (and encoding) order.
  static constexpr std::array<std::string_view, 15> kKeys = {
      "schema",         "outcome",          "surface",           "response_outcome",
      "policy_speech",  "policy_text",      "policy_earcon",     "policy_retention",
      "policy_mode_generation", "transcript_confidence", "write_effect_ambiguous", "negative_case",
      "session_action", "control_kind",     "projection_must_cancel",
  };

  std::string schema;
  SyntheticQATypedOutcome outcome = SyntheticQATypedOutcome::write;
  SyntheticQAExpectedSurface surface = SyntheticQAExpectedSurface::resultSlip;
  ResponseOutcome responseOutcome = ResponseOutcome::artifact;
  std::string policySpeech;
  std::string policyText;
  std::string policyEarcon;
  std::string policyRetention;
  std::uint64_t policyModeGeneration = 0;
  double transcriptConfidence = 0;
  bool writeEffectAmbiguous = false;
  SyntheticQANegativeCase negativeCase = SyntheticQANegativeCase::none;
  std::string sessionAction;
  std::string controlKind;
  bool projectionMustCancel = false;

  // The consistency rules, in order: the schema; a finite confidence within [0, 1]; each policy, session and
  // control word among the few a contract may expect and a non-zero mode generation; what the outcome fixes
  // (surface, response outcome, session action, control kind, cancelling); and what a negative case demands.
  [[nodiscard]] bool isValid() const;

  // From the "action_schema" object: every key with its JSON type, enumerations by their exact raw values.
  // Keys outside the fifteen are not looked at (the manifest's shape check refuses them first). Throws
  // json::JsonException.
  [[nodiscard]] static SyntheticQAActionContract fromJson(const json::Value& object);
  // All fifteen members in declaration order.
  [[nodiscard]] json::OrderedMembers toJson() const;

  friend bool operator==(const SyntheticQAActionContract&, const SyntheticQAActionContract&) = default;
};

}  // namespace roridud
