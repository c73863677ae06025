#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/Clock.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

class SecureLocalStore;

// The in-process source over the owner's context records in the encrypted store: plain word matching, nothing
// sent anywhere. It reads only the records filed under its own source identifier, so the local personal
// source and the screen context's inner source share one table. Read-only: records are written elsewhere.
//
// Every search reads all of the owner's context records (a fact saved today must be found however many came
// before it) and ranks equal scores newest first; it stops between pages once the hub's deadline has revoked
// the retrieval.
// Threading: immutable after construction; any thread. A search holds the calling thread during the store's
// read on the store's serial queue.
class LocalEncryptedContextSource final : public PersonalContextSource {
 public:
  static constexpr std::string_view kLocalPersonalSourceID = "local-personal";
  static constexpr std::string_view kLocatorPrefix = "roridud-context:";
  static constexpr std::string_view kCitationLabel = "Local personal context";
  // Records read per page: the store's largest.
  static constexpr std::int64_t kPageSize = 10'000;

  // The manifest of the local personal source, healthy as of `now`.
  [[nodiscard]] static PersonalContextSourceManifest localPersonalManifest(Date now);

  // `store` and `clock` must outlive the source.
  LocalEncryptedContextSource(OwnerID ownerID, PersonalContextSourceManifest manifest, SecureLocalStore& store,
                              Clock& clock);

  [[nodiscard]] const OwnerID& ownerID() const override { return ownerID_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  Task<ContextSourceHealth> probeHealth() override;
  Task<std::vector<ContextHit>> retrieve(ContextQuery query,
                                         std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                         CancellationToken cancellation) override;
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) override;
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) override;

  // The search itself, on the calling thread. Throws the kit's cancellation error when `cancellation` or the
  // authorization stops it, and the store's error unchanged.
  [[nodiscard]] std::vector<ContextHit> search(const ContextQuery& query,
                                               const ContextRetrievalAuthorization& authorization,
                                               const CancellationToken& cancellation) const;

  // The query's terms: lower-cased runs of letters and numbers, repeats kept.
  [[nodiscard]] static std::vector<std::string> terms(std::string_view text);

 private:
  const OwnerID ownerID_;
  const PersonalContextSourceManifest manifest_;
  SecureLocalStore& store_;
  Clock& clock_;
};

}  // namespace roridud
