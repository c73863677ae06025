/*
 * Builds the event stream of one agent round out of the request itself, so that receipts and
 * digests match that request. The constructor fixes the input receipt, the model call ID and the
 * controller arguments, and the event methods derive their digests from these. Events must be
 * asked for in the order they are to be sent, since each one takes the next sequence number. The
 * plan text is not compared with the scripted calls here; keeping the two consistent is up to the
 * caller.
 */
#pragma once

// The events a gateway would write for whatever request the run sends, every receipt chained onto that request;
// shared by the run's tests and its benchmark.

#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud::voice_turn_test {

// The oracle's direct plan with `changes` merged in.
inline std::string planJSON(const json::Value& changes = json::Value::object()) {
  // The merge is shallow: each key in changes replaces the whole top-level value. Passing
  // {"confidence":0.75} alters only that number, but a new "risk" must bring both its level and
  // its reasons.
  json::Value plan = json::parse(
      R"({"outcome":"answer","next":"direct_response","requested_surface":"voice","language":"en",)"
      R"("tool_requirement":"none","expected_tool_call_count":0,"risk":{"level":"low","reasons":[]},)"
      R"("confidence":0.9,"session_transition":null,"host_control_proposal":null})");
  for (auto it = changes.begin(); it != changes.end(); ++it) plan[it.key()] = it.value();
  return json::write(plan);
}

inline std::string toolPlanJSON(int count, double confidence = 0.9) {
  return planJSON({{"next", "tool_calls"}, {"tool_requirement", "required"}, {"expected_tool_call_count", count},
                   {"requested_surface", "auto"}, {"confidence", confidence}});
}

// The arguments stay as text because that exact text goes into the request ID; call() also parses
// it, so it must be valid JSON.
struct ScriptedCall {
  AgentLoopCapability capability;
  std::string argumentsJSON;
};

// The events a gateway would write for `request`: a plan, then calls or text pieces, then the final. A receipt that
// cannot be formed (a case the test means to be refused) throws instead of building an event from nothing.
class RoundBuilder {
 public:
  explicit RoundBuilder(const AgentLoopRequest& request, std::string plan, std::vector<ScriptedCall> calls = {})
      : request_(request), planText_(std::move(plan)), calls_(std::move(calls)) {
    std::optional<std::string_view> previous;
    // Round 0 has no prior round and leaves this empty; a later round ties its receipt to the
    // response digest of the round just before it.
    if (!request.priorRounds().empty()) previous = request.priorRounds().back().responseReceiptDigest();
    receipt_ = AgentLoopPriorInputReceipt::make(request.identity(), request.authoritativeTranscript().sha256(),
                                                request.context().privacyEpoch(), request.context().capabilityDigest(),
                                                previous);
    modelCallID_ = "call." + std::to_string(request.identity().round());
    json::Value toolCalls = json::Value::array();
    // Reads the member, since the calls parameter has been moved from.
    for (const auto& call : calls_) {
      toolCalls.push_back({{"capability_id", call.capability.capabilityID},
                           {"name", call.capability.name},
                           {"arguments_json", call.argumentsJSON}});
    }
    // Kept as one string for the life of the builder: plan() and final() both hash it and final()
    // sends it, so a second serialization cannot make the digests disagree.
    argumentsJSON_ = json::write(json::Value{{"decision", {{"plan", json::parse(planText_)}, {"tool_calls", toolCalls}}}});
  }

  AgentLoopTurnPlanEvent plan() {
    const std::string argumentsSHA256 = crypto::sha256Hex(std::string_view(argumentsJSON_));
    return {request_.identity(),
            sequence_++,
            modelCallID_,
            request_.authoritativeTranscript().sha256(),
            request_.context().capabilityDigest(),
            receipt_,
            argumentsSHA256,
            AgentLoopValidation::planReceiptDigest(receipt_, modelCallID_, argumentsSHA256).value(),
            AgentLoopValidation::expectedSourceAvailability(request_),
            AgentLoopWireDecoder::decodePlanValue(JSONValue::parse(planText_))};
  }

  AgentLoopToolCallEvent call(std::size_t index) {
    // at() throws for an index beyond the scripted calls. The index is an input to the request ID,
    // which sets apart two calls with equal name and arguments.
    const ScriptedCall& call = calls_.at(index);
    const auto i = static_cast<std::int64_t>(index);
    return {request_.identity(), sequence_++, modelCallID_,
            AgentLoopToolCallProposal{AgentLoopValidation::toolRequestID(receipt_, modelCallID_, i,
                                                                         call.capability.capabilityID,
                                                                         call.capability.name, call.argumentsJSON)
                                          .value(),
                                      i, static_cast<std::int64_t>(calls_.size()), call.capability.capabilityID,
                                      call.capability.name, JSONValue::parse(call.argumentsJSON),
                                      call.capability.actionClass}};
  }

  AgentLoopResponseDeltaEvent delta(std::string text) {
    // Two counters move: once the plan has taken sequence 0, the first two pieces have sequences 1
    // and 2 but delta indexes 0 and 1.
    return {request_.identity(), sequence_++, modelCallID_, deltaIndex_++, std::move(text)};
  }

  AgentLoopResponseFinalEvent final(AgentLoopFinalStatus status, std::optional<std::string> text = {}) {
    std::optional<std::string> textSHA256;
    if (text) textSHA256 = crypto::sha256Hex(std::string_view(*text));
    // Recomputed rather than taken from plan(), which would use up a sequence number. The result
    // equals the digest in the plan event, because its three inputs do not change after
    // construction.
    const std::string planDigest = AgentLoopValidation::planReceiptDigest(
        receipt_, modelCallID_, crypto::sha256Hex(std::string_view(argumentsJSON_))).value();
    const std::string responseID = "resp." + std::to_string(request_.identity().round());
    auto evidence = AgentLoopValidation::expectedEvidenceRefs(request_);
    auto sources = AgentLoopValidation::expectedSourceAvailability(request_);
    // Must come before the return below, which moves the text hash, evidence and sources out. The
    // digest thus covers the same values the event then carries.
    std::string responseDigest =
        AgentLoopValidation::responseReceiptDigest(request_.identity(), planDigest, modelCallID_, responseID, status,
                                                   textSHA256, std::nullopt, evidence, sources)
            .value();
    return {.identity = request_.identity(),
            .sequence = sequence_++,
            .modelCallID = modelCallID_,
            .modelResponseID = responseID,
            .status = status,
            .canonicalText = std::move(text),
            .canonicalTextSHA256 = std::move(textSHA256),
            .spokenSummary = std::nullopt,
            .spokenSummarySHA256 = std::nullopt,
            .usage = std::nullopt,
            .controllerArgumentsJSON = argumentsJSON_,
            .receiptDigest = planDigest,
            .responseReceiptDigest = std::move(responseDigest),
            .evidenceRefs = std::move(evidence),
            .sourceAvailability = std::move(sources)};
  }

  AgentLoopErrorEvent error(std::string code) { return {request_.identity(), sequence_++, std::move(code), false}; }

 private:
  // Held by reference, so the request must outlive the builder.
  const AgentLoopRequest& request_;
  std::string planText_;
  std::vector<ScriptedCall> calls_;
  AgentLoopPriorInputReceipt receipt_;
  std::string modelCallID_;
  std::string argumentsJSON_;
  // Numbering starts again at 0 with each builder, that is, with each round.
  std::int64_t sequence_ = 0;
  std::int64_t deltaIndex_ = 0;
};

}  // namespace roridud::voice_turn_test
