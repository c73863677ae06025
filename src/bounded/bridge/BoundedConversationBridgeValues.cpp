/*
 * Checks every input before building a drain receipt, so a refused call yields nothing rather than
 * a partly filled value.
 */
#include "bounded/bridge/BoundedConversationBridgeValues.hpp"

#include "base/Text.hpp"

namespace roridud {

std::optional<BoundedConversationPlaybackDrainReceipt> BoundedConversationPlaybackDrainReceipt::make(
    std::string_view leaseID, std::uint64_t playbackGeneration, std::uint64_t drainedAtMonotonicNanoseconds,
    std::string_view receiptID) {
  const std::string_view lease = text::trimmed(leaseID);
  const std::string_view receipt = text::trimmed(receiptID);
  // Length is measured after trimming: 128 bytes plus surrounding spaces pass, 129 remaining bytes
  // do not.
  if (lease.empty() || lease.size() > 128) return std::nullopt;
  if (playbackGeneration == 0 || drainedAtMonotonicNanoseconds == 0) return std::nullopt;
  if (receipt.empty() || receipt.size() > 256) return std::nullopt;
  BoundedConversationPlaybackDrainReceipt made;
  // The receipt owns copies of both identifiers, so it may outlive the caller's text.
  made.leaseID_ = std::string(lease);
  made.playbackGeneration_ = playbackGeneration;
  made.drainedAt_ = drainedAtMonotonicNanoseconds;
  made.receiptID_ = std::string(receipt);
  return made;
}

}  // namespace roridud
