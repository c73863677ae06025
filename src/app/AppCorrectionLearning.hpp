#pragma once

#include "corrections/CorrectionIntegrationController.hpp"
#include "outcome/SpanReadbackLearning.hpp"

namespace roridud {

// Correction learning as the grammars, the read-back learning and the prompt review reach it: the door over the
// owner's engine, with the edit pair and self-correction miners. Exists only while the engine does.
// Threading: any thread (the miners are pure; the engine and the ledger take their own locks).
class AppCorrectionLearning final : public SpanReadbackCorrectionLearning {
 public:
  // `engine` and `ledger` must outlive it.
  AppCorrectionLearning(CorrectionLearningEngine& engine, AnchoredInsertionLedger& ledger) : door_(engine, ledger) {}

  CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest& request) override;
  CorrectionLearningOutcome recordAnchoredEdit(const AnchoredEditCorrectionRequest& request) override;
  [[nodiscard]] std::vector<MinedCorrectionPair> selfCorrectionPairs(std::string_view raw, std::string_view polished,
                                                                     std::size_t limit) override;
  [[nodiscard]] std::optional<std::string> editedSpan(std::string_view injected, std::string_view currentValue,
                                                      const std::optional<InsertedTextBounds>& bounds) override;
  [[nodiscard]] std::vector<MinedCorrectionPair> editPairs(std::string_view original, std::string_view edited,
                                                           std::optional<std::string_view> anchorRaw,
                                                           std::size_t maximumPairs, EditedTextEnds ends) override;

 private:
  EngineCorrectionIntegrationController door_;
};

}  // namespace roridud
