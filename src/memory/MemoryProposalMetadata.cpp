/*
 * Converts proposal metadata to JSON text and back, for storage in a record's provenance. Small
 * helper pairs handle the nested retention, origin and receipt objects, and the two public methods
 * assemble them with the flat fields. The reading helpers report bad input by throwing, and decode
 * turns whatever is thrown into an empty result, so its caller sees either complete metadata or
 * none. Key names must agree between the writing and the reading side.
 */
#include "memory/MemoryProposalMetadata.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {
namespace {

json::Value retentionJson(const MemoryRetentionDisclosure& retention) {
  return json::Value{{"enforcement", rawValueJson(retention.enforcement)}, {"humanReadable", retention.humanReadable}};
}

MemoryRetentionDisclosure retentionFromJson(const json::Value& value) {
  // The result is not used; the call is there for its check that the value is an object.
  json::asObject(value);
  return MemoryRetentionDisclosure{json::get<std::string>(value, "humanReadable"),
                                   rawValueFromJson<MemoryRetentionEnforcement>(json::member(value, "enforcement"))};
}

json::Value originJson(const MemoryOriginTurn& origin) {
  json::Value object{{"generation", origin.generation}, {"turnID", origin.turnID}};
  // The key is left out when there is no conversation, which getOptional reads back as absent; an
  // empty string would come back as a present identifier.
  if (origin.conversationID) object["conversationID"] = *origin.conversationID;
  return object;
}

MemoryOriginTurn originFromJson(const json::Value& value) {
  json::asObject(value);
  return MemoryOriginTurn{json::get<std::string>(value, "turnID"), json::get<std::uint64_t>(value, "generation"),
                          json::getOptional<std::string>(value, "conversationID")};
}

json::Value receiptJson(const MemoryCommitReceipt& receipt) {
  return json::Value{{"grounding", rawValueJson(receipt.grounding)},
                     {"proposalID", receipt.proposalID.rawValue()},
                     {"sourceReceipt", receipt.sourceReceipt.toJson()}};
}

MemoryCommitReceipt receiptFromJson(const json::Value& value) {
  json::asObject(value);
  auto proposalID = json::get<std::string>(value, "proposalID");
  // Tested before the identifier is constructed. The exception ends in decode, so one empty
  // receipt identifier makes the whole metadata unreadable.
  if (proposalID.empty()) throw json::JsonException(json::JsonError::invalidValue, "runtime IDs cannot be empty");
  return MemoryCommitReceipt{MemoryProposalID(std::move(proposalID)),
                             ContextMutationReceipt::fromJson(json::member(value, "sourceReceipt")),
                             rawValueFromJson<MemoryReceiptGrounding>(json::member(value, "grounding"))};
}

// Keeps absence and bad data apart: a null pointer from the lookup gives nullopt, while a value
// that is there must convert, and an unknown raw string throws instead of passing as absent.
template <RawValueEnum E>
std::optional<E> optionalRawValue(const json::Value& object, std::string_view key) {
  const json::Value* value = json::optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  return rawValueFromJson<E>(*value);
}

}  // namespace

// Call this after exactDigest and the destination fields have their final values, since the text
// is a snapshot and later changes to the struct do not reach it. The member namespaceName is
// stored under the key "namespace".
std::string MemoryProposalMetadata::encode() const {
  json::Value object{{"schemaVersion", schemaVersion},
                     {"proposalID", proposalID},
                     {"mutation", rawValueJson(mutation)},
                     {"targetSourceID", targetSourceID},
                     {"destinationDisplayName", destinationDisplayName},
                     {"namespace", namespaceName},
                     {"scope", rawValueJson(scope)},
                     {"sensitivity", rawValueJson(sensitivity)},
                     {"retention", retentionJson(retention)},
                     {"remoteEgress", rawValueJson(remoteEgress)},
                     {"originTurn", originJson(originTurn)},
                     {"exactDigest", exactDigest},
                     {"grantID", grantID},
                     {"grantGeneration", grantGeneration},
                     {"expiresAt", json::fromDate(expiresAt)},
                     {"state", rawValueJson(state)}};
  // Optional fields are added one by one so that no null is written for an absent value, and
  // decoding the text restores the same presence that validateDigest tests.
  if (targetRecordID) object["targetRecordID"] = *targetRecordID;
  if (contentDisposition) object["contentDisposition"] = rawValueJson(*contentDisposition);
  if (terminalBindingDigest) object["terminalBindingDigest"] = *terminalBindingDigest;
  if (receipt) object["receipt"] = receiptJson(*receipt);
  return json::write(object);
}

std::optional<MemoryProposalMetadata> MemoryProposalMetadata::decode(std::string_view text) {
  try {
    const json::Value value = json::parse(text, json::ParseOptions{json::ParseMode::lenient});
    json::asObject(value);
    // Starts with the struct's defaults, but they cannot pass for stored data: each required field
    // is overwritten or its lookup throws, and the half-filled object is then dropped.
    MemoryProposalMetadata metadata;
    // The number is taken as it stands. The accepted range of 1 to 3 is enforced by loadProposal
    // and validateDigest, not here.
    metadata.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
    metadata.proposalID = json::get<std::string>(value, "proposalID");
    metadata.mutation = rawValueFromJson<MemoryCardMutation>(json::member(value, "mutation"));
    metadata.targetSourceID = json::get<std::string>(value, "targetSourceID");
    metadata.destinationDisplayName = json::get<std::string>(value, "destinationDisplayName");
    metadata.namespaceName = json::get<std::string>(value, "namespace");
    metadata.scope = rawValueFromJson<MemoryScope>(json::member(value, "scope"));
    metadata.sensitivity = rawValueFromJson<MemorySensitivity>(json::member(value, "sensitivity"));
    metadata.retention = retentionFromJson(json::member(value, "retention"));
    metadata.remoteEgress = rawValueFromJson<MemoryRemoteEgress>(json::member(value, "remoteEgress"));
    metadata.originTurn = originFromJson(json::member(value, "originTurn"));
    metadata.targetRecordID = json::getOptional<std::string>(value, "targetRecordID");
    metadata.exactDigest = json::get<std::string>(value, "exactDigest");
    metadata.grantID = json::get<std::string>(value, "grantID");
    metadata.grantGeneration = json::get<std::uint64_t>(value, "grantGeneration");
    metadata.expiresAt = json::get<Date>(value, "expiresAt");
    // Stays empty when the key is absent. validateDigest accepts that for version 1 and refuses it
    // from version 2 on.
    metadata.contentDisposition = optionalRawValue<MemoryProposalContentDisposition>(value, "contentDisposition");
    metadata.terminalBindingDigest = json::getOptional<std::string>(value, "terminalBindingDigest");
    metadata.state = rawValueFromJson<MemoryCardState>(json::member(value, "state"));
    if (const json::Value* receipt = json::optionalMember(value, "receipt")) metadata.receipt = receiptFromJson(*receipt);
    return metadata;
  } catch (...) {
    // The reason for the failure is lost here; loadProposal reports any empty result as invalid
    // proposal metadata.
    return std::nullopt;
  }
}

}  // namespace roridud
