#include "agents/model/SessionProviderError.hpp"

#include <utility>

namespace roridud {

SessionProviderError::SessionProviderError(Case kind, std::string message)
    : kind_(kind),
      message_(std::move(message)),
      description_(kind == Case::unsupported ? "Provider does not support " + message_ + "." : message_) {}

}  // namespace roridud
