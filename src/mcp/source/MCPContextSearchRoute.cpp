/*
 * Decides for each search whether a source needs typed authority, and obtains that authority just
 * before the search runs. Sources that are not MCP sources pass straight through. For an MCP
 * source the registry is asked for an authorization by source ID, which is then handed to the
 * typed retrieve; a failure is reported to the callback and rethrown unchanged.
 */
#include "mcp/source/MCPContextSearchRoute.hpp"

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/source/MCPContextSource.hpp"

namespace roridud {

std::optional<std::string> MCPContextSearchRoute::inactiveAuthority(const PersonalContextSource& source) const {
  const auto* mcp = dynamic_cast<const MCPContextSource*>(&source);
  // The authorization is only tested for presence and dropped; retrieve asks for its own, so an
  // empty answer here does not guarantee that a later search finds authority.
  if (mcp == nullptr || registry_->contextSearchAuthorization(mcp->manifest().sourceID)) return std::nullopt;
  return std::string(kInactiveAuthority);
}

Task<std::vector<ContextHit>> MCPContextSearchRoute::retrieve(std::shared_ptr<PersonalContextSource> source,
                                                             ContextQuery query,
                                                             std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                             CancellationToken cancellation) {
  const auto mcp = std::dynamic_pointer_cast<MCPContextSource>(source);
  if (!mcp) co_return co_await source->retrieve(std::move(query), std::move(authorization), std::move(cancellation));
  auto searchAuthorization = registry_->contextSearchAuthorization(mcp->manifest().sourceID);
  if (!searchAuthorization) {
    // Thrown outside the try block, so missing authority is not passed to the failure callback.
    throw context_source_error::disconnected(std::string(kInactiveAuthority));
  }
  const std::string sourceID = mcp->manifest().sourceID;
  try {
    // The token is copied, not moved like the other arguments, because the handler below still
    // reads it.
    co_return co_await mcp->retrieve(std::move(query), std::move(authorization), std::move(searchAuthorization),
                                     cancellation);
  } catch (const Error<AsyncError>&) {
    throw;  // the hub's deadline or the turn's end: nothing the server did
  } catch (const std::exception& failure) {
    // The typed search turns a cancellation in flight into a disconnection, which the AsyncError
    // handler does not catch; testing the token here keeps it from being reported as a failure.
    if (failed_ && !cancellation.isCancelled()) failed_(sourceID, failure.what());
    throw;
  }
}

}  // namespace roridud
