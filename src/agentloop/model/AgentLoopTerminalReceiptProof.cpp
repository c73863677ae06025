/*
 * Builds a proof from a completed final, checks a proof against itself, and carries it to and from
 * JSON. make() compares the texts with their hashes and recomputes the response receipt digest
 * before it keeps the hashes and leaves the texts behind. isSelfConsistent() has no texts to hash
 * and can only recompute that digest, so both functions must feed responseReceiptDigest() the same
 * fields in the same order. fromJSON() reads the shape only; a proof it returns still has to pass
 * isSelfConsistent().
 */
#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"

#include <unordered_set>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

void requireForProof(bool condition) {
  if (!condition) throw AgentLoopProtocolError(agent_loop_error::terminalReceiptProofInvalid);
}

// Text and hash come as a pair: having neither is fine, a lone one of either kind is not, and with
// both present the hash is computed again from the text's bytes.
bool proofTextHashFits(const std::optional<std::string>& text, const std::optional<std::string>& hash) {
  if (!text) return !hash.has_value();
  return hash && *hash == crypto::sha256Hex(std::string_view(*text));
}

}  // namespace

AgentLoopTerminalReceiptProof AgentLoopTerminalReceiptProof::make(const AgentLoopResponseFinalEvent& final) {
  requireForProof(final.status == AgentLoopFinalStatus::completed);
  requireForProof(proofTextHashFits(final.canonicalText, final.canonicalTextSHA256));
  requireForProof(proofTextHashFits(final.spokenSummary, final.spokenSummarySHA256));
  // digestMatches() is false when no digest could be computed, so that case is refused as well.
  requireForProof(AgentLoopValidation::digestMatches(
      final.responseReceiptDigest,
      AgentLoopValidation::responseReceiptDigest(final.identity, final.receiptDigest, final.modelCallID,
                                                 final.modelResponseID, AgentLoopFinalStatus::completed,
                                                 final.canonicalTextSHA256, final.spokenSummarySHA256,
                                                 final.evidenceRefs, final.sourceAvailability)));
  // Filled by position: several neighbouring members are plain strings, so a swapped pair would
  // still compile.
  return AgentLoopTerminalReceiptProof{final.identity,           final.receiptDigest,       final.modelCallID,
                                       final.modelResponseID,    AgentLoopFinalStatus::completed,
                                       final.canonicalTextSHA256, final.spokenSummarySHA256, final.evidenceRefs,
                                       final.sourceAvailability,  final.responseReceiptDigest};
}

bool AgentLoopTerminalReceiptProof::isSelfConsistent() const noexcept {
  try {
    // The cheap form checks run first; the digest is computed last, and only for a proof that
    // passed them all.
    if (status != AgentLoopFinalStatus::completed) return false;
    if (!AgentLoopValidation::isSHA256(planReceiptDigest)) return false;
    if (!AgentLoopValidation::isSafeProviderID(modelCallID) || !AgentLoopValidation::isSafeProviderID(modelResponseID)) {
      return false;
    }
    // The canonical text hash is required, while the spoken summary hash is judged only when there
    // is one.
    if (!canonicalTextSHA256 || !AgentLoopValidation::isSHA256(*canonicalTextSHA256)) return false;
    if (spokenSummarySHA256 && !AgentLoopValidation::isSHA256(*spokenSummarySHA256)) return false;
    // The views point into evidenceRefs, which outlives the set; for a reference seen twice
    // insert() reports false.
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : evidenceRefs) {
      if (!seen.insert(ref).second) return false;
    }
    return AgentLoopValidation::digestMatches(
        responseReceiptDigest,
        AgentLoopValidation::responseReceiptDigest(identity, planReceiptDigest, modelCallID, modelResponseID, status,
                                                   canonicalTextSHA256, spokenSummarySHA256, evidenceRefs,
                                                   sourceAvailability));
  } catch (...) {
    // An allocation failure while recomputing proves nothing.
    return false;
  }
}

json::Value AgentLoopTerminalReceiptProof::toJSON() const {
  json::Value sources = json::Value::array();
  for (const auto& entry : sourceAvailability) sources.push_back(entry.toJSON());
  json::Value object{{"identity", identity.toJSON()},
                     {"plan_receipt_digest", planReceiptDigest},
                     {"model_call_id", modelCallID},
                     {"model_response_id", modelResponseID},
                     {"status", agent_loop_json::encode(status)},
                     {"evidence_refs", evidenceRefs},
                     {"source_availability", std::move(sources)},
                     {"response_receipt_digest", responseReceiptDigest}};
  // A hash left out here reads back as nullopt through getOptional() in fromJSON(), so its absence
  // survives the round trip.
  if (canonicalTextSHA256) object["canonical_text_sha256"] = *canonicalTextSHA256;
  if (spokenSummarySHA256) object["spoken_summary_sha256"] = *spokenSummarySHA256;
  return object;
}

AgentLoopTerminalReceiptProof AgentLoopTerminalReceiptProof::fromJSON(const json::Value& object) {
  std::vector<std::string> evidenceRefs;
  for (const auto& ref : json::getArray(object, "evidence_refs")) evidenceRefs.push_back(json::as<std::string>(ref));
  std::vector<AgentLoopSourceAvailability> sources;
  for (const auto& entry : json::getArray(object, "source_availability")) {
    sources.push_back(AgentLoopSourceAvailability::fromJSON(json::asObject(entry)));
  }
  // Braced initializers run left to right, so the identity is read before the digests; the two
  // lists were read earlier still, and an error in them is the one reported.
  return AgentLoopTerminalReceiptProof{
      AgentLoopIdentity::fromJSON(json::getObject(object, "identity")),
      json::get<std::string>(object, "plan_receipt_digest"),
      json::get<std::string>(object, "model_call_id"),
      json::get<std::string>(object, "model_response_id"),
      agent_loop_json::decodeMember<AgentLoopFinalStatus>(object, "status"),
      json::getOptional<std::string>(object, "canonical_text_sha256"),
      json::getOptional<std::string>(object, "spoken_summary_sha256"),
      std::move(evidenceRefs),
      std::move(sources),
      json::get<std::string>(object, "response_receipt_digest")};
}

}  // namespace roridud
