#include "response/model/ResponseEnvelopeValidation.hpp"

#include <unicode/uchar.h>

#include <unordered_set>

#include "base/Text.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

using enum ResponseEnvelopeValidationError;

constexpr std::size_t maximumSpokenSummaryBytes = 8'192;
constexpr std::size_t maximumLanguageBytes = 64;
constexpr std::string_view spokenSummaryField = "spoken_summary";

// Controls other than tab, line feed and carriage return, the C1 block, and the bidirectional marks and
// embeddings: each can change what a listener hears or how the text is laid out without being seen.
bool isForbiddenSummaryScalar(char32_t c) {
  return (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void ResponseEnvelopeValidation::validateIdentifier(std::string_view identifier, std::string_view field) {
  if (identifier.empty()) throw responseEnvelopeValidationError(emptyField, field);
  if (identifier.size() > 256) throw responseEnvelopeValidationError(fieldTooLarge, field);
  if (text::trimmed(identifier) != identifier) throw responseEnvelopeValidationError(invalidField, field);
  const auto scalars = text::decodeUtf8(identifier);
  if (!scalars) throw responseEnvelopeValidationError(invalidField, field);
  for (char32_t c : *scalars) {
    if (text::isControl(c) || text::isFormat(c)) throw responseEnvelopeValidationError(invalidField, field);
  }
}

void ResponseEnvelopeValidation::validateText(std::string_view value, std::string_view field,
                                              std::size_t maximumBytes) {
  if (text::trimmed(value).empty()) throw responseEnvelopeValidationError(emptyField, field);
  if (value.size() > maximumBytes) throw responseEnvelopeValidationError(fieldTooLarge, field);
  // Bytes that are not UTF-8 have no meaning to show or speak; they are refused with the NUL.
  if (value.find('\0') != std::string_view::npos || !text::isValidUtf8(value)) {
    throw responseEnvelopeValidationError(invalidField, field);
  }
}

void ResponseEnvelopeValidation::validateLanguage(std::string_view language) {
  validateIdentifier(language, "language");
  if (language.size() > maximumLanguageBytes) throw responseEnvelopeValidationError(fieldTooLarge, "language");
}

void ResponseEnvelopeValidation::validateIdentifiers(const std::vector<std::string>& identifiers,
                                                     std::string_view field, std::size_t maximumCount) {
  if (identifiers.size() > maximumCount) throw responseEnvelopeValidationError(fieldTooLarge, field);
  for (const auto& identifier : identifiers) validateIdentifier(identifier, field);
  std::unordered_set<std::string_view> seen;
  for (const auto& identifier : identifiers) {
    if (!seen.insert(identifier).second) throw responseEnvelopeValidationError(duplicateValue, field);
  }
}

void ResponseEnvelopeValidation::validateSpokenSummary(std::string_view summary) {
  validateText(summary, spokenSummaryField, maximumSpokenSummaryBytes);
  const auto scalars = text::decodeUtf8(summary);
  if (!scalars) throw responseEnvelopeValidationError(invalidField, spokenSummaryField);
  std::u32string visible;
  visible.reserve(scalars->size());
  for (const char32_t c : *scalars) {
    if (isForbiddenSummaryScalar(c)) throw responseEnvelopeValidationError(invalidField, spokenSummaryField);
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) visible.push_back(c);
  }
  const std::string withoutIgnorables = text::encodeUtf8(visible);
  if (text::trimmed(withoutIgnorables).empty()) {
    throw responseEnvelopeValidationError(invalidField, spokenSummaryField);
  }
  // The speech gate looks at the composed text, at its one-line normalized form when that differs, and at the
  // compatibility and look-alike forms a listener would hear the same way.
  if (SafeSpeechPolicy::unsafeContent(text::nfc(withoutIgnorables))) {
    throw responseEnvelopeValidationError(invalidField, spokenSummaryField);
  }
}

void ResponseEnvelopeValidation::validateDelta(std::string_view delta) {
  if (delta.empty()) throw responseEnvelopeValidationError(emptyField, "response_delta");
  if (delta.find('\0') != std::string_view::npos) throw responseEnvelopeValidationError(invalidField, "response_delta");
}

}  // namespace roridud
