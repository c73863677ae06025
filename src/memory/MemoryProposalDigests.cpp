/*
 * Reduces a memory proposal to SHA-256 digests, so that a change to its owner, content or a bound
 * field shows as a different value. The two current bindings turn their values into text and pass
 * an ordered list to one length-prefixed hash; the legacy binding joins its fields with a
 * separator instead. Stored proposals are checked by computing the digest again, so labels, field
 * order and text forms must stay as they are for existing digests to match.
 */
#include "memory/MemoryProposalDigests.hpp"

#include <bit>
#include <cstdint>

#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud::memory_digest {
namespace {

// The prefix keeps an absent value apart from a present one that reads the same: no value gives
// "none", the text "none" gives "some:none".
std::string optionalText(const std::optional<std::string>& value) { return value ? "some:" + *value : "none"; }

}  // namespace

std::string hashComponents(const std::vector<std::string_view>& components) {
  crypto::Sha256Hasher hasher;
  for (const std::string_view component : components) {
    std::uint8_t length[8];
    const auto size = static_cast<std::uint64_t>(component.size());
    // Highest byte first: for a size of 300 (0x012C), index 6 shifts by 8 and stores 1, index 7
    // shifts by 0 and stores 44, and the six bytes before them are 0.
    for (int index = 0; index < 8; ++index) length[index] = static_cast<std::uint8_t>(size >> (56 - 8 * index));
    hasher.update(ByteView(length, sizeof length));
    hasher.update(asBytes(component));
  }
  const crypto::Digest digest = hasher.finish();
  return hex::encode(ByteView(digest.data(), digest.size()));
}

std::string dateIdentity(const std::optional<Date>& date) {
  if (!date) return "none";
  // Stricter than comparing doubles: 0.0 and -0.0 are equal as numbers but differ in bits. 1.0
  // second gives "some:4607182418800017408".
  return "some:" + std::to_string(std::bit_cast<std::uint64_t>(date->sinceReference));
}

bool isSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char character : text) {
    if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f'))) return false;
  }
  return true;
}

std::string proposalBindingDigest(std::string_view ownerID, std::string_view proposalID,
                                  const MemoryProposalMetadata& metadata, std::string_view content) {
  const std::string generation = std::to_string(metadata.originTurn.generation);
  const std::string conversation = optionalText(metadata.originTurn.conversationID);
  const std::string target = optionalText(metadata.targetRecordID);
  const std::string grantGeneration = std::to_string(metadata.grantGeneration);
  const std::string expiry = dateIdentity(metadata.expiresAt);
  // The leading label keeps this digest apart from the terminal one. State, disposition, terminal
  // digest and receipt are left out, so the value still holds when the proposal changes state with
  // its content retained.
  return hashComponents({"memory.write.v1.proposal-binding.v3", ownerID, proposalID, rawValue(metadata.mutation),
                         metadata.targetSourceID, metadata.destinationDisplayName, metadata.namespaceName,
                         rawValue(metadata.scope), rawValue(metadata.sensitivity), metadata.retention.humanReadable,
                         rawValue(metadata.retention.enforcement), rawValue(metadata.remoteEgress),
                         metadata.originTurn.turnID, generation, conversation, target, content, metadata.grantID,
                         grantGeneration, expiry});
}

std::string legacyProposalBindingDigest(std::string_view ownerID, std::string_view recordID,
                                        const MemoryProposalMetadata& metadata, std::string_view content) {
  const std::vector<std::string_view> fields{
      "memory.write.v1", ownerID, recordID, rawValue(metadata.mutation), metadata.targetSourceID,
      metadata.namespaceName, rawValue(metadata.scope), rawValue(metadata.sensitivity),
      metadata.retention.humanReadable, rawValue(metadata.retention.enforcement), rawValue(metadata.remoteEgress),
      metadata.originTurn.turnID};
  std::string joined;
  for (const std::string_view field : fields) {
    joined.append(field);
    joined.push_back('\x1f');
  }
  joined += std::to_string(metadata.originTurn.generation) + '\x1f';
  // An absent identifier joins as empty text, just like an empty one. validateDigest calls
  // validateMutationShape before this, which refuses a present but empty conversation identifier
  // or forget target.
  joined += metadata.originTurn.conversationID.value_or("") + '\x1f';
  joined += metadata.targetRecordID.value_or("") + '\x1f';
  joined.append(content);
  joined += '\x1f' + metadata.grantID + '\x1f' + std::to_string(metadata.grantGeneration);
  return crypto::sha256Hex(joined);
}

std::string terminalBindingDigest(std::string_view ownerID, std::string_view recordID,
                                  const MemoryProposalMetadata& metadata, const std::optional<Date>& recordExpiresAt) {
  const std::string schemaVersion = std::to_string(metadata.schemaVersion);
  const std::string generation = std::to_string(metadata.originTurn.generation);
  const std::string conversation = optionalText(metadata.originTurn.conversationID);
  const std::string target = optionalText(metadata.targetRecordID);
  const std::string grantGeneration = std::to_string(metadata.grantGeneration);
  const std::string expiry = dateIdentity(metadata.expiresAt);
  const std::string recordExpiry = dateIdentity(recordExpiresAt);
  const std::string_view disposition =
      metadata.contentDisposition ? rawValue(*metadata.contentDisposition) : std::string_view("none");
  // exactDigest stands in for the content, which is gone by the time this digest is checked again.
  std::vector<std::string_view> components{
      "memory.write.v1.terminal-binding.v2", ownerID, recordID, proposalTag, schemaVersion, metadata.proposalID,
      rawValue(metadata.mutation), metadata.targetSourceID, metadata.destinationDisplayName, metadata.namespaceName,
      rawValue(metadata.scope), rawValue(metadata.sensitivity), metadata.retention.humanReadable,
      rawValue(metadata.retention.enforcement), rawValue(metadata.remoteEgress), metadata.originTurn.turnID,
      generation, conversation, target, metadata.exactDigest, metadata.grantID, grantGeneration, expiry,
      disposition, rawValue(metadata.state), recordExpiry};
  // Declared outside the branch because components holds views of them, and a view does not keep
  // its text alive until the final hash.
  std::string citation;
  std::string revision;
  std::string committedAt;
  if (!metadata.receipt) {
    // Both cases add a marker, so a missing receipt is itself bound: one component without a
    // receipt, nine with one.
    components.push_back("receipt:none");
  } else {
    const MemoryCommitReceipt& receipt = *metadata.receipt;
    citation = optionalText(receipt.sourceReceipt.citation);
    revision = optionalText(receipt.sourceReceipt.revision);
    committedAt = dateIdentity(receipt.sourceReceipt.committedAt);
    components.insert(components.end(),
                      {"receipt:present", receipt.proposalID.rawValue(), receipt.sourceReceipt.sourceID,
                       receipt.sourceReceipt.idempotencyKey, receipt.sourceReceipt.recordID, citation, revision,
                       committedAt, rawValue(receipt.grounding)});
  }
  return hashComponents(components);
}

// The result has 39 characters and is the same for the same input. The parts carry no lengths, so
// the separator tells the uses apart: "o", "|memory|" and "s|r" are hashed as "o|memory|s|r".
std::string shortMemoryID(std::string_view ownerID, std::string_view separator, std::string_view rest) {
  std::string text(ownerID);
  text.append(separator);
  text.append(rest);
  return "memory-" + crypto::sha256Hex(text).substr(0, 32);
}

}  // namespace roridud::memory_digest
