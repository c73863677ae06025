/*
 * Seals the answer of a voice turn together with its language, shape and optional spoken summary.
 * The canonical bytes are settled first, since language, shape and summary are all derived from
 * them. Without a receipt proof, the repaired gateway summary is tried and then a sentence cut
 * from the answer, and a candidate must pass the same checks in either case. With a proof that
 * choice is skipped, and the gateway's bytes go to the compiler untouched or the plan throws.
 */
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/Text.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {
namespace {

// Counted in graphemes; the byte limit of the envelope is a separate test in passesAsSummary.
constexpr std::size_t extractiveSummaryCharacters = 220;
// The ASCII marks include the space after them, so the point in "3.5" does not end a sentence; the
// full-width marks need no space.
constexpr std::array<std::string_view, 6> sentenceTerminators{"。", "！", "？", ". ", "! ", "? "};

bool isKana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }
bool isHangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}
bool isHan(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// Drops only the carriage return of each pair and keeps the line feed, so "a\r\nb" becomes "a\nb".
// A carriage return on its own stays.
std::string withoutCarriageReturnLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The copy is made within this one expression because the trimmed result may refer to the
// temporary string, which is gone once the statement ends.
std::string repaired(std::string_view text) { return std::string(text::trimmed(withoutCarriageReturnLineFeeds(text))); }

std::string_view firstNonEmptyLine(std::string_view text) {
  std::size_t start = 0;
  const auto scalarsEnd = text.size();
  // Runs one step past the last byte so that the end of the text closes the final line. For
  // "\r\nHi", start moves to 1, then 2, and at i = 4 "Hi" is returned.
  for (std::size_t i = 0; i <= scalarsEnd; ++i) {
    bool lineBreak = i == scalarsEnd;
    std::size_t width = 1;
    if (!lineBreak) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
        lineBreak = true;
      } else if (text.substr(i).starts_with("\xC2\x85")) {
        lineBreak = true, width = 2;
      } else if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) {
        lineBreak = true, width = 3;
      }
    }
    if (!lineBreak) continue;
    if (i > start) return text.substr(start, i - start);
    start = i + width;
    // The loop's own increment adds the remaining one.
    i += width - 1;
  }
  return {};
}

std::optional<std::string> extractiveSummary(std::string_view canonical) {
  std::string_view sentence = firstNonEmptyLine(canonical);
  for (std::string_view terminator : sentenceTerminators) {
    if (const auto at = sentence.find(terminator); at != std::string_view::npos) {
      // Keeps the terminator with the sentence; the space that belongs to an ASCII one goes in the
      // trim below.
      sentence = sentence.substr(0, at + terminator.size());
      break;
    }
  }
  sentence = text::trimmed(sentence);
  if (sentence.empty()) return std::nullopt;
  if (text::graphemeCount(sentence) > extractiveSummaryCharacters) {
    const auto head = text::graphemePrefix(sentence, extractiveSummaryCharacters);
    std::size_t cut = std::string_view::npos;
    // Finds the last whitespace within the first 220 characters, so that no word is split. The
    // offset is in bytes, as substr needs, although the steps are graphemes. Text without spaces,
    // as is common in Japanese and Chinese, is cut hard at 220.
    for (std::size_t offset = 0; const auto character : text::graphemes(head)) {
      const auto scalar = text::decodeUtf8(character);
      if (scalar && !scalar->empty() && text::isWhitespaceOrNewline(scalar->front())) cut = offset;
      offset += character.size();
    }
    sentence = cut == std::string_view::npos ? head : text::trimmed(head.substr(0, cut));
  }
  if (sentence.empty()) return std::nullopt;
  return std::string(sentence);
}

bool passesAsSummary(const std::string& candidate, std::string_view canonical, std::string_view language) {
  // The candidate's script must give the same tag as the answer's language, so an English summary
  // of a Japanese answer is refused.
  if (QuestionAnswerResponsePlanner::languageTag(candidate, {}) != language) return false;
  if (candidate.size() > ResponseEnvelope::maximumSpokenSummaryBytes) return false;
  try {
    // Tries the candidate out first: a refusal here just moves on to the next one, while an
    // exception from seal would fail the whole plan.
    ResponseCompiler::validateSpokenSummary(candidate, canonical, ResponseSensitivity::publicData, false);
    return true;
  } catch (const ResponseCompilerError&) {
  } catch (const Error<ResponseEnvelopeValidationError>&) {
  }
  return false;
}

