/*
 * Supplies the sentences of context errors. Codes with a fixed text get it from describe; the six
 * that carry a value are built by the functions in context_source_error, which put the value into
 * the sentence. A new code therefore needs either a sentence in describe or a function of its own.
 */
#include "context/ContextSourceError.hpp"

#include <algorithm>

namespace roridud {

std::string_view describe(ContextSourceErrorCode code) {
  using enum ContextSourceErrorCode;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a newly added code.
  switch (code) {
    case ownerMismatch: return "Context source owner does not match this local owner.";
    case invalidQuery: return "Context query is empty or too large.";
    case proposalNotFound: return "Context write proposal was not found.";
    case proposalExpired: return "Context write proposal expired.";
    case confirmationMismatch: return "Confirmation did not match the exact proposal digest.";
    case proposalAlreadyInFlight: return "This proposal is already being committed.";
    case automaticWriteForbidden: return "Context writes require an explicit user request.";
    case memoryCardNotSavable: return "This Memory Card is not in a savable state.";
    case memoryReconciliationRequired: return "The memory effect is unknown and must be reconciled before any retry.";
    case memoryGrantRevoked: return "The exact memory write grant is missing, expired, or revoked.";
    case memoryScopeForbidden: return "The selected destination does not grant this memory scope or namespace.";
    // These sentences depend on a source ID or on the caller's text, so there is nothing fixed to
    // return.
    case duplicateSource:
    case disconnected:
    case invalidResponse:
    case readOnly:
    case unsupportedMutation:
    case destinationAmbiguous: return "";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

namespace context_source_error {

ContextSourceError duplicateSource(std::string_view sourceID) {
  return ContextSourceError(ContextSourceErrorCode::duplicateSource,
                            "Duplicate context source " + std::string(sourceID) + ".");
}
// The caller's sentence becomes the error text unchanged, so it has to be complete and readable by
// itself.
ContextSourceError disconnected(std::string sentence) {
  return ContextSourceError(ContextSourceErrorCode::disconnected, std::move(sentence));
}
ContextSourceError invalidResponse(std::string sentence) {
  return ContextSourceError(ContextSourceErrorCode::invalidResponse, std::move(sentence));
}
ContextSourceError readOnly(std::string_view sourceID) {
  return ContextSourceError(ContextSourceErrorCode::readOnly,
                            "Context source " + std::string(sourceID) + " is read-only.");
}
ContextSourceError unsupportedMutation(std::string sentence) {
  return ContextSourceError(ContextSourceErrorCode::unsupportedMutation, std::move(sentence));
}
ContextSourceError destinationAmbiguous(std::vector<std::string> sourceIDs) {
  // Sorted so that the same destinations in another order give the same sentence and thus an equal
  // error: b, a and a, b both end in "a, b." The list is a by-value parameter, so the caller's own
  // order is untouched.
  std::sort(sourceIDs.begin(), sourceIDs.end());
  std::string joined;
  for (const std::string& id : sourceIDs) joined += (joined.empty() ? "" : ", ") + id;
  return ContextSourceError(ContextSourceErrorCode::destinationAmbiguous,
                            "Choose one exact memory destination: " + joined + ".");
}

}  // namespace context_source_error
}  // namespace roridud
