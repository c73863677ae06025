/*
 * Rethrows a stored exception to read its transport code, giving an empty string for null or
 * foreign errors.
 */
#include "agentloop/transport/AgentLoopTransport.hpp"

namespace roridud {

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
