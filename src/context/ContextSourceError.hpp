#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Error.hpp"

namespace roridud {

// The error of personal context, retrieval and memory writing. Cases that carry a value put it in their
// sentence, so two errors are equal exactly when case and value are.
enum class ContextSourceErrorCode {
  duplicateSource,
  disconnected,
  invalidResponse,
  readOnly,
  unsupportedMutation,
  destinationAmbiguous,
  ownerMismatch,
  invalidQuery,
  proposalNotFound,
  proposalExpired,
  confirmationMismatch,
  proposalAlreadyInFlight,
  automaticWriteForbidden,
  memoryCardNotSavable,
  memoryReconciliationRequired,
  memoryGrantRevoked,
  memoryScopeForbidden,
};

// The fixed sentence of a case without a value; the empty text for a case that carries one.
[[nodiscard]] std::string_view describe(ContextSourceErrorCode code);

using ContextSourceError = Error<ContextSourceErrorCode>;

namespace context_source_error {
[[nodiscard]] ContextSourceError duplicateSource(std::string_view sourceID);
[[nodiscard]] ContextSourceError disconnected(std::string sentence);
[[nodiscard]] ContextSourceError invalidResponse(std::string sentence);
[[nodiscard]] ContextSourceError readOnly(std::string_view sourceID);
[[nodiscard]] ContextSourceError unsupportedMutation(std::string sentence);
[[nodiscard]] ContextSourceError destinationAmbiguous(std::vector<std::string> sourceIDs);
}  // namespace context_source_error

}  // namespace roridud
