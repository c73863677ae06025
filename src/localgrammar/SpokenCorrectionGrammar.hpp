#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/async/Clock.hpp"
#include "corrections/CorrectionIntegrationController.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "shell/AppState.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

class UnifiedVoiceTurnSyntheticQA;

// A spoken correction of the text delivered just before ("不是 上海，是 北京", "correct the previous dictation:
// change A to B"): bound to the newest delivery of the last ten minutes, checked against its text, and handed to
// correction learning as one lexicon correction. The delivered text itself is never edited. Every utterance it
// takes ends with a status line, and three outcomes also with a spoken sentence.
// Threading: main executor.
class SpokenCorrectionGrammar {
 public:
  static constexpr std::size_t maximumUtteranceCharacters = 120;
  static constexpr std::size_t detailQuoteCharacters = 24;
  static constexpr std::string_view notFoundSentence =
      "I could not find that phrase in recent output, so nothing was learned.";

  struct Dependencies {
    // Correction learning of the runtime environment; null while there is none.
    std::function<CorrectionIntegrationController*()> correctionIntegration;
    const RecentDeliveryLog& deliveries;
    const Clock& clock;
    const SpeechLanguagePolicy& languages;
    std::function<void(const std::string&)> noteSessionCorrectionHotword;
    std::function<void(AppState, std::string detail)> setState;
    std::function<void(SpeechKind, std::string_view source, std::string_view project, std::string_view detail,
                       std::optional<std::string> language)>
        speakStatus;
    // The synthetic QA campaign; null outside that mode.
    std::function<UnifiedVoiceTurnSyntheticQA*()> syntheticQA;
  };

  explicit SpokenCorrectionGrammar(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // True when the utterance was taken as a correction, whatever came of it; false when it must go on.
  bool handleNaturalVoiceCorrection(std::string_view utterance, bool requireExplicitIntent, std::string_view resultID);

  [[nodiscard]] static std::string correctionRejectionDetail(CorrectionRejection rejection);

 private:
  void speak(std::string_view sentence, SpeechKind kind) const;

  Dependencies d_;
};

}  // namespace roridud
