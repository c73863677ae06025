#include "agentloop/model/AgentLoopPriorRound.hpp"

#include <unordered_set>

#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {



[[noreturn]] void refusePriorRound() { throw AgentLoopProtocolError(agent_loop_error::priorRoundInvalid); }

json::Value optionalString(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

bool isToolRequestID(std::string_view text) {
  constexpr std::string_view prefix = "tool_";
  return text.starts_with(prefix) && AgentLoopValidation::isSHA256(text.substr(prefix.size()));
}

bool evidenceRefsValid(const std::vector<std::string>& refs) {
  if (refs.size() > 64) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& ref : refs) {
    if (ref.empty() || ref.size() > 256 || !seen.insert(ref).second) return false;
  }
  return true;
}

json::Value sourceAvailabilityJSON(const std::vector<AgentLoopSourceAvailability>& entries) {
  json::Value array = json::Value::array();
  for (const auto& entry : entries) array.push_back(entry.toJSON());
  return array;
}

}  // namespace

// --- Input receipt ---------------------------------------------------------------------------------------------

AgentLoopPriorInputReceipt AgentLoopPriorInputReceipt::make(const AgentLoopIdentity& identity,
                                                            std::string_view transcriptSHA256,
                                                            std::uint64_t privacyEpoch,
                                                            std::string_view capabilityDigest,
                                                            std::optional<std::string_view> previousReceiptDigest) {
  // The identity was checked when it was built, unless it was decoded: check again, under this record's code.
  try {
    const AgentLoopIdentity checked(identity.conversationID(), identity.turnID(), identity.generation(),
                                    identity.round(), identity.attemptID());
    if (privacyEpoch >= agentLoopExactIntegerLimit || !AgentLoopValidation::isSHA256(transcriptSHA256) ||
        !AgentLoopValidation::isSHA256(capabilityDigest) ||
        (previousReceiptDigest && !AgentLoopValidation::isSHA256(*previousReceiptDigest))) {
      refusePriorRound();
    }
    return AgentLoopPriorInputReceipt{
        checked.conversationID(),
        checked.turnID(),
        checked.generation(),
        checked.round(),
        checked.attemptID(),
        std::string(transcriptSHA256),
        privacyEpoch,
        std::string(capabilityDigest),
        previousReceiptDigest ? std::optional<std::string>(*previousReceiptDigest) : std::nullopt};
  } catch (const AgentLoopProtocolError& error) {
    if (error.code() == agent_loop_error::identityInvalid) refusePriorRound();
    throw;
  }
}

json::Value AgentLoopPriorInputReceipt::toJSON() const {
  return json::Value{{"conversation_id", conversationID},
                     {"turn_id", turnID},
                     {"generation", generation},
                     {"round", round},
                     {"attempt_id", attemptID},
                     {"transcript_sha256", transcriptSHA256},
                     {"privacy_epoch", privacyEpoch},
                     {"capability_digest", capabilityDigest},
                     {"previous_receipt_digest", optionalString(previousReceiptDigest)}};
}

AgentLoopPriorInputReceipt AgentLoopPriorInputReceipt::fromJSON(const json::Value& object) {
  return AgentLoopPriorInputReceipt{json::get<std::string>(object, "conversation_id"),
                                    json::get<std::string>(object, "turn_id"),
                                    json::get<std::uint64_t>(object, "generation"),
                                    json::get<std::int64_t>(object, "round"),
                                    json::get<std::string>(object, "attempt_id"),
                                    json::get<std::string>(object, "transcript_sha256"),
                                    json::get<std::uint64_t>(object, "privacy_epoch"),
                                    json::get<std::string>(object, "capability_digest"),
                                    json::getOptional<std::string>(object, "previous_receipt_digest")};
}

// --- Tool result -----------------------------------------------------------------------------------------------

AgentLoopToolResult AgentLoopToolResult::make(std::string_view requestID, AgentLoopToolResultStatus status,
                                              const JSONValue& output,
                                              std::optional<std::string_view> receiptDigest) {
  if (!isToolRequestID(requestID)) refusePriorRound();
  if (receiptDigest && !AgentLoopValidation::isSHA256(*receiptDigest)) refusePriorRound();
  if (AgentLoopValidation::containsForbiddenAuthorityKey(output)) refusePriorRound();
  // An output without a JSON form fails here with the writer's own error.
  std::string encoded = json::write(output.value(), json::WriteOptions{.escapeSlashes = false});
  if (encoded.size() > maximumOutputBytes || !text::isValidUtf8(encoded)) refusePriorRound();
  return AgentLoopToolResult{std::string(requestID), status, std::move(encoded),
                             receiptDigest ? std::optional<std::string>(*receiptDigest) : std::nullopt};
}

