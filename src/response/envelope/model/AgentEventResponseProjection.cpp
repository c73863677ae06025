/*
 * Turns the text of an agent event into a sealed envelope, and picks the speakable line out of an
 * agent's longer output. For sealing, the text is trimmed and validated, then classified, then
 * given a shape, and only then may a summary be built: the shape depends on the sensitivity and
 * the summary on both, so the order matters. Reading the marker line is separate work on raw
 * output, but it applies the same 120-character limit and the same refusal of digits and unsafe
 * content. No state is kept between calls.
 */
#include "response/envelope/model/AgentEventResponseProjection.hpp"

#include <algorithm>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {
namespace {

using Unsafe = SafeSpeechPolicy::UnsafeContent;

bool isUnsafe(std::string_view text) { return SafeSpeechPolicy::unsafeContent(text).has_value(); }
// Narrower than isUnsafe: unsafe content of another kind makes a text exactText but leaves its
// sensitivity personal.
bool holdsCredential(std::string_view text) { return SafeSpeechPolicy::unsafeContent(text) == Unsafe::credential; }

// The material enters only as a digest, so neither its length nor its characters show in the id.
std::string stableID(std::string_view prefix, std::string_view material) {
  return std::string(prefix) + "-" + crypto::sha256Hex(material);
}

std::optional<std::string> spokenSummary(std::string_view text, ResponseContentShape shape,
                                         ResponseSensitivity sensitivity) {
  if (sensitivity == ResponseSensitivity::secret || shape != ResponseContentShape::longOrStructured) return std::nullopt;
  if (SafeSpeechPolicy::containsDecimalDigit(text) || isUnsafe(text)) return std::nullopt;
  return SafeSpeechPolicy::safeSummary(text, AgentEventResponseProjectionFactory::spokenSummaryCharacters);
}

// The last occurrence of an ASCII marker, letter case ignored.
std::size_t findLastIgnoringCase(std::string_view text, std::string_view marker) {
  // Without this test the unsigned subtraction below would wrap round for a text shorter than the
  // marker.
  if (marker.size() > text.size()) return std::string_view::npos;
  // Changes ASCII letters only and keeps the byte count, so an offset found here is valid in the
  // original UTF-8 text.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Starts one past the last possible position and steps down inside the test, so the body never
  // sees a wrapped index. With 10 bytes of text and a marker of 4, it starts at 7 and tries 6 down
  // to 0.
  for (std::size_t at = text.size() - marker.size() + 1; at-- > 0;) {
    if (std::equal(marker.begin(), marker.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

ResponseContentShape AgentEventResponseProjectionFactory::contentShape(std::string_view text,
                                                                       ResponseSensitivity sensitivity) {
  // Tested before length and structure, so even a short "Done in 5 s" is exactText.
  if (sensitivity == ResponseSensitivity::secret || isUnsafe(text) || SafeSpeechPolicy::containsDecimalDigit(text)) {
    return ResponseContentShape::exactText;
  }
  // Counts graphemes, not bytes: 240 can still be short, 241 cannot.
  if (text::graphemeCount(text) > shortShapeCharacters) return ResponseContentShape::longOrStructured;
  // The markers are looked for anywhere, not just at the start of a line, so "Build - done" counts
  // as structured.
  for (std::string_view structure : {"\n", "\u2022 ", "- "}) {
    if (text.find(structure) != std::string_view::npos) return ResponseContentShape::longOrStructured;
  }
  return ResponseContentShape::shortText;
}

AgentEventResponseProjection AgentEventResponseProjectionFactory::project(
    std::string_view text, SpeechKind speechKind, std::string_view responseMaterial, std::string_view turnMaterial,
    std::uint64_t generation, bool requiredReceipt, Date sealedAt, const SpeechLanguagePolicy& languages) {
  // Validation, classification and sealing must all see these same trimmed bytes.
  const std::string canonical(text::trimmed(text));
  ResponseEnvelopeValidation::validateText(canonical, "canonical_text", ResponseEnvelope::maximumCanonicalTextBytes);
  if (generation == 0) throw responseEnvelopeValidationError(ResponseEnvelopeValidationError::invalidGeneration, {});
  const auto sensitivity = ArtifactResponseSensitivityPolicy::classify(canonical);
  const auto shape = contentShape(canonical, sensitivity);
  // An error outcome makes ReplyPolicyEngine show a result slip and choose the error earcon by
  // default.
  const auto outcome = speechKind == SpeechKind::failed ? ResponseOutcome::error : ResponseOutcome::toolEvent;
  // Neither id depends on the text: different texts under the same material share their ids. The
  // header is const, so the first compiler cannot move from it and a second one can start from it
  // again.
  const ResponseEnvelopeOpen header(
      stableID("agent-event-response", responseMaterial), stableID("agent-event-turn", turnMaterial), generation,
      languages.concreteLanguage(canonical, std::nullopt).value_or("en"), sensitivity, outcome, {}, std::nullopt, {},
      requiredReceipt, ResponseDeliveryHint::automatic, ResponseTextMutationSource::none, std::nullopt);

  if (auto summary = spokenSummary(canonical, shape, sensitivity)) {
    // A failure unrelated to the summary is not hidden, because the seal below runs outside any
    // handler.
    try {
      ResponseCompiler compiler(header);
      return {compiler.seal(canonical, std::move(summary), sealedAt), shape, speechKind};
    } catch (const ResponseCompilerError&) {
    } catch (const Error<ResponseEnvelopeValidationError>&) {
    }
    // A summary the compiler refuses costs the event its summary, never its delivery.
  }
  ResponseCompiler compiler(header);
  return {compiler.seal(canonical, std::nullopt, sealedAt), shape, speechKind};
}

ResponseSensitivity ArtifactResponseSensitivityPolicy::classify(std::string_view text) {
  return holdsCredential(text) ? ResponseSensitivity::secret : ResponseSensitivity::personal;
}

bool ArtifactResponseSensitivityPolicy::permitsRecentResult(const ResponseEnvelope& envelope) {
  // The text is tested as well because the label alone may not tell: QuestionAnswerResponsePlanner
  // labels its envelopes personal or publicData without looking for credentials.
  return envelope.sensitivity() != ResponseSensitivity::secret && !holdsCredential(envelope.canonicalText());
}

std::optional<std::string> AgentVoiceSummaryContract::extract(std::string_view output,
                                                              const SpeechLanguagePolicy& languages) {
  const auto at = findLastIgnoringCase(output, marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + marker.size());
  // By characters, so that a carriage return and line feed (one character) does not end the line.
  std::size_t end = 0;
  for (text::CharacterCursor cursor(rest);;) {
    const auto character = cursor.next();
    if (character.empty() || character == "\n") break;
    end += character.size();
  }
  const std::string_view candidate = rest.substr(0, end);
  // Runs on the whole raw line, before any shortening, so a digit refuses the line even past the
  // 120th character: "Fixed 3 bugs" yields nothing.
  if (SafeSpeechPolicy::containsDecimalDigit(candidate) || isUnsafe(candidate)) return std::nullopt;
  const auto language = languages.concreteLanguage(candidate, std::nullopt);
  const auto summary = SafeSpeechPolicy::safeSummary(candidate, AgentEventResponseProjectionFactory::spokenSummaryCharacters);
  if (!summary) return std::nullopt;
  // The sanitized text is tested once more; if it is still unsafe, a general phrase in the line's
  // language takes its place.
  std::string result = isUnsafe(*summary) ? SafeSpeechPolicy::safeMeaning(*summary, language)
                                          : SafeSpeechPolicy::normalizedUnicode(*summary);
  // Replacing or normalizing can change the length, so the limit is applied again; the trim comes
  // last because the cut may leave a space at the end.
  result = std::string(text::graphemePrefix(result, AgentEventResponseProjectionFactory::spokenSummaryCharacters));
  return std::string(text::trimmed(result));
}

std::string AgentVoiceSummaryContract::reportedText(std::string_view output, const SpeechLanguagePolicy& languages) {
  const auto at = findLastIgnoringCase(output, marker);
  if (at == std::string_view::npos) return std::string(output);
  // A missing summary and an empty one are treated alike: both go on to the removal of marker
  // lines.
  if (std::optional<std::string> summary = extract(output, languages); summary && !summary->empty()) {
    return std::move(*summary);
  }
  std::string rest;
  // For "a\nb" (3 bytes) the lines start at 0 and 2, and start then becomes 4, which ends the
  // loop. When no line feed is left, the line runs to the end of the output.
  for (std::size_t start = 0; start <= output.size();) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    // Drops each line that holds the marker, not just the last, so output made of marker lines
    // alone gives an empty string.
    if (findLastIgnoringCase(line, marker) == std::string_view::npos) {
      if (!rest.empty()) rest += '\n';
      rest += line;
    }
    start = end + 1;
  }
  return std::string(text::trimmed(rest));
}

}  // namespace roridud
