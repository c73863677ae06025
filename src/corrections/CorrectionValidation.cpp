/*
 * Decides whether an observation may be learned from, and returns the receipt ID and evidence kind
 * or throws a CorrectionRejectionError at the first failed check. Checks shared by both kinds of
 * attribution come first and work on normalised text. A spoken correction must then fit its
 * receipt and read as a command, while an edit must fit its receipt and anchor and show the cue
 * before and the value after. Both paths search text loosely, ignoring case and accents.
 */
#include <string>

#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

constexpr std::size_t kMaximumTextBytes = 160;
constexpr std::size_t kMaximumStyleCharacters = 120;

[[noreturn]] void refuse(CorrectionRejection reason) { throw CorrectionRejectionError(reason); }

// Case- and diacritic-insensitive form: decomposed, combining marks dropped, case-folded.
std::string looseForm(std::string_view text) {
  if (text::isAscii(text)) return text::caseFolded(text);
  const auto scalars = text::decodeUtf8(text::nfd(text));
  if (!scalars) return text::caseFolded(text);
  std::string stripped;
  for (const char32_t c : *scalars) {
    // What counts as alphanumeric but is neither letter nor number is taken as a combining mark.
    // After decomposition "Résumé" thus loses its accents and compares equal to "resume".
    const bool mark = !text::isLetter(c) && !text::isNumber(c) && text::isAlphanumeric(c);
    if (!mark) text::appendUtf8(stripped, c);
  }
  return text::nfc(text::caseFolded(stripped));
}

bool looselyContains(std::string_view haystack, std::string_view needle) {
  // A search for an empty string succeeds at position 0, so an empty needle has to be turned away
  // first.
  if (needle.empty()) return false;
  return looseForm(haystack).find(looseForm(needle)) != std::string::npos;
}

bool isSensitive(std::string_view text) { return !SensitiveDataFilter::classify(text).empty(); }

// Cue and value must both occur in the command. After that, either the parser yields this very
// pair, ignoring case, or one of the fixed wordings below is present.
bool isExplicitCorrectionCommand(std::string_view spokenCommand, std::string_view cue, std::string_view preferred) {
  const std::string command = text::lowercased(CorrectionLearningEngine::normalizedForMigration(spokenCommand));
  if (!looselyContains(command, text::lowercased(cue)) || !looselyContains(command, text::lowercased(preferred))) {
    return false;
  }
  if (const auto parsed = VoiceCorrectionCommandParser::parse(spokenCommand)) {
    if (text::lowercased(parsed->cue) == text::lowercased(cue) &&
        text::lowercased(parsed->preferredValue) == text::lowercased(preferred)) {
      return true;
    }
  }
  const auto has = [&](std::string_view phrase) { return command.find(phrase) != std::string::npos; };
  const bool chinese = has("不是") && (has("而是") || has("应该是") || has("上一句"));
  // "not " has no leading space, so a command may begin with it, while the phrases below need a
  // space on both sides. "Not Jon, it is John" passes through " it is ".
  if (!has("not ")) return chinese;
  if (has(" use ") || has(" should be ") || has(" it is ")) return true;
  return chinese || has(" it's ");
}

}  // namespace

CorrectionLearningEngine::ValidatedAttribution CorrectionLearningEngine::validate(
    const CorrectionObservation& observation) {
  using enum CorrectionRejection;
  if (!CorrectionOpaqueID::isValid(observation.signalID) ||
      !CorrectionOpaqueID::isValid(observation.sourceTurnID.rawValue())) {
    refuse(invalidIdentifier);
  }
  const std::string cue = normalizedForMigration(observation.cue);
  const std::string value = normalizedForMigration(observation.preferredValue);
  // Equality and size are judged after normalisation, and the size is in UTF-8 bytes.
  if (cue.empty() || value.empty() || cue == value || cue.size() > kMaximumTextBytes ||
      value.size() > kMaximumTextBytes) {
    refuse(emptyOrOversized);
  }
  if (!CorrectionOpaqueID::isValid(observation.scope.identifier)) refuse(invalidScope);
  if (observation.kind == CorrectionMemoryKind::conversationalFact) refuse(factRequiresVisibleConfirmation);
  // Each text alone, and the two read together: a secret whose key is the cue and whose value is the
  // correction is no less a secret for being split across them.
  if (isSensitive(cue) || isSensitive(value) || isSensitive(cue + " " + value)) refuse(sensitiveData);
  if (observation.kind == CorrectionMemoryKind::style &&
      (text::graphemeCount(cue) > kMaximumStyleCharacters || text::graphemeCount(value) > kMaximumStyleCharacters)) {
    refuse(emptyOrOversized);
  }

  if (const auto* spoken = std::get_if<ExplicitPriorTurnAttribution>(&observation.attribution)) {
    const auto& receipt = spoken->receipt;
    if (!CorrectionOpaqueID::isValid(receipt.receiptID)) refuse(invalidIdentifier);
    if (!(receipt.correctionOfTurnID == observation.sourceTurnID)) refuse(sourceTurnMismatch);
    if (!receipt.semanticGuardPassed) refuse(semanticGuardFailed);
    // The hash ties the spoken text to its receipt; a mismatch is refused with the same reason as
    // a failed guard.
    if (CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, spoken->spokenCommand}) != receipt.commandHash) {
      refuse(semanticGuardFailed);
    }
    if (!isExplicitCorrectionCommand(spoken->spokenCommand, cue, value)) refuse(notExplicitCorrection);
    return {receipt.receiptID, CorrectionEvidenceSourceKind::explicitPriorTurnCorrection};
  }

  // The variant has two alternatives and the spoken one has returned above, so this is an edit.
  const auto& edit = std::get<AnchoredEditAttribution>(observation.attribution);
  const auto& receipt = edit.receipt;
  if (!CorrectionOpaqueID::isValid(receipt.receiptID)) refuse(invalidIdentifier);
  if (!(receipt.sourceTurnID == observation.sourceTurnID)) refuse(sourceTurnMismatch);
  if (!(receipt.anchor == edit.currentAnchor)) refuse(anchorMismatch);
  if (CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, edit.originalInjectedText}) !=
      receipt.injectedTextHash) {
    refuse(injectedTextMismatch);
  }
  if (edit.originalInjectedText == edit.editedText) refuse(noAttributedChange);
  // The cue is sought in the text before the edit and the value in the text after it: "call Jon"
  // edited to "call John" passes for the cue "Jon" and the value "John".
  if (!looselyContains(edit.originalInjectedText, cue) || !looselyContains(edit.editedText, value)) {
    refuse(noAttributedChange);
  }
  return {receipt.receiptID, CorrectionEvidenceSourceKind::anchoredInsertionEdit};
}

}  // namespace roridud
