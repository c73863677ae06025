#include "spokenanswer/BoundedSessionTransitionProjection.hpp"

namespace roridud {

void BoundedSessionTransitionProjection::project(const VoiceTurnSessionTransition& transition,
                                                 const TurnFinalResult& sourceResult, const TurnReference& expected) {
  if (!transition.transition) {
    resultSlip_(sourceResult.rawText, sourceResult, expected, std::string(kIncomplete));
    return;
  }
  // Every request a bridge would carry out (start or end of a conversation or a recording) needs that bridge;
  // `continue` and any other combination are refused even where one runs.
  const std::string& rawFirst = sourceResult.rawText.empty() ? sourceResult.finalText : sourceResult.rawText;
  resultSlip_(rawFirst, sourceResult, expected, std::string(kRefused));
}

}  // namespace roridud