json::Value AgentLoopToolResult::toJSON() const {
  return json::Value{{"request_id", requestID},
                     {"status", agent_loop_json::encode(status)},
                     {"output_json", outputJSON},
                     {"receipt_digest", optionalString(receiptDigest)}};
}

AgentLoopToolResult AgentLoopToolResult::fromJSON(const json::Value& object) {
  return AgentLoopToolResult{json::get<std::string>(object, "request_id"),
                             agent_loop_json::decodeMember<AgentLoopToolResultStatus>(object, "status"),
                             json::get<std::string>(object, "output_json"),
                             json::getOptional<std::string>(object, "receipt_digest")};
}

// --- Prior round -----------------------------------------------------------------------------------------------

AgentLoopPriorRound::AgentLoopPriorRound(std::int64_t round, AgentLoopPriorInputReceipt inputReceipt,
                                         std::string modelCallID, std::string controllerArgumentsJSON,
                                         std::vector<AgentLoopToolResult> toolResults, std::string receiptDigest,
                                         std::string modelResponseID, AgentLoopFinalStatus status,
                                         std::optional<std::string> canonicalTextSHA256,
                                         std::optional<std::string> spokenSummarySHA256,
                                         std::vector<std::string> evidenceRefs,
                                         std::vector<AgentLoopSourceAvailability> sourceAvailability,
                                         std::string responseReceiptDigest)
    : round_(round),
      inputReceipt_(std::move(inputReceipt)),
      modelCallID_(std::move(modelCallID)),
      controllerArgumentsJSON_(std::move(controllerArgumentsJSON)),
      toolResults_(std::move(toolResults)),
      receiptDigest_(std::move(receiptDigest)),
      modelResponseID_(std::move(modelResponseID)),
      evidenceRefs_(std::move(evidenceRefs)),
      sourceAvailability_(std::move(sourceAvailability)),
      responseReceiptDigest_(std::move(responseReceiptDigest)) {
  if ((round_ != 0 && round_ != 1) || round_ != inputReceipt_.round) refusePriorRound();
  if (!AgentLoopValidation::isSafeProviderID(modelCallID_) || !AgentLoopValidation::isSafeProviderID(modelResponseID_)) {
    refusePriorRound();
  }
  if (controllerArgumentsJSON_.size() > maximumControllerArgumentsBytes) refusePriorRound();
  if (toolResults_.size() > maximumToolResults) refusePriorRound();
  std::unordered_set<std::string_view> requestIDs;
  for (const auto& result : toolResults_) {
    if (!requestIDs.insert(result.requestID).second) refusePriorRound();
  }
  if (status != AgentLoopFinalStatus::requiresTool || canonicalTextSHA256 || spokenSummarySHA256) refusePriorRound();
  if (!evidenceRefsValid(evidenceRefs_)) refusePriorRound();
  if (sourceAvailability_.size() > 64) refusePriorRound();
  if (!AgentLoopValidation::isSHA256(receiptDigest_) ||
      !AgentLoopValidation::digestMatches(
          receiptDigest_, AgentLoopValidation::planReceiptDigest(
                              inputReceipt_, modelCallID_, crypto::sha256Hex(controllerArgumentsJSON_)))) {
    refusePriorRound();
  }
  if (!AgentLoopValidation::isSHA256(responseReceiptDigest_)) refusePriorRound();
  const AgentLoopIdentity identity(inputReceipt_.conversationID, inputReceipt_.turnID, inputReceipt_.generation,
                                   round_, inputReceipt_.attemptID);
  if (!AgentLoopValidation::digestMatches(
          responseReceiptDigest_,
          AgentLoopValidation::responseReceiptDigest(identity, receiptDigest_, modelCallID_, modelResponseID_,
                                                     AgentLoopFinalStatus::requiresTool, std::nullopt, std::nullopt,
                                                     evidenceRefs_, sourceAvailability_))) {
    refusePriorRound();
  }
  try {
    if (AgentLoopValidation::containsForbiddenAuthorityKey(JSONValue::parse(controllerArgumentsJSON_))) {
      refusePriorRound();
    }
  } catch (const json::JsonException&) {
    refusePriorRound();
  }
}

