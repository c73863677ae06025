/*
 * Holds the receipt grounding rule, grant equality and the hashes that let destinations,
 * candidates and origin turns serve as keys in unordered containers.
 */
#include "memory/MemoryModel.hpp"

namespace roridud {
namespace {

std::size_t mixed(std::size_t seed, std::size_t value) noexcept {
  // The result depends on order, so swapping two unequal fields normally changes the hash.
  // Unsigned arithmetic wraps, so overflow is harmless.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

MemoryReceiptGrounding MemoryCommitReceipt::groundingOf(const ContextMutationReceipt& receipt) {
  // An empty citation or revision counts as missing, and one without the other is not enough.
  const bool cited = receipt.citation && !receipt.citation->empty() && receipt.revision && !receipt.revision->empty();
  return cited ? MemoryReceiptGrounding::grounded : MemoryReceiptGrounding::citationlessSink;
}

bool operator==(const MemoryWriteGrant& a, const MemoryWriteGrant& b) {
  // Listed by hand, so a field added to the grant is not compared until it is added here.
  return a.grantID == b.grantID && a.sourceID == b.sourceID && a.namespaces == b.namespaces && a.scopes == b.scopes &&
         a.effects == b.effects && a.permitsRemoteWrite == b.permitsRemoteWrite &&
         a.remoteWriteEffects == b.remoteWriteEffects && a.revocationGeneration == b.revocationGeneration &&
         a.enabled == b.enabled;
}

}  // namespace roridud

// Equal values must hash alike, so hash only fields that equality compares.
std::size_t std::hash<roridud::MemoryDestination>::operator()(const roridud::MemoryDestination& destination) const noexcept {
  std::size_t seed = std::hash<std::string>{}(destination.sourceID);
  seed = roridud::mixed(seed, std::hash<std::string>{}(destination.displayName));
  return roridud::mixed(seed, std::hash<std::string>{}(destination.namespaceName));
}

std::size_t std::hash<roridud::MemoryDestinationCandidate>::operator()(
    const roridud::MemoryDestinationCandidate& candidate) const noexcept {
  std::size_t seed = std::hash<roridud::MemoryDestination>{}(candidate.destination);
  seed = roridud::mixed(seed, static_cast<std::size_t>(candidate.scope));
  seed = roridud::mixed(seed, static_cast<std::size_t>(candidate.remoteEgress));
  seed = roridud::mixed(seed, std::hash<std::string>{}(candidate.grantID));
  return roridud::mixed(seed, std::hash<std::uint64_t>{}(candidate.grantGeneration));
}

std::size_t std::hash<roridud::MemoryOriginTurn>::operator()(const roridud::MemoryOriginTurn& turn) const noexcept {
  std::size_t seed = std::hash<std::string>{}(turn.turnID);
  seed = roridud::mixed(seed, std::hash<std::uint64_t>{}(turn.generation));
  // An absent and an empty conversation may hash alike; equality still tells them apart.
  return roridud::mixed(seed, std::hash<std::optional<std::string>>{}(turn.conversationID));
}
