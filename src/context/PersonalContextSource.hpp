#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "context/ContextMutation.hpp"
#include "context/ContextSourceManifest.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/ContextValues.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// Shared by one retrieval and every source it asks: set once, at the retrieval's deadline or cancellation, and
// never cleared. A source that finds it set stops; the hub drops what arrives after it was set.
// Threading: `mutex_` guards `revoked_`; any thread.
class ContextRetrievalAuthorization {
 public:
  [[nodiscard]] bool isRevoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
  }
  void revoke() {
    std::lock_guard lock(mutex_);
    revoked_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool revoked_ = false;
};

// One personal-context source. Sources are shared by identity between the hub and the writers.
// `retrieve` checks `cancellation` and the authorization before it starts work and then throws the kit's
// cancellation error; it throws ContextSourceError disconnected with a sentence when the source cannot be
// reached, any other error for everything else.
// Threading: implementations say; every member may be called from any thread.
class PersonalContextSource {
 public:
  virtual ~PersonalContextSource() = default;

  [[nodiscard]] virtual const OwnerID& ownerID() const = 0;
  // Read afresh at every use: health may change, the source identifier never.
  [[nodiscard]] virtual PersonalContextSourceManifest manifest() const = 0;
  virtual Task<ContextSourceHealth> probeHealth() = 0;
  virtual Task<std::vector<ContextHit>> retrieve(ContextQuery query,
                                                 std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                 CancellationToken cancellation) = 0;
  virtual Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) = 0;
  virtual Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) = 0;
};

// How the hub asks its sources when some of them search only under a one-shot authority of the MCP connection
// policy: the composition lends the hub a route that obtains that authority for each search and asks such a
// source through it, and asks every other source plainly. Without a route the hub asks plainly, and such a
// source refuses.
// Threading: implementations say; `retrieve` from any task, several at once.
class ContextSearchRoute {
 public:
  virtual ~ContextSearchRoute() = default;
  virtual Task<std::vector<ContextHit>> retrieve(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                                 std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                 CancellationToken cancellation) = 0;
  // Why this route may not search `source` at all, asked before anything else of the source; none when it may.
  [[nodiscard]] virtual std::optional<std::string> inactiveAuthority(const PersonalContextSource& /*source*/) const {
    return std::nullopt;
  }
};

}  // namespace roridud