json::Value AgentLoopPriorRound::toJSON() const {
  json::Value toolResults = json::Value::array();
  for (const auto& result : toolResults_) toolResults.push_back(result.toJSON());
  return json::Value{{"round", round_},
                     {"input_receipt", inputReceipt_.toJSON()},
                     {"model_call_id", modelCallID_},
                     {"controller_arguments_json", controllerArgumentsJSON_},
                     {"tool_results", std::move(toolResults)},
                     {"receipt_digest", receiptDigest_},
                     {"model_response_id", modelResponseID_},
                     {"status", agent_loop_json::encode(AgentLoopFinalStatus::requiresTool)},
                     {"canonical_text_sha256", nullptr},
                     {"spoken_summary_sha256", nullptr},
                     {"evidence_refs", evidenceRefs_},
                     {"source_availability", sourceAvailabilityJSON(sourceAvailability_)},
                     {"response_receipt_digest", responseReceiptDigest_}};
}

// --- Receipt digests -------------------------------------------------------------------------------------------

namespace AgentLoopValidation {

std::optional<std::string> planReceiptDigest(const AgentLoopPriorInputReceipt& inputReceipt,
                                             std::string_view modelCallID,
                                             std::string_view controllerArgumentsSHA256) {
  const json::Value canonical{{"attempt_id", inputReceipt.attemptID},
                              {"capability_digest", inputReceipt.capabilityDigest},
                              {"controller_arguments_sha256", controllerArgumentsSHA256},
                              {"conversation_id", inputReceipt.conversationID},
                              {"generation", inputReceipt.generation},
                              {"model_call_id", modelCallID},
                              {"previous_receipt_digest", optionalString(inputReceipt.previousReceiptDigest)},
                              {"privacy_epoch", inputReceipt.privacyEpoch},
                              {"round", inputReceipt.round},
                              {"transcript_sha256", inputReceipt.transcriptSHA256},
                              {"turn_id", inputReceipt.turnID}};
  return canonicalDigest(canonical);
}

std::optional<std::string> responseReceiptDigest(
    const AgentLoopIdentity& identity, std::string_view planReceiptDigest, std::string_view modelCallID,
    std::string_view modelResponseID, AgentLoopFinalStatus status,
    const std::optional<std::string>& canonicalTextSHA256, const std::optional<std::string>& spokenSummarySHA256,
    const std::vector<std::string>& evidenceRefs, const std::vector<AgentLoopSourceAvailability>& sourceAvailability) {
  const bool completed = status == AgentLoopFinalStatus::completed;
  const bool guardHolds =
      isSHA256(planReceiptDigest) && isSafeProviderID(modelCallID) && isSafeProviderID(modelResponseID) &&
      (!canonicalTextSHA256 || isSHA256(*canonicalTextSHA256)) &&
      (!spokenSummarySHA256 || isSHA256(*spokenSummarySHA256)) && canonicalTextSHA256.has_value() == completed &&
      (!spokenSummarySHA256 || completed) && evidenceRefsValid(evidenceRefs) && sourceAvailability.size() <= 64;
  if (!guardHolds) return std::nullopt;
  const json::Value canonical{{"attempt_id", identity.attemptID()},
                              {"canonical_text_sha256", optionalString(canonicalTextSHA256)},
                              {"conversation_id", identity.conversationID()},
                              {"evidence_refs", evidenceRefs},
                              {"generation", identity.generation()},
                              {"model_call_id", modelCallID},
                              {"model_response_id", modelResponseID},
                              {"plan_receipt_digest", planReceiptDigest},
                              {"round", identity.round()},
                              {"source_availability", sourceAvailabilityJSON(sourceAvailability)},
                              {"spoken_summary_sha256", optionalString(spokenSummarySHA256)},
                              {"status", agent_loop_json::encode(status)},
                              {"turn_id", identity.turnID()}};
  return canonicalDigest(canonical);
}

std::optional<std::string> toolRequestID(const AgentLoopPriorInputReceipt& inputReceipt, std::string_view modelCallID,
                                         std::int64_t index, std::string_view capabilityID, std::string_view name,
                                         std::string_view argumentsJSON) {
  const json::Value canonical{{"arguments_json", argumentsJSON},
                              {"capability_digest", inputReceipt.capabilityDigest},
                              {"capability_id", capabilityID},
                              {"conversation_id", inputReceipt.conversationID},
                              {"generation", inputReceipt.generation},
                              {"index", index},
                              {"model_call_id", modelCallID},
                              {"name", name},
                              {"privacy_epoch", inputReceipt.privacyEpoch},
                              {"round", inputReceipt.round},
                              {"transcript_sha256", inputReceipt.transcriptSHA256},
                              {"turn_id", inputReceipt.turnID}};
  auto digest = canonicalDigest(canonical);
  if (!digest) return std::nullopt;
  return "tool_" + *digest;
}

}  // namespace AgentLoopValidation

}  // namespace roridud
