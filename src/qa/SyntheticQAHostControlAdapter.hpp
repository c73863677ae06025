#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud {

// The host controls of the synthetic voice turn: it changes no setting of the owner's, yet proves through the
// orchestrator's effect authority the one control a campaign may ask for, the response mode switched to silent,
// as if it had gone from "auto" to "silent". Any other proposal, another turn's generation or a turn identifier
// that is no UUID is refused with "synthetic_host_control_not_allowed" before any effect begins.
// Threading: runs in the orchestrator's task; it touches only its own values and the authority, which locks.
class SyntheticQAHostControlAdapter final : public HostControlApplying {
 public:
  SyntheticQAHostControlAdapter(std::string turnID, std::uint64_t expectedGeneration)
      : turnID_(std::move(turnID)), expectedGeneration_(expectedGeneration) {}

  [[nodiscard]] Task<HostControlReceipt> apply(HostControlProposal proposal, std::uint64_t generation,
                                               std::shared_ptr<HostControlEffectAuthority> effectAuthority,
                                               CancellationToken cancellation) override;

  // "synthetic-control-" and the first 32 lower-case hexadecimal digits of SHA-256 over the kind, the value, the
  // turn and the generation in decimal, joined by U+001F.
  [[nodiscard]] static std::string receiptID(const std::string& kind, const std::string& value,
                                             const std::string& turnID, std::uint64_t generation);

 private:
  std::string turnID_;
  std::uint64_t expectedGeneration_;
};

}  // namespace roridud
