/*
 * Learns a correction the user speaks about the text delivered just before. The utterance is
 * parsed into a cue (the wrong form) and a preferred value, the cue is checked against the
 * immediately previous delivery, and the learning controller records the pair. Until a command is
 * recognised and a controller exists, false leaves the utterance to others; after that the answer
 * is true even when nothing was learned.
 */
#include "localgrammar/SpokenCorrectionGrammar.hpp"

#include "base/Text.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

std::string SpokenCorrectionGrammar::correctionRejectionDetail(CorrectionRejection rejection) {
  switch (rejection) {
    case CorrectionRejection::emptyOrOversized: return "词条为空或过长";
    case CorrectionRejection::sensitiveData: return "包含敏感信息，默认不学习";
    case CorrectionRejection::blockedByTombstone: return "该词已被明确遗忘，不再自动学习";
    default: return "归因校验失败（" + std::string(rawValue(rejection)) + "）";
  }
}

void SpokenCorrectionGrammar::speak(std::string_view sentence, SpeechKind kind) const {
  if (!d_.speakStatus) return;
  // Said in the sentence's own language: in a Chinese correction's language the status would drop the English
  // sentence and speak only its kind's default ("结果已可供查看").
  d_.speakStatus(kind, "Roridud", "Personalization", sentence, d_.languages.concreteLanguage(sentence, std::nullopt));
}

bool SpokenCorrectionGrammar::handleNaturalVoiceCorrection(std::string_view utterance, bool requireExplicitIntent,
                                                           std::string_view resultID) {
  if (UnifiedVoiceTurnSyntheticQA* qa = d_.syntheticQA ? d_.syntheticQA() : nullptr) {
    // The campaign must never reach learning; any attempt, correction or not, fails the run.
    qa->noteProhibitedEffect("correctionMutation");
    qa->failSyntheticQA("correction_mutation_attempted");
    return true;
  }
  // The length is counted in graphemes, not bytes, so a Chinese character counts as one. Longer
  // text is left as dictation without being parsed.
  if (text::graphemeCount(utterance) > maximumUtteranceCharacters) return false;
  const std::optional<ParsedVoiceCorrection> command = VoiceCorrectionCommandParser::parse(utterance);
  // When explicit intent is required, a sentence that merely resembles a correction is not taken.
  if (!command || (requireExplicitIntent && !command->explicitIntent)) return false;
  CorrectionIntegrationController* learning = d_.correctionIntegration ? d_.correctionIntegration() : nullptr;
  if (learning == nullptr) return false;

  const Date now = d_.clock.wallNow();
  const std::optional<DeliveredTurnRecord> previous = d_.deliveries.immediatePreviousDelivery(now);
  // From here on the utterance is spent: a correction without a delivery to bind to is reported,
  // not typed out as text.
  if (!previous) {
    d_.setState(AppState::error, "没有可绑定的立即前一条上屏回执，未学习");
    speak(notFoundSentence, SpeechKind::question);
    return true;
  }
  if (!RecentDeliveryLog::matches(command->cue, *previous)) {
    std::string detail = "立即前一条上屏文本里没有「" +
                         std::string(text::graphemePrefix(command->cue, detailQuoteCharacters)) + "」，未学习";
    // For example, if the last text held "Jon" and the user asks to turn "John" into "Jon", the
    // cue is missing but the preferred value is there, so the detail suggests the reverse
    // direction.
    if (RecentDeliveryLog::matches(command->preferredValue, *previous)) {
      // The user most likely said the correction the wrong way round.
      detail += "；「" + std::string(text::graphemePrefix(command->preferredValue, detailQuoteCharacters)) +
                "」倒在原文里，方向反了请再说一次";
    }
    d_.setState(AppState::error, std::move(detail));
    speak(notFoundSentence, SpeechKind::question);
    return true;
  }

  ExplicitVoiceCorrectionRequest request;
  // Derived from the result, so result "r1" gives "voice_r1" each time and a repeat carries the
  // same signal.
  request.signalID = "voice_" + std::string(resultID);
  request.correctionOfTurnID = previous->turnID.rawValue();
  request.semanticReceiptID = std::string(resultID);
  request.spokenCommand = std::string(utterance);
  request.cue = command->cue;
  request.preferredValue = command->preferredValue;
  request.occurredAt = now;

  CorrectionLearningOutcome result;
  try {
    result = learning->recordExplicitVoiceCorrection(request);
  } catch (...) {
    // An exception leaves the hotword unset and is shown but not spoken.
    d_.setState(AppState::error, "纠错未记录：归因或隐私校验失败");
    return true;
  }
  switch (result.kind) {
    case CorrectionLearningOutcome::Kind::duplicateSignal:
    case CorrectionLearningOutcome::Kind::duplicateEvidence:
      // A duplicate adds no new evidence, yet the hotword is noted again so the correction holds
      // in this session.
      d_.noteSessionCorrectionHotword(command->preferredValue);
      d_.setState(AppState::idle, "该纠错已记录过；本轮继续生效");
      break;
    case CorrectionLearningOutcome::Kind::rejected:
      // A rejected word must not become a session hotword, so only the reason is shown.
      d_.setState(AppState::error, "纠错未记录：" + correctionRejectionDetail(result.rejection));
      break;
    case CorrectionLearningOutcome::Kind::accepted: {
      // The stage changes only the wording; the hotword is noted either way, so the correction
      // works at once.
      const bool promoted = result.stage == CorrectionMemoryStage::promoted;
      d_.noteSessionCorrectionHotword(command->preferredValue);
      d_.setState(AppState::idle, "已记住：" + command->cue + " → " + command->preferredValue +
                                      (promoted ? "（已晋升，长期生效）" : "（本轮生效；独立重复后长期生效）"));
      speak(promoted ? "Correction promoted. It now applies to every future dictation."
                     : "Correction learned and active for this session.",
            SpeechKind::completed);
      break;
    }
  }
  return true;
}

}  // namespace roridud
