/*
 * Keeps a table, guarded by one lock, from authorization ID to the interaction registered for it,
 * and lets a provider effect through only when the presented request matches its entry in time.
 * registerInteraction must come before enter, and the lease it returns is what remove takes. enter
 * leaves the entry in place, so the table shrinks only through remove. Refusals are thrown, not
 * returned.
 */
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"

#include <utility>

#include "foundation/PendingInteractionRecord.hpp"

namespace roridud {

std::string_view describe(ProviderInteractionEffectFenceError error) {
  switch (error) {
    case ProviderInteractionEffectFenceError::duplicateAuthorization:
      return "The provider interaction authorization is already bound.";
    case ProviderInteractionEffectFenceError::requestIdentityMismatch:
      return "The provider interaction request no longer matches its immutable authority.";
    case ProviderInteractionEffectFenceError::expired:
      return "The provider interaction expired before the native effect boundary.";
  }
  return "The provider interaction request no longer matches its immutable authority.";
}

namespace {

// Being noreturn, it lets the checks in enter stand as plain guards: the code after one may rely
// on what it tested.
[[noreturn]] void refuseAtFence(ProviderInteractionEffectFenceError error) {
  throw ProviderInteractionEffectFenceFailure(error);
}

}  // namespace

ProviderInteractionEffectFenceRegistry& ProviderInteractionEffectFenceRegistry::shared() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static ProviderInteractionEffectFenceRegistry registry;
  return registry;
}

ProviderInteractionEffectFenceRegistry::Lease ProviderInteractionEffectFenceRegistry::registerInteraction(
    const Uuid& authorizationID, const PendingInteractionAuthority& authority, std::string actionClass,
    ProviderInteractionSchema interactionSchema, Date expiresAt, std::function<Date()> now) {
  std::lock_guard guard(lock_);
  // Refusing here leaves the existing entry untouched, and the guard releases the lock as the
  // exception unwinds.
  if (entries_.contains(authorizationID)) refuseAtFence(ProviderInteractionEffectFenceError::duplicateAuthorization);
  // The token tells this registration from a later one under the same ID. If an authorization is
  // registered, removed and registered again, the first lease still names the ID but carries the
  // old token, so it can't erase the new entry.
  const Uuid token = Uuid::random();
  entries_.emplace(authorizationID, Entry{.token = token,
                                          .authority = authority,
                                          .actionClass = std::move(actionClass),
                                          .interactionSchema = std::move(interactionSchema),
                                          .expiresAt = expiresAt,
                                          .now = std::move(now)});
  return Lease{authorizationID, token};
}

void ProviderInteractionEffectFenceRegistry::enter(const ProviderApprovalRequest& request, ProviderEffectKind effect,
                                                   const CancellationToken& cancellation) {
  // Must come before the lookup, which dereferences the authorization.
  if (!request.authorization) refuseAtFence(ProviderInteractionEffectFenceError::requestIdentityMismatch);
  std::lock_guard guard(lock_);
  const auto found = entries_.find(request.authorization->id());
  // An unregistered reply was never claimed by the runtime: nothing ties it to the interaction the user saw.
  if (found == entries_.end()) refuseAtFence(ProviderInteractionEffectFenceError::requestIdentityMismatch);
  // This reference stays valid because the lock is held to the end, so no remove can erase the
  // entry meanwhile. The entry's clock also runs under the lock and must not call back into this
  // registry, as std::mutex is not recursive.
  const Entry& entry = found->second;

  // The effect decides which kind of interaction the entry must hold, so an answer can't complete
  // an approval or the reverse. Any other effect is refused before the comparison.
  ProviderInteractionKind expected = ProviderInteractionKind::question;
  if (effect == ProviderEffectKind::answer) {
    expected = ProviderInteractionKind::question;
  } else if (effect == ProviderEffectKind::approve) {
    expected = ProviderInteractionKind::approval;
  } else {
    refuseAtFence(ProviderInteractionEffectFenceError::requestIdentityMismatch);
  }
  const PendingInteractionAuthority& authority = entry.authority;
  // Order matters inside this chain. The sign test precedes the cast, since a generation of -1
  // would otherwise turn into 18446744073709551615, and the schema is tested for presence before
  // it is dereferenced. The last term recomputes the digest from the registered schema, so an
  // authority registered with a schema it was not made for is refused too.
  const bool matches =
      authority.kind == expected && authority.runID == request.runID && authority.bindingID == request.binding.id &&
      authority.operationID == request.operationID && authority.providerRequestID == request.requestID &&
      request.generation >= 0 && authority.generation == static_cast<std::uint64_t>(request.generation) &&
      entry.actionClass == request.actionClass && request.interactionSchema &&
      *request.interactionSchema == entry.interactionSchema &&
      PendingInteractionRecord::stableValue("schema", PendingInteractionRecord::schemaText(entry.interactionSchema)) ==
          authority.schemaCanonicalDigest;
  if (!matches) refuseAtFence(ProviderInteractionEffectFenceError::requestIdentityMismatch);
  // The expiry instant itself is already too late: with expiry at 100, a clock reading 99 passes
  // and 100 is refused. The time comes from the clock given at registration.
  if (!(entry.expiresAt > entry.now())) refuseAtFence(ProviderInteractionEffectFenceError::expired);
  // Cancellation is tested after the match and the expiry, so those refusals win over it, and
  // before the effect, so a cancelled reply leaves the authorization unentered.
  cancellation.throwIfCancelled();
  request.authorization->enterProviderEffect(effect);
}

void ProviderInteractionEffectFenceRegistry::remove(const Lease& lease) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(lease.authorizationID);
  // Removing the same lease twice, or one whose entry is gone, changes nothing.
  if (found != entries_.end() && found->second.token == lease.token) entries_.erase(found);
}

std::size_t ProviderInteractionEffectFenceRegistry::countForTesting() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace roridud
