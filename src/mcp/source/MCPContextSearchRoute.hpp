#pragma once

#include <memory>
#include <vector>

#include "context/PersonalContextSource.hpp"

namespace roridud {

class MCPLiveCapabilityGrantRegistry;

// The hub's route to its MCP sources: for each search of one, the one-shot context.search.v1 authority that
// the live grant registry issues now for that source, and the typed search under it; every other source is asked
// plainly. No authority (no ready connection or search grant) is ContextSourceError disconnected "Typed
// context.search.v1 authority is inactive.", which the hub reports as that source being unavailable.
// Threading: any task; the registry is its own.
class MCPContextSearchRoute final : public ContextSearchRoute {
 public:
  explicit MCPContextSearchRoute(std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry)
      : registry_(std::move(registry)) {}

  Task<std::vector<ContextHit>> retrieve(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                         std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;

 private:
  const std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry_;
};

}  // namespace roridud
