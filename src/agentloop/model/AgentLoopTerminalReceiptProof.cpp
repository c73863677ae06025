#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"

#include <unordered_set>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

void requireForProof(bool condition) {
  if (!condition) throw AgentLoopProtocolError(agent_loop_error::terminalReceiptProofInvalid);
}

bool proofTextHashFits(const std::optional<std::string>& text, const std::optional<std::string>& hash) {
  if (!text) return !hash.has_value();
  return hash && *hash == AgentLoopValidation::sha256(std::string_view(*text));
}

std::optional<std::string> proofHash(const json::Value& object, std::string_view key) {
  return json::getOptional<std::string>(object, key);
}

}  // namespace

AgentLoopTerminalReceiptProof::AgentLoopTerminalReceiptProof(
    AgentLoopIdentity identity, std::string planReceiptDigest, std::string modelCallID, std::string modelResponseID,
    AgentLoopFinalStatus status, std::optional<std::string> canonicalTextSHA256,
    std::optional<std::string> spokenSummarySHA256, std::vector<std::string> evidenceRefs,
    std::vector<AgentLoopSourceAvailability> sourceAvailability, std::string responseReceiptDigest)
    : identity_(std::move(identity)),
      planReceiptDigest_(std::move(planReceiptDigest)),
      modelCallID_(std::move(modelCallID)),
      modelResponseID_(std::move(modelResponseID)),
      status_(status),
      canonicalTextSHA256_(std::move(canonicalTextSHA256)),
      spokenSummarySHA256_(std::move(spokenSummarySHA256)),
      evidenceRefs_(std::move(evidenceRefs)),
      sourceAvailability_(std::move(sourceAvailability)),
      responseReceiptDigest_(std::move(responseReceiptDigest)) {}

AgentLoopTerminalReceiptProof::AgentLoopTerminalReceiptProof(const AgentLoopResponseFinalEvent& final)
    : AgentLoopTerminalReceiptProof(final.identity, final.receiptDigest, final.modelCallID, final.modelResponseID,
                                    AgentLoopFinalStatus::completed, final.canonicalTextSHA256,
                                    final.spokenSummarySHA256, final.evidenceRefs, final.sourceAvailability,
                                    final.responseReceiptDigest) {
  requireForProof(final.status == AgentLoopFinalStatus::completed);
  requireForProof(proofTextHashFits(final.canonicalText, final.canonicalTextSHA256));
  requireForProof(proofTextHashFits(final.spokenSummary, final.spokenSummarySHA256));
  requireForProof(AgentLoopValidation::digestMatches(
      final.responseReceiptDigest,
      AgentLoopValidation::responseReceiptDigest(final.identity, final.receiptDigest, final.modelCallID,
                                                 final.modelResponseID, AgentLoopFinalStatus::completed,
                                                 final.canonicalTextSHA256, final.spokenSummarySHA256,
                                                 final.evidenceRefs, final.sourceAvailability)));
}

bool AgentLoopTerminalReceiptProof::isSelfConsistent() const noexcept {
  try {
    if (status_ != AgentLoopFinalStatus::completed) return false;
    if (!AgentLoopValidation::isSHA256(planReceiptDigest_)) return false;
    if (!AgentLoopValidation::isSafeProviderID(modelCallID_) || !AgentLoopValidation::isSafeProviderID(modelResponseID_)) {
      return false;
    }
    if (!canonicalTextSHA256_ || !AgentLoopValidation::isSHA256(*canonicalTextSHA256_)) return false;
    if (spokenSummarySHA256_ && !AgentLoopValidation::isSHA256(*spokenSummarySHA256_)) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : evidenceRefs_) {
      if (!seen.insert(ref).second) return false;
    }
    return AgentLoopValidation::digestMatches(
        responseReceiptDigest_,
        AgentLoopValidation::responseReceiptDigest(identity_, planReceiptDigest_, modelCallID_, modelResponseID_,
                                                   status_, canonicalTextSHA256_, spokenSummarySHA256_, evidenceRefs_,
                                                   sourceAvailability_));
  } catch (...) {
    // A digest that cannot be computed matches nothing.
    return false;
  }
}

json::Value AgentLoopTerminalReceiptProof::toJSON() const {
  json::Value sources = json::Value::array();
  for (const auto& entry : sourceAvailability_) sources.push_back(entry.toJSON());
  json::Value object{{"identity", identity_.toJSON()},
                     {"plan_receipt_digest", planReceiptDigest_},
                     {"model_call_id", modelCallID_},
                     {"model_response_id", modelResponseID_},
                     {"status", agent_loop_json::encode(status_)},
                     {"evidence_refs", evidenceRefs_},
                     {"source_availability", std::move(sources)},
                     {"response_receipt_digest", responseReceiptDigest_}};
  if (canonicalTextSHA256_) object["canonical_text_sha256"] = *canonicalTextSHA256_;
  if (spokenSummarySHA256_) object["spoken_summary_sha256"] = *spokenSummarySHA256_;
  return object;
}

AgentLoopTerminalReceiptProof AgentLoopTerminalReceiptProof::fromJSON(const json::Value& object) {
  json::requireExactKeys(object,
                         {"identity", "plan_receipt_digest", "model_call_id", "model_response_id", "status",
                          "evidence_refs", "source_availability", "response_receipt_digest"},
                         {"canonical_text_sha256", "spoken_summary_sha256"});
  std::vector<std::string> refs;
  for (const auto& ref : json::getArray(object, "evidence_refs")) refs.push_back(json::as<std::string>(ref));
  std::vector<AgentLoopSourceAvailability> sources;
  for (const auto& entry : json::getArray(object, "source_availability")) {
    sources.push_back(AgentLoopSourceAvailability::fromJSON(entry));
  }
  return AgentLoopTerminalReceiptProof(
      AgentLoopIdentity::fromJSON(json::getObject(object, "identity")),
      json::get<std::string>(object, "plan_receipt_digest"), json::get<std::string>(object, "model_call_id"),
      json::get<std::string>(object, "model_response_id"),
      agent_loop_json::decodeMember<AgentLoopFinalStatus>(object, "status"), proofHash(object, "canonical_text_sha256"),
      proofHash(object, "spoken_summary_sha256"), std::move(refs), std::move(sources),
      json::get<std::string>(object, "response_receipt_digest"));
}

}  // namespace roridud
