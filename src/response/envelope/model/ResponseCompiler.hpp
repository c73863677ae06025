#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

// Why the compiler refused a summary or a seal. The description is a fixed sentence and never carries the atom.
class ResponseCompilerError : public std::exception {
 public:
  enum class Code {
    protectedAtomMissing,
    alreadySealed,
    committedPrefixWasRewritten,
    summaryNotGrounded,
    summaryForbiddenForShortResponse,
    summaryForbiddenForSecret
  };

  explicit ResponseCompilerError(Code code, std::string atom = {}) : code_(code), atom_(std::move(atom)) {}

  [[nodiscard]] Code code() const noexcept { return code_; }
  // The protected atom the summary named and the canonical text lacks; empty for every other case.
  [[nodiscard]] const std::string& atom() const noexcept { return atom_; }
  [[nodiscard]] const char* what() const noexcept override;

  friend bool operator==(const ResponseCompilerError&, const ResponseCompilerError&) = default;

 private:
  Code code_;
  std::string atom_;
};

// The one place an answer becomes a sealed envelope: it re-checks the header, binds a receipt proof to the
// texts by SHA-256, checks that the spoken summary says nothing the canonical text does not, and seals once.
// Threading: a plain value owned by its caller.
class ResponseCompiler {
 public:
  explicit ResponseCompiler(ResponseEnvelopeOpen open) : open_(std::move(open)) {}

  // Throws ResponseCompilerError, `Error<ResponseEnvelopeValidationError>` or AgentLoopProtocolError; a failed
  // seal leaves the compiler unsealed and unchanged. After a successful seal every call fails (alreadySealed).
  [[nodiscard]] ResponseEnvelope seal(std::string canonicalText, std::optional<std::string> spokenSummary,
                                      Date sealedAt);

  // Whether `summary` is grounded in `canonicalText`. With `requiresExactExtractiveSpan` its bytes must occur in
  // the canonical text's bytes. Otherwise both are compared after NFKC and lower-casing: every protected atom
  // (link, e-mail, path, date, time, number, digit-bearing identifier) of the summary occurs in the canonical
  // text, its Han characters keep the canonical order, no meaning-changing word or Han marker is dropped or
  // added, and its content words keep the canonical order. A secret response carries no summary at all.
  static void validateSpokenSummary(std::string_view summary, std::string_view canonicalText,
                                    ResponseSensitivity sensitivity, bool requiresExactExtractiveSpan);

  [[nodiscard]] const ResponseEnvelopeOpen& open() const noexcept { return open_; }
  [[nodiscard]] bool isSealed() const noexcept { return isSealed_; }

 private:
  ResponseEnvelopeOpen open_;
  // Text already committed before sealing (a streamed prefix); the sealed text must begin with it byte for byte.
  std::string committedText_;
  bool isSealed_ = false;
};

}  // namespace roridud
