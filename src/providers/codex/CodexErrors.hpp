#pragma once

#include <string>
#include <utility>

#include "agents/model/SessionProviderError.hpp"

namespace roridud {

// The provider's refusals are fixed sentences under the shared provider error.
inline SessionProviderError codexUnavailable(std::string message) {
  return {SessionProviderError::Case::unavailable, std::move(message)};
}
inline SessionProviderError codexMalformed(std::string message) {
  return {SessionProviderError::Case::malformedResponse, std::move(message)};
}

}  // namespace roridud
