/*
 * Supplies the refusing defaults for the two optional provider operations.
 */
#include "agents/provider/SessionProvider.hpp"

#include "agents/model/SessionProviderError.hpp"

namespace roridud {

Task<void> SessionProvider::answer(ProviderApprovalRequest /*request*/, std::string /*turn*/) {
  throw SessionProviderError(SessionProviderError::Case::unsupported, "answer");
  // Makes the function a coroutine, so the error travels through the task instead of leaving the
  // call itself.
  co_return;
}

Task<void> SessionProvider::approve(ProviderApprovalRequest /*request*/) {
  throw SessionProviderError(SessionProviderError::Case::unsupported, "approve");
  co_return;
}

}  // namespace roridud
