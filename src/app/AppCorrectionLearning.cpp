#include "app/AppCorrectionLearning.hpp"

#include <climits>

#include "corrections/EditPairMiner.hpp"
#include "corrections/SpanReadbackMiners.hpp"

namespace roridud {

CorrectionLearningOutcome AppCorrectionLearning::recordExplicitVoiceCorrection(
    const ExplicitVoiceCorrectionRequest& request) {
  return CorrectionLearningOutcome::of(door_.recordExplicitVoiceCorrection(request));
}

CorrectionLearningOutcome AppCorrectionLearning::recordAnchoredEdit(const AnchoredEditCorrectionRequest& request) {
  return CorrectionLearningOutcome::of(door_.recordAnchoredEdit(request));
}

std::vector<MinedCorrectionPair> AppCorrectionLearning::selfCorrectionPairs(std::string_view raw,
                                                                            std::string_view polished,
                                                                            std::size_t limit) {
  std::vector<MinedCorrectionPair> pairs;
  for (auto& mined : InUtteranceSelfCorrectionMiner::pairs(raw, polished, limit)) {
    pairs.push_back({std::move(mined.cue), std::move(mined.preferredValue), std::move(mined.clause)});
  }
  return pairs;
}

std::optional<std::string> AppCorrectionLearning::editedSpan(std::string_view injected, std::string_view currentValue,
                                                             const std::optional<InsertedTextBounds>& bounds) {
  return AnchoredEditReadbackMiner::editedSpan(injected, currentValue, bounds);
}

std::vector<MinedCorrectionPair> AppCorrectionLearning::editPairs(std::string_view original, std::string_view edited,
                                                                  std::optional<std::string_view> anchorRaw,
                                                                  std::size_t maximumPairs, EditedTextEnds ends) {
  std::vector<MinedCorrectionPair> pairs;
  const int limit = static_cast<int>(std::min<std::size_t>(maximumPairs, INT_MAX));
  for (auto& mined : EditPairMiner::minePairs(original, edited, anchorRaw, limit, ends)) {
    pairs.push_back({std::move(mined.cue), std::move(mined.preferredValue), {}});
  }
  return pairs;
}

}  // namespace roridud
