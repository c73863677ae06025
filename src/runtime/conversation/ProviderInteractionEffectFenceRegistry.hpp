#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "foundation/PendingInteractionAuthority.hpp"

namespace roridud {

enum class ProviderInteractionEffectFenceError { duplicateAuthorization, requestIdentityMismatch, expired };

std::string_view describe(ProviderInteractionEffectFenceError error);

using ProviderInteractionEffectFenceFailure = Error<ProviderInteractionEffectFenceError>;

// The last check before an answer or approval leaves the process. The conversation runtime registers, for the
// one effect authorization of a reply, the exact interaction the user saw; the provider presents the native
// request it is about to complete, which must match that registration field by field and be unexpired, and
// only then enters the effect on the authorization (once). A request whose authorization was never registered
// is refused: nothing may bind a reply to an interaction the runtime did not claim.
//
// Threading: any thread; `lock_` guards `entries_` and is held for each operation's whole body. `enter` takes
// the authorization's lock under it (provider lock, then this, then the authorization's). It is never taken on
// the conversation runtime's state queue.
class ProviderInteractionEffectFenceRegistry {
 public:
  struct Lease {
    Uuid authorizationID;
    Uuid token;
    friend bool operator==(const Lease&, const Lease&) = default;
  };

  // The process-wide registry.
  [[nodiscard]] static ProviderInteractionEffectFenceRegistry& shared();

  // Throws duplicateAuthorization when the authorization already has an entry.
  Lease registerInteraction(const Uuid& authorizationID, const PendingInteractionAuthority& authority,
                            std::string actionClass, ProviderInteractionSchema interactionSchema, Date expiresAt,
                            std::function<Date()> now);
  // Checks the request against its authorization's entry, then enters `effect` on the authorization. Throws a
  // fence failure, the cancellation of `cancellation`, or the authorization's error.
  void enter(const ProviderApprovalRequest& request, ProviderEffectKind effect,
             const CancellationToken& cancellation = {});
  // Removes the entry only when it is still the lease's own.
  void remove(const Lease& lease);

  [[nodiscard]] std::size_t countForTesting();

 private:
  struct Entry {
    Uuid token;
    PendingInteractionAuthority authority;
    std::string actionClass;
    ProviderInteractionSchema interactionSchema;
    Date expiresAt;
    std::function<Date()> now;
  };

  std::mutex lock_;
  std::unordered_map<Uuid, Entry> entries_;
};

}  // namespace roridud
