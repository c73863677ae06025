#pragma once

#include <functional>
#include <string_view>

#include "durability/UnifiedVoiceTurnStarting.hpp"

namespace roridud {

class TurnOutcomeProjecting;

// The unified voice turn's entry while this program has no agent loop transport: an admitted final result is
// never written into the target; it goes to the Result Slip projection, as the voice turn does when its
// transport is missing. There is no speculative preparation to cancel.
// Threading: main executor only.
class UnavailableUnifiedVoiceTurn final : public UnifiedVoiceTurnStarting {
 public:
  static constexpr std::string_view kMissingTransportLine =
      "统一回路不可用：agent_loop_transport_missing → 内容进入“最近结果”，未写入目标";
  static constexpr std::string_view kMissingTransportDetail = "统一规划暂不可用；内容已保留到“最近结果”，未写入目标";

  UnavailableUnifiedVoiceTurn(TurnOutcomeProjecting& projection, std::function<void(std::string_view)> log)
      : projection_(projection), log_(std::move(log)) {}

  void startUnifiedVoiceTurn(const TurnFinalResult& result) override;
  void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& /*expected*/) override {}

 private:
  TurnOutcomeProjecting& projection_;
  std::function<void(std::string_view)> log_;
};

}  // namespace roridud
