#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/PersonalContextSource.hpp"

namespace roridud {

class MCPLiveCapabilityGrantRegistry;

// The hub's route to its MCP sources: for each search of one, the one-shot context.search.v1 authority that
// the live grant registry issues now for that source, and the typed search under it; every other source is asked
// plainly. No authority (no ready connection or search grant) is ContextSourceError disconnected "Typed
// context.search.v1 authority is inactive.", which the hub reports as that source being unavailable. A search
// that was sent and failed (the server's error, a refused answer, a broken connection; not a cancellation) is
// told to `failed` with the source and the failure's words before the hub hears it.
// Threading: any task; the registry is its own, `failed` is called on the searching task's thread.
class MCPContextSearchRoute final : public ContextSearchRoute {
 public:
  using FailureReport = std::function<void(const std::string& sourceID, const std::string& why)>;
  static constexpr std::string_view kInactiveAuthority = "Typed context.search.v1 authority is inactive.";

  explicit MCPContextSearchRoute(std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry, FailureReport failed = {})
      : registry_(std::move(registry)), failed_(std::move(failed)) {}

  Task<std::vector<ContextHit>> retrieve(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                         std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;
  [[nodiscard]] std::optional<std::string> inactiveAuthority(const PersonalContextSource& source) const override;

 private:
  const std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry_;
  const FailureReport failed_;
};

}  // namespace roridud