std::optional<std::string> sealedSummary(std::string_view canonical, const std::optional<std::string>& gatewayCandidate,
                                         std::string_view language, ResponseContentShape shape) {
  if (shape != ResponseContentShape::longOrStructured) return std::nullopt;
  if (gatewayCandidate) {
    auto candidate = repaired(*gatewayCandidate);
    // A candidate that is empty after repair counts as absent, and the extracted sentence gets its
    // turn.
    if (!candidate.empty() && passesAsSummary(candidate, canonical, language)) return candidate;
  }
  if (auto candidate = extractiveSummary(canonical); candidate && passesAsSummary(*candidate, canonical, language)) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string QuestionAnswerResponsePlanner::languageTag(std::string_view text, std::string_view fallback) {
  // The fallback is used only for an empty text: "OK" in reply to a Japanese question is "en".
  // Text that cannot be decoded leaves no scalars and ends as "en" too.
  const auto scalars = text::decodeUtf8(text.empty() ? fallback : text).value_or(U"");
  const auto any = [&](bool (*inScript)(char32_t)) { return std::any_of(scalars.begin(), scalars.end(), inScript); };
  if (any(isKana)) return "ja";
  if (any(isHangul)) return "ko";
  if (any(isHan)) return "zh-Hans";
  return "en";
}

PlannedQuestionAnswerResponse QuestionAnswerResponsePlanner::plan(QuestionAnswerResponseInput input) {
  // A receipt proof keeps the bytes as they are even when preserveCanonicalBytes is false.
  std::string canonical = input.preserveCanonicalBytes || input.agentReceiptProof ? std::move(input.canonicalAnswer)
                                                                                   : repaired(input.canonicalAnswer);
  ResponseEnvelopeValidation::validateText(canonical, "canonical_text", ResponseEnvelope::maximumCanonicalTextBytes);

  std::optional<std::string> language;
  if (input.languageOverride) language = VoiceLanguageContract::normalizeConcrete(*input.languageOverride);
  // Also reached when an override was given but normalizes to nothing.
  if (!language) language = languageTag(canonical, input.question);
  const auto shape = semanticResponse(canonical);

  std::vector<std::string> evidenceRefs;
  std::unordered_set<std::string> seen;
  for (auto& ref : input.evidenceRefs) {
    // The first occurrence keeps its place, so a, b, a becomes a, b. The set takes its own copy,
    // which leaves ref intact for the move.
    if (seen.insert(ref).second) evidenceRefs.push_back(std::move(ref));
  }

  const bool proven = input.agentReceiptProof.has_value();
  // Turn "t1" in generation 2 gives "answer-t1-2", so the same turn in another generation gets
  // another response id.
  ResponseEnvelopeOpen header("answer-" + input.turnID + "-" + std::to_string(input.generation), input.turnID,
                              input.generation, *language,
                              input.containsPersonalContext ? ResponseSensitivity::personal
                                                            : ResponseSensitivity::publicData,
                              input.responseOutcome, std::move(evidenceRefs), std::move(input.contextSnapshotID),
                              std::move(input.sourceAvailability), false, input.deliveryHint,
                              ResponseTextMutationSource::none, std::move(input.agentReceiptProof));

  std::optional<std::string> summary;
  if (proven) {
    // The proof binds the gateway's summary bytes: it is used as it came or the plan fails.
    summary = std::move(input.gatewaySpokenSummary);
    if (summary && shape != ResponseContentShape::longOrStructured) {
      throw ResponseCompilerError(ResponseCompilerError::Code::summaryForbiddenForShortResponse);
    }
  } else {
    summary = sealedSummary(canonical, input.gatewaySpokenSummary, *language, shape);
  }

  ResponseCompiler compiler(std::move(header));
  // The canonical text is moved only here, after the summary choice has read it.
  auto envelope = compiler.seal(std::move(canonical), std::move(summary), input.sealedAt);
  return PlannedQuestionAnswerResponse{std::move(envelope), shape};
}

}  // namespace roridud
