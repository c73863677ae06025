/*
 * Turns a checked header and its finished texts into an envelope, and words each refusal. Sealing
 * runs its checks first, moves the texts next and sets the sealed flag last, so an exception on
 * the way leaves the compiler able to try again.
 */
#include "response/envelope/model/ResponseCompiler.hpp"

#include "response/model/ResponseEnvelopeValidation.hpp"

namespace roridud {

const char* ResponseCompilerError::what() const noexcept {
  switch (code_) {
    case Code::protectedAtomMissing:
      return "The spoken summary contains a protected atom absent from the canonical response.";
    case Code::alreadySealed:
      return "The response stream is already sealed.";
    case Code::committedPrefixWasRewritten:
      return "The final response rewrites a committed prefix.";
    case Code::summaryNotGrounded:
      return "The spoken summary is not grounded in the canonical response.";
    case Code::summaryForbiddenForShortResponse:
      return "A short response cannot carry a spoken summary.";
    case Code::summaryForbiddenForSecret:
      return "Secret responses cannot carry a spoken summary.";
  }
  // Reached only when the code holds a value outside the enumeration.
  return "";
}

ResponseEnvelope ResponseCompiler::seal(std::string canonicalText, std::optional<std::string> spokenSummary,
                                        Date sealedAt) {
  if (isSealed_) throw ResponseCompilerError(ResponseCompilerError::Code::alreadySealed);
  ResponseEnvelopeValidation::validateText(canonicalText, "canonical_text", ResponseEnvelope::maximumCanonicalTextBytes);
  // The comparison is by bytes: a committed "The total" admits "The total is 4" but refuses "the
  // total is 4" and the shorter "The".
  if (!std::string_view(canonicalText).starts_with(committedText_)) {
    throw ResponseCompilerError(ResponseCompilerError::Code::committedPrefixWasRewritten);
  }
  open_.validate();
  open_.validateSeal(canonicalText, spokenSummary, sealedAt);
  // The header is copied, not moved, so open() still returns it after sealing.
  ResponseEnvelope envelope(open_, std::move(canonicalText), std::move(spokenSummary), sealedAt);
  isSealed_ = true;
  return envelope;
}

}  // namespace roridud
