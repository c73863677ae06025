/*
 * Turns a final voice result into a log line and a projected result slip instead of starting a
 * turn.
 */
#include "app/UnavailableUnifiedVoiceTurn.hpp"

#include <string>

#include "durability/TurnOutcomeProjecting.hpp"

namespace roridud {

void UnavailableUnifiedVoiceTurn::startUnifiedVoiceTurn(const TurnFinalResult& result) {
  if (log_) log_(kMissingTransportLine);
  // The reference keeps the result's own turn ID and generation; the mode is fixed to dictate.
  projection_.projectUnifiedResultSlip(result.finalText, result,
                                       TurnReference{result.turnID, result.generation, TurnMode::dictate},
                                       std::string(kMissingTransportDetail));
}

}  // namespace roridud
