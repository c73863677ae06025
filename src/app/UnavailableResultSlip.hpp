#pragma once

#include <functional>
#include <string_view>

#include "durability/TurnOutcomeProjecting.hpp"

namespace roridud {

class DictationController;
class InterfaceState;
class TurnLedger;

// The Result Slip while this program keeps no recent results: nothing is shown and nothing is written; the turn
// is cancelled at the ledger and settled aborted, and the user is told that the result could not be shown.
// Threading: main executor only.
class UnavailableResultSlip final : public TurnOutcomeProjecting {
 public:
  static constexpr std::string_view kUnavailableLine = "最近结果不可用；自动结果未结算 delivered";
  static constexpr std::string_view kUnavailableDetail = "最近结果暂不可用；本轮未显示内容";

  UnavailableResultSlip(DictationController& dictation, TurnLedger& ledger, InterfaceState& interfaceState,
                        std::function<void(std::string_view)> log)
      : dictation_(dictation), ledger_(ledger), interfaceState_(interfaceState), log_(std::move(log)) {}

  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                const TurnReference& expected, const std::string& detail) override;

 private:
  DictationController& dictation_;
  TurnLedger& ledger_;
  InterfaceState& interfaceState_;
  std::function<void(std::string_view)> log_;
};

}  // namespace roridud
