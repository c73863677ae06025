#include "app/UnavailableResultSlip.hpp"

#include <string>

#include "dictation/DictationController.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

void UnavailableResultSlip::projectUnifiedResultSlip(const std::string& /*text*/, const TurnFinalResult& /*sourceResult*/,
                                                     const TurnReference& expected, const std::string& /*detail*/) {
  // Only this turn's ledger entry: a newer turn that has taken over keeps its own.
  if (ledger_.isCurrent(expected.id, expected.generation)) ledger_.cancel();
  const bool settled =
      dictation_.settleSessionTurn(expected, DictationController::Outcome::aborted, true, std::nullopt);
  if (log_) log_(kUnavailableLine);
  if (settled) interfaceState_.set(AppState::error, std::string(kUnavailableDetail));
}

}  // namespace roridud
