#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/Clock.hpp"
#include "context/LocalContextIndex.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// The in-process source over the owner's context records in the encrypted store: plain word matching, nothing
// sent anywhere. It reads only the records filed under its own source identifier, so the local personal
// source and the screen context's inner source share one table. Read-only: records are written elsewhere.
//
// Every search covers all of the owner's context records (a fact saved today must be found however many came
// before it) and ranks equal scores newest first. It searches a decrypted index of them, built by the first
// search (or `prepareIndex`) and then brought forward by rereading only the rows the store says changed since;
// a change the store cannot account for row by row (another connection's, or too many) rebuilds it.
// `wipeIndex` drops it at a privacy boundary.
// Threading: any thread. Searches run one at a time; a search holds the calling thread during the store's read
// on the store's serial queue. `wipeIndex` does not wait for a search.
class LocalEncryptedContextSource final : public PersonalContextSource {
 public:
  static constexpr std::string_view kLocalPersonalSourceID = "local-personal";
  static constexpr std::string_view kLocatorPrefix = "roridud-context:";
  static constexpr std::string_view kCitationLabel = "Local personal context";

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

  // Brings the index up to the store now, so that the next search need not build it; nothing while decryption
  // is withheld. Throws the store's error.
  void prepareIndex() const;
  // Whether the owner's records may be decrypted at all: withheld (wiping the index) while the login session is
  // not known to be unlocked, from launch on. A search meanwhile is cancelled and reads nothing.
  void setDecryptionAllowed(bool allowed) noexcept;
  // Drops the decrypted index, wiping its memory (a search in flight lets go of it when it ends), and stops a
  // build in flight; the next search reads the store again.
  void wipeIndex() noexcept;
  [[nodiscard]] bool holdsDecryptedIndex() const;
  // How many times the index was read whole from the store (not brought forward row by row).
  [[nodiscard]] std::uint64_t wholeIndexBuilds() const noexcept { return wholeBuilds_.load(); }

 private:
  // The index as of the store now. Called with `searchMutex_` held.
  [[nodiscard]] std::shared_ptr<LocalContextIndex> currentIndex() const;

  const OwnerID ownerID_;
  const PersonalContextSourceManifest manifest_;
  SecureLocalStore& store_;
  Clock& clock_;

  // One search or build at a time: the index is brought forward in place.
  mutable std::mutex searchMutex_;
  // Guards `index_`; never held while the store is asked.
  mutable std::mutex indexMutex_;
  mutable std::shared_ptr<LocalContextIndex> index_;
  // Moves at every wipe, so that a build begun before it is thrown away.
  std::atomic<std::uint64_t> wipes_ = 0;
  std::atomic<bool> decryptionAllowed_ = true;
  mutable std::atomic<std::uint64_t> wholeBuilds_ = 0;
};

}  // namespace roridud
