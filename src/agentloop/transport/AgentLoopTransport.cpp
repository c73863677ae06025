#include "agentloop/transport/AgentLoopTransport.hpp"

#include "base/async/AsyncError.hpp"

namespace roridud {

bool isCancellationError(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Error<AsyncError>& asyncError) {
    return asyncError.code() == AsyncError::cancelled;
  } catch (...) {
    return false;
  }
}

std::string transportErrorCode(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const AgentLoopTransportError& transportError) {
    return transportError.code();
  } catch (...) {
    return {};
  }
}

}  // namespace roridud
