#pragma once

#include <memory>

#include "context/LocalEncryptedContextSource.hpp"
#include "context/PersonalContextSource.hpp"

namespace roridud {

class Clock;
class ScreenContextRetrievalGate;
class SecureLocalStore;

// The stored screen text as a personal-context source: the local encrypted source restricted to
// "screen-ephemeral", read-only, answering nothing while the repository's retrieval gate is closed and dropping
// the hits of a search during which the gate moved.
// Threading: any thread; the gate locks itself and is never held across the inner search.
class GatedScreenContextSource final : public PersonalContextSource {
 public:
  [[nodiscard]] static PersonalContextSourceManifest screenManifest(Date now);
  [[nodiscard]] static std::shared_ptr<GatedScreenContextSource> make(OwnerID ownerID, SecureLocalStore& store,
                                                                      Clock& clock,
                                                                      std::shared_ptr<ScreenContextRetrievalGate> gate);

  GatedScreenContextSource(OwnerID ownerID, SecureLocalStore& store, Clock& clock,
                           std::shared_ptr<ScreenContextRetrievalGate> gate);

  [[nodiscard]] const OwnerID& ownerID() const override { return ownerID_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  Task<ContextSourceHealth> probeHealth() override;
  Task<std::vector<ContextHit>> retrieve(ContextQuery query,
                                         std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) override;
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) override;

  // Drops the inner source's decrypted index (the repository does it as its gate closes).
  void wipeIndex() noexcept { source_->wipeIndex(); }
  [[nodiscard]] bool holdsDecryptedIndex() const { return source_->holdsDecryptedIndex(); }

 private:
  const OwnerID ownerID_;
  const PersonalContextSourceManifest manifest_;
  Clock& clock_;
  const std::shared_ptr<LocalEncryptedContextSource> source_;
  const std::shared_ptr<ScreenContextRetrievalGate> gate_;
};

}  // namespace roridud
