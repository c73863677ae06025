/*
 * Binds a final result to a dictate turn and its identifier; the first failed check, from
 * authority to the identifier's size in bytes, not characters, gives nothing instead.
 */
#include "gateway/VoiceTurnResultIdentity.hpp"

#include "gateway/TurnFinalResult.hpp"

namespace roridud {

std::optional<VoiceTurnResultIdentity> VoiceTurnResultIdentity::make(const TurnFinalResult& result) {
  if (!result.authoritative || !result.complete) return std::nullopt;
  if (result.generation == 0) return std::nullopt;
  if (result.resultID.empty() || result.resultID.size() > TurnFinalResult::maximumResultIDBytes) return std::nullopt;
  return VoiceTurnResultIdentity{TurnReference{result.turnID, result.generation, TurnMode::dictate}, result.resultID};
}

}  // namespace roridud
