/*
 * Grants or refuses one host control for the synthetic turn: a single gate tests the proposal,
 * then the effect authority is taken through bind, begin and commit in that order, and the
 * committed receipt is returned.
 */
#include "qa/SyntheticQAHostControlAdapter.hpp"

#include <limits>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "qa/QAFormat.hpp"

namespace roridud {

namespace {

constexpr std::string_view kAllowedControlKind = "response_mode.set";
constexpr std::string_view kAllowedControlValue = "silent";

}  // namespace

std::string SyntheticQAHostControlAdapter::receiptID(const std::string& kind, const std::string& value,
                                                     const std::string& turnID, std::uint64_t generation) {
  // The separator keeps the field boundaries: without it, kind "ab" with value "c" and kind "a"
  // with value "bc" would give the same digest.
  const std::string separator = "\x1f";
  const std::string material = kind + separator + value + separator + turnID + separator + std::to_string(generation);
  return "synthetic-control-" + qa::digestHex(std::string_view(material)).substr(0, 32);
}

Task<HostControlReceipt> SyntheticQAHostControlAdapter::apply(HostControlProposal proposal, std::uint64_t generation,
                                                              std::shared_ptr<HostControlEffectAuthority> authority,
                                                              CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  // Generation 0 is refused even when it is the expected one, and so is 4294967296, one past the
  // 32-bit maximum; a proposal without a value differs from "silent" and fails too.
  const bool allowed = AgentLoopValidation::isUUID(turnID_) && generation == expectedGeneration_ && generation >= 1 &&
                       generation <= std::numeric_limits<std::uint32_t>::max() && proposal.kind() == kAllowedControlKind &&
                       proposal.value() == std::optional<std::string>(std::string(kAllowedControlValue));
  // A null authority ends in the same error, so the calls below can dereference it.
  if (!allowed || !authority) throw AgentLoopProtocolError("synthetic_host_control_not_allowed");
  authority->bindResolvedEffect(kAllowedControlValue, "auto", 1);
  authority->beginEffect();
  HostControlReceipt receipt{proposal, generation, true, receiptID(proposal.kind(), std::string(kAllowedControlValue), turnID_, generation),
                             std::string(kAllowedControlValue), 1, 2};
  authority->commit(receipt);
  co_return receipt;
}

}  // namespace roridud
