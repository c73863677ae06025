/*
 * Enforces the rules on an answer's header and texts, and converts sealed answers to and from
 * JSON. A header validates itself on construction; sealing and decoding then both run the seal
 * checks, which add what can be judged only with the texts at hand. A decoded envelope therefore
 * meets the same rules as a freshly compiled one. One encoder feeds both the JSON form and the
 * binding digest, so a change to its keys or values alters both.
 */
#include "response/envelope/model/ResponseEnvelope.hpp"

#include <cmath>
#include <unordered_set>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/RawValueEnumJson.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"

namespace roridud {
namespace {

using enum ResponseEnvelopeValidationError;

// Every proof mismatch is reported under this one field name, so the error does not tell which
// comparison failed.
[[noreturn]] void refuseProof() { throw responseEnvelopeValidationError(invalidField, "agent_receipt_proof"); }

// The proof speaks of the same turn, generation, evidence and sources as the header.
void requireProofMatchesHeader(const ResponseEnvelopeOpen& header, const AgentLoopTerminalReceiptProof& proof,
                               const std::vector<AgentLoopSourceAvailability>& converted) {
  if (!proof.isSelfConsistent()) refuseProof();
  // Only the header's side is lower-cased: a header turn "AB-1" matches a proof that holds "ab-1",
  // while a proof that holds "AB-1" is refused.
  if (proof.identity.turnID() != text::lowercased(header.turnID())) refuseProof();
  if (proof.identity.generation() != header.generation()) refuseProof();
  // Vector equality counts order and repeats, so a proof listing the same references in another
  // order is refused.
  if (proof.evidenceRefs != header.evidenceRefs()) refuseProof();
  if (proof.sourceAvailability != converted) refuseProof();
}

}  // namespace

ResponseEnvelopeOpen::ResponseEnvelopeOpen(std::string responseID, std::string turnID, std::uint64_t generation,
                                           std::string language, ResponseSensitivity sensitivity,
                                           ResponseOutcome outcome, std::vector<std::string> evidenceRefs,
                                           std::optional<std::string> contextSnapshotID,
                                           std::vector<ResponseSourceAvailability> sourceAvailability,
                                           bool requiredReceipt, ResponseDeliveryHint deliveryHint,
                                           ResponseTextMutationSource textMutationSource,
                                           std::optional<AgentLoopTerminalReceiptProof> agentReceiptProof)
    : responseID_(std::move(responseID)),
      turnID_(std::move(turnID)),
      generation_(generation),
      language_(std::move(language)),
      sensitivity_(sensitivity),
      outcome_(outcome),
      evidenceRefs_(std::move(evidenceRefs)),
      contextSnapshotID_(std::move(contextSnapshotID)),
      sourceAvailability_(std::move(sourceAvailability)),
      requiredReceipt_(requiredReceipt),
      deliveryHint_(deliveryHint),
      textMutationSource_(textMutationSource),
      agentReceiptProof_(std::move(agentReceiptProof)) {
  // Runs once all the members are initialised; a throw here means that no header object comes into
  // being.
  validate();
}

void ResponseEnvelopeOpen::validate() const {
  ResponseEnvelopeValidation::validateIdentifier(responseID_, "response_id");
  ResponseEnvelopeValidation::validateIdentifier(turnID_, "turn_id");
  if (generation_ == 0) throw responseEnvelopeValidationError(invalidGeneration, {});
  ResponseEnvelopeValidation::validateLanguage(language_);
  ResponseEnvelopeValidation::validateIdentifiers(evidenceRefs_, "evidence_refs", maximumEvidenceRefs);
  if (contextSnapshotID_) ResponseEnvelopeValidation::validateIdentifier(*contextSnapshotID_, "context_snapshot_id");
  // Exactly 32 entries pass and 33 are refused. Checking the size first also bounds the work of
  // the duplicate search and the conversion below.
  if (sourceAvailability_.size() > maximumSourceAvailability) {
    throw responseEnvelopeValidationError(fieldTooLarge, "source_availability");
  }
  const bool isArtifact = textMutationSource_ != ResponseTextMutationSource::none;
  // The rule holds in both directions: an artifact must name a mutation source, and any other
  // outcome must name none. An `answer` with a source fails just as an `artifact` without one
  // does.
  if ((outcome_ == ResponseOutcome::artifact) != isArtifact) {
    throw responseEnvelopeValidationError(invalidField, "text_mutation_source");
  }
  // The views point into sourceAvailability_, which stays unchanged while this method runs. Only
  // the id counts, so one source listed as both available and degraded is a duplicate.
  std::unordered_set<std::string_view> sources;
  for (const auto& entry : sourceAvailability_) {
    if (!sources.insert(entry.sourceID).second) {
      throw responseEnvelopeValidationError(duplicateValue, "source_availability");
    }
  }
  // Converted even when there is no proof, because the conversion can itself refuse the sources.
  // Moving it under the proof check would let such a header through.
  const auto converted = agentLoopSourceAvailability(sourceAvailability_);
  if (agentReceiptProof_) requireProofMatchesHeader(*this, *agentReceiptProof_, converted);
  if (textMutationSource_ == ResponseTextMutationSource::generatedArtifact && !agentReceiptProof_) refuseProof();
}

// Relies on a header that has already passed validate(): the proof's turn and generation are not
// compared again here.
void ResponseEnvelopeOpen::validateSeal(std::string_view canonicalText,
                                        const std::optional<std::string>& spokenSummary, Date sealedAt) const {
  ResponseEnvelopeValidation::validateText(canonicalText, "canonical_text", ResponseEnvelope::maximumCanonicalTextBytes);
  if (spokenSummary) {
    // The grounding check applies the spoken-summary rule first.
    ResponseCompiler::validateSpokenSummary(*spokenSummary, canonicalText, sensitivity_,
                                            agentReceiptProof_.has_value());
  }
  // JSON has no number for NaN or infinity, so such a time could not be written out later.
  if (!std::isfinite(sealedAt.sinceReference)) throw responseEnvelopeValidationError(invalidField, "sealed_at");
  if (agentReceiptProof_) {
    const auto& proof = *agentReceiptProof_;
    const auto converted = agentLoopSourceAvailability(sourceAvailability_);
    if (!proof.isSelfConsistent()) refuseProof();
    // The hash covers the exact bytes, so even an added trailing newline breaks the match with the
    // proof.
    if (proof.canonicalTextSHA256 != crypto::sha256Hex(canonicalText)) refuseProof();
    // An absent summary maps to an absent hash. A proof with a summary hash but no summary to go
    // with it is refused, and so is the reverse.
    const std::optional<std::string> summaryHash =
        spokenSummary ? std::optional(crypto::sha256Hex(*spokenSummary)) : std::nullopt;
    if (proof.spokenSummarySHA256 != summaryHash) refuseProof();
    if (proof.evidenceRefs != evidenceRefs_ || proof.sourceAvailability != converted) refuseProof();
  }
}

json::Value ResponseEnvelope::encode(bool forBinding) const {
  json::Value sources = json::Value::array();
  for (const auto& entry : sourceAvailability()) sources.push_back(entry.toJSON());
  json::Value object{{"response_id", responseID()},
                     {"turn_id", turnID()},
                     {"generation", generation()},
                     {"canonical_text", canonicalText_},
                     {"language", language()},
                     {"sensitivity", rawValueJson(sensitivity())},
                     {"outcome", rawValueJson(outcome())},
                     {"evidence_refs", evidenceRefs()},
                     {"source_availability", std::move(sources)},
                     {"required_receipt", requiredReceipt()},
                     {"delivery_hint", rawValueJson(deliveryHint())},
                     {"text_mutation_source", rawValueJson(textMutationSource())}};
  // Absent optionals get no key at all. Writing null instead would change the digest of each
  // envelope that lacks one.
  if (spokenSummary_) object["spoken_summary"] = *spokenSummary_;
  if (contextSnapshotID()) object["context_snapshot_id"] = *contextSnapshotID();
  if (agentReceiptProof()) object["agent_receipt_proof"] = agentReceiptProof()->toJSON();
  // The two forms differ in epoch and unit: a seal ten seconds into 2001 (UTC) is 978307210000 for
  // the binding and 10 in the document.
  object["sealed_at"] = forBinding ? json::Value(sealedAt_.unixSeconds() * 1000.0) : json::fromDate(sealedAt_);
  return object;
}

json::Value ResponseEnvelope::toJSON() const { return encode(false); }

std::optional<std::string> ResponseEnvelope::projectionBindingDigest() const {
  try {
    // The digest depends on the writer's exact output. Changing its options, such as the slash
    // escaping, would stop digests stored earlier from matching.
    return crypto::sha256Hex(json::write(encode(true), {.escapeSlashes = false}));
  } catch (const json::JsonException&) {
    // Two empty optionals compare equal, so a caller must check that a digest is present before
    // comparing it with another.
    return std::nullopt;
  }
}

ResponseEnvelope ResponseEnvelope::fromJSON(const json::Value& object) {
  // Read in field order, so that the first ordinary decoding error is the first field's.
  auto responseID = json::get<std::string>(object, "response_id");
  auto turnID = json::get<std::string>(object, "turn_id");
  const auto generation = json::get<std::uint64_t>(object, "generation");
  auto canonicalText = json::get<std::string>(object, "canonical_text");
  auto spokenSummary = json::getOptional<std::string>(object, "spoken_summary");
  auto language = json::get<std::string>(object, "language");
  const auto sensitivity = rawValueFromJson<ResponseSensitivity>(json::member(object, "sensitivity"));
  const auto outcome = rawValueFromJson<ResponseOutcome>(json::member(object, "outcome"));
  std::vector<std::string> evidenceRefs;
  for (const auto& ref : json::getArray(object, "evidence_refs")) evidenceRefs.push_back(json::as<std::string>(ref));
  auto contextSnapshotID = json::getOptional<std::string>(object, "context_snapshot_id");
  std::vector<ResponseSourceAvailability> sources;
  for (const auto& entry : json::getArray(object, "source_availability")) {
    sources.push_back(ResponseSourceAvailability::fromJSON(entry));
  }
  const auto requiredReceipt = json::get<bool>(object, "required_receipt");
  const auto deliveryHint = rawValueFromJson<ResponseDeliveryHint>(json::member(object, "delivery_hint"));
  const auto mutationSource = rawValueFromJson<ResponseTextMutationSource>(json::member(object, "text_mutation_source"));
  std::optional<AgentLoopTerminalReceiptProof> proof;
  if (const auto* value = json::optionalMember(object, "agent_receipt_proof")) {
    proof = AgentLoopTerminalReceiptProof::fromJSON(json::asObject(*value));
  }
  const auto sealedAt = json::get<Date>(object, "sealed_at");
  // The reads above stay outside the try block, so a missing or mistyped field keeps the JSON
  // reader's own error.
  try {
    ResponseEnvelopeOpen header(std::move(responseID), std::move(turnID), generation, std::move(language), sensitivity,
                                outcome, std::move(evidenceRefs), std::move(contextSnapshotID), std::move(sources),
                                requiredReceipt, deliveryHint, mutationSource, std::move(proof));
    // Must come before the return below, which moves the texts into a private constructor that
    // checks nothing.
    header.validateSeal(canonicalText, spokenSummary, sealedAt);
    return ResponseEnvelope(std::move(header), std::move(canonicalText), std::move(spokenSummary), sealedAt);
  } catch (const Error<ResponseEnvelopeValidationError>&) {
  } catch (const ResponseCompilerError&) {
  } catch (const AgentLoopProtocolError&) {
  }
  // The three empty handlers above fall through to here, so the caller learns that a rule was
  // broken but not which one. Exceptions of other types pass through unchanged.
  throw json::JsonException(json::JsonError::invalidValue, "invalid response envelope");
}

}  // namespace roridud
