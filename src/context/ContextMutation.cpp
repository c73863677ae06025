/*
 * Turns context mutations, their receipts and proposal metadata into JSON objects and back. Each
 * toJson has a fromJson that reads the same keys, so a key renamed on one side must be renamed on
 * the other. Proposal metadata nests a receipt through the receipt's own pair.
 * originalProvenanceFrom uses the metadata reader to recover the provenance text held inside an
 * already serialized proposal.
 */
#include "context/ContextMutation.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {
namespace {

// An absent value leaves the key out instead of writing null, while a present but empty string is
// still written, so the two stay distinct.
void putOptional(json::Value& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

}  // namespace

json::Value ContextSourceMutation::toJson() const {
  json::Value object{{"idempotencyKey", idempotencyKey}, {"kind", rawValueJson(kind)}, {"exactDigest", exactDigest}};
  putOptional(object, "recordID", recordID);
  putOptional(object, "content", content);
  putOptional(object, "namespace", namespaceName);
  putOptional(object, "memoryScope", memoryScope);
  putOptional(object, "retentionDisclosure", retentionDisclosure);
  putOptional(object, "remoteEgress", remoteEgress);
  putOptional(object, "originatingTurnID", originatingTurnID);
  return object;
}

ContextSourceMutation ContextSourceMutation::fromJson(const json::Value& value) {
  // Called for its check alone; the result is not used.
  json::asObject(value);
  // The values fill the struct by position, so their order must follow its field declarations.
  // Many are optional strings, and swapping two of them would still compile while putting, say, a
  // recordID into content.
  return ContextSourceMutation{json::get<std::string>(value, "idempotencyKey"),
                               rawValueFromJson<ContextMutationKind>(json::member(value, "kind")),
                               json::getOptional<std::string>(value, "recordID"),
                               json::getOptional<std::string>(value, "content"),
                               json::get<std::string>(value, "exactDigest"),
                               json::getOptional<std::string>(value, "namespace"),
                               json::getOptional<std::string>(value, "memoryScope"),
                               json::getOptional<std::string>(value, "retentionDisclosure"),
                               json::getOptional<std::string>(value, "remoteEgress"),
                               json::getOptional<std::string>(value, "originatingTurnID")};
}

json::Value ContextMutationReceipt::toJson() const {
  json::Value object{{"sourceID", sourceID},
                     {"idempotencyKey", idempotencyKey},
                     {"recordID", recordID},
                     {"committedAt", json::fromDate(committedAt)}};
  putOptional(object, "citation", citation);
  putOptional(object, "revision", revision);
  return object;
}

ContextMutationReceipt ContextMutationReceipt::fromJson(const json::Value& value) {
  json::asObject(value);
  // Also filled by position: committedAt comes last here although toJson writes it before the
  // optional fields. Members are looked up by name, so their order in the JSON does not matter.
  return ContextMutationReceipt{json::get<std::string>(value, "sourceID"),
                                json::get<std::string>(value, "idempotencyKey"),
                                json::get<std::string>(value, "recordID"),
                                json::getOptional<std::string>(value, "citation"),
                                json::getOptional<std::string>(value, "revision"),
                                json::get<Date>(value, "committedAt")};
}

json::Value ContextProposalMetadata::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion},
                     {"proposalID", proposalID},
                     {"targetSourceID", targetSourceID},
                     {"kind", rawValueJson(kind)},
                     {"exactDigest", exactDigest},
                     {"originalProvenance", originalProvenance},
                     {"expiresAt", json::fromDate(expiresAt)},
                     {"state", rawValueJson(state)}};
  putOptional(object, "targetRecordID", targetRecordID);
  if (receipt) object["receipt"] = receipt->toJson();
  return object;
}

ContextProposalMetadata ContextProposalMetadata::fromJson(const json::Value& value) {
  json::asObject(value);
  // Stays empty when the key is absent. An error while reading a receipt that is present fails the
  // whole read, because nothing here catches it.
  std::optional<ContextMutationReceipt> receipt;
  if (const json::Value* stored = json::optionalMember(value, "receipt")) {
    receipt = ContextMutationReceipt::fromJson(*stored);
  }
  return ContextProposalMetadata{json::get<std::int64_t>(value, "schemaVersion"),
                                 json::get<std::string>(value, "proposalID"),
                                 json::get<std::string>(value, "targetSourceID"),
                                 rawValueFromJson<ContextMutationKind>(json::member(value, "kind")),
                                 json::getOptional<std::string>(value, "targetRecordID"),
                                 json::get<std::string>(value, "exactDigest"),
                                 json::get<std::string>(value, "originalProvenance"),
                                 json::get<Date>(value, "expiresAt"),
                                 rawValueFromJson<ContextProposalState>(json::member(value, "state")),
                                 std::move(receipt)};
}

std::string ContextProposalMetadata::originalProvenanceFrom(std::string_view provenance) {
  // Only text that could be an object is parsed: most provenance is a plain label.
  if (provenance.find('{') == std::string_view::npos) return std::string(provenance);
  try {
    // A plain "voice note" has already been returned by now. Text such as "see {draft}" gets here,
    // fails to parse and comes back unchanged from the handler, while a serialized proposal yields
    // its originalProvenance field. One layer is removed, so a proposal nested inside that field
    // is returned as its JSON text.
    return fromJson(json::parse(provenance)).originalProvenance;
  } catch (...) {
    return std::string(provenance);
  }
}

}  // namespace roridud
