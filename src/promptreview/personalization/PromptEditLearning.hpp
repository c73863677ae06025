#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/Clock.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "gateway/PromptDraft.hpp"
#include "outcome/SpanReadbackLearning.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"

namespace roridud {

// Learning from the user's edits of a reviewed prompt before it was sent: the edits are treated as if the
// reviewed text had been inserted into a document (the review's editor) and edited there, so correction learning
// takes them through its usual anchored-edit path. Each mined word that the engine takes (or already knew)
// becomes a session hot-word. Only counts reach the log.
// Threading: main executor; the ledger and correction learning guard their own state.
class PromptEditLearning {
 public:
  static constexpr std::size_t maximumPairs = 3;

  struct Dependencies {
    Clock& clock;
    std::function<bool()> syntheticQAActive;
    // Correction learning of the runtime environment; null while there is no runtime or no correction learning.
    std::function<SpanReadbackCorrectionLearning*()> learning;
    // Null while the runtime environment has no insertion ledger.
    std::function<AnchoredInsertionLedger*()> insertionLedger;
    SessionCorrectionHotwords& hotwords;
    std::function<void()> updatePersonalizationMenu;
    std::function<void(std::string_view)> log;
  };

  explicit PromptEditLearning(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // `baseline` is the editor's text before the user's edits (after enrichment, if it applied); `edited` the
  // text that was sent.
  void learnFromPreviewEdit(const PromptDraft& draft, const std::optional<std::string>& baseline,
                            const std::string& edited);

  // The receipt of the review editor's pretended insertion of `baseline` for the draft's turn. Its anchor
  // digests depend only on the turn, so two passes for one turn name the same place.
  [[nodiscard]] static AnchoredInsertionReceipt syntheticReceipt(const PromptDraft& draft, const std::string& baseline,
                                                                 std::string receiptID, Date now);

 private:
  Dependencies d_;
};

}  // namespace roridud
