#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "base/async/TimerHandle.hpp"
#include "context/ContextValues.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/OwnerID.hpp"
#include "screen/ScreenContextPolicy.hpp"
#include "screen/ScreenContextRef.hpp"

namespace roridud {

class Clock;
class GatedScreenContextSource;
class PersonalContextSource;
class SecureLocalStore;

// Whether stored screen text may be saved, resolved or searched now. Every flip moves the epoch, so an epoch
// names one continuous open period and a reference saved in one period never resolves in another.
// Threading: any thread; `mutex_` guards both fields and is never held across other work.
class ScreenContextRetrievalGate {
 public:
  struct Reading {
    bool enabled = false;
    std::uint64_t epoch = 0;
  };
  [[nodiscard]] Reading read() const;
  // Whether it is open now under `epoch`.
  [[nodiscard]] bool isOpenUnder(std::uint64_t epoch) const;
  void enable();
  void disable();

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::uint64_t epoch_ = 0;
};

// Where captured screen text rests: one encrypted context record of the source "screen-ephemeral" per accepted
// capture, deleted with a tombstone at its expiry (one one-shot timer), on `clear` and when a save races the
// retrieval gate. A reference resolves to the text only while every fingerprint of it still matches.
// Threading: any thread. `expirationMutex_` guards the expiry bookkeeping and is held across the maintenance
// pass's store listing, never while the gate's lock (or `sourcesMutex_`) is taken; purges hold no lock across store
// work. Maintenance, the timer and the saves asked for with `saveRefOnQueue` run on the repository's own serial
// queue, which the destructor drains after tearing them down.
class ScreenContextRepository {
 public:
  static constexpr std::string_view kSourceID = "screen-ephemeral";
  static constexpr std::string_view kDataClass = "screen_ocr";
  static constexpr std::int64_t kMaximumCharacters = 12'000;
  static constexpr std::int64_t kPageSize = 1'000;

  // `store` and `clock` must outlive the repository. Asks for one maintenance pass, which finds the records left
  // by earlier runs.
  ScreenContextRepository(OwnerID ownerID, SecureLocalStore& store, Clock& clock);
  ~ScreenContextRepository();
  ScreenContextRepository(const ScreenContextRepository&) = delete;
  ScreenContextRepository& operator=(const ScreenContextRepository&) = delete;

  // Stores the item and returns its reference. Throws LocalStoreFailure invalidStateTransition with a fixed
  // sentence for an item it refuses, a closed gate or a gate that moved during the write; store errors unchanged.
  [[nodiscard]] ScreenContextRef saveRef(const ScreenContextItem& item);
  // `saveRef` on the repository's own queue whoever awaits it, so that the encryption and the store's write never
  // hold the awaiting (main) thread.
  [[nodiscard]] Task<ScreenContextRef> saveRefOnQueue(ScreenContextItem item);
  // The stored text as an untrusted hit, or none when the reference no longer resolves exactly. Throws only a
  // store error other than a missing record.
  [[nodiscard]] std::optional<ContextHit> resolveExact(const ScreenContextRef& reference);
  // Delete expired records (or every screen record of the owner) with their tombstones; return how many. A
  // failure arms a retry five seconds later and is rethrown.
  std::int64_t purgeExpired();
  std::int64_t clear();

  // The gated, read-only personal-context source over the stored screen text; each call builds a new one, all
  // sharing the one gate.
  [[nodiscard]] std::shared_ptr<PersonalContextSource> contextSource();

  void enableRetrieval() { gate_->enable(); }
  // Closes the gate and drops the decrypted index each source built: no screen text of the closed period stays in
  // memory until a next search.
  void disableRetrieval();
  [[nodiscard]] ScreenContextRetrievalGate::Reading retrievalGate() const { return gate_->read(); }

  // The text digest every screen record and receipt is bound by.
  [[nodiscard]] static std::string digest(std::string_view text);
  // For tests: the time the armed expiry timer stands for, if one is armed, and how many records are tracked.
  [[nodiscard]] std::optional<Date> expirationTimerFireAtForTesting() const;
  [[nodiscard]] std::size_t trackedCountForTesting() const;

 private:
  struct Prepared {
    ContextRecord record;
    std::string textDigest;
  };
  using Predicate = std::function<bool(const ContextRecord&)>;

  [[nodiscard]] Prepared prepare(const ScreenContextItem& item) const;
  Task<ScreenContextRef> savedHere(ScreenContextItem item);
  void tombstoneAndDelete(const ContextRecord& record);
  [[nodiscard]] std::vector<ContextRecord> allScreenRecords(std::int64_t pageSize);
  std::int64_t purgeTracked(const Predicate& predicate);
  std::int64_t purge(const Predicate& predicate);
  std::int64_t purgeTrackedExpired();
  // Runs `purgeWork`; on success asks for a maintenance pass, on failure arms the five-second retry and rethrows.
  std::int64_t endingPurge(const std::function<std::int64_t()>& purgeWork);
  [[nodiscard]] Predicate expiredPredicate();
  void untrack(const std::string& id);
  void trackExpiration(const ContextRecord& record);
  void requestExpirationMaintenance();
  void scheduleExpirationMaintenance();
  void replaceExpirationTimerLocked(std::optional<Date> fireAt);
  void expirationTimerDidFire(std::uint64_t generation);

  const OwnerID ownerID_;
  SecureLocalStore& store_;
  Clock& clock_;
  const std::shared_ptr<ScreenContextRetrievalGate> gate_ = std::make_shared<ScreenContextRetrievalGate>();
  // The sources `contextSource` built; guarded by `sourcesMutex_`, which is held for nothing else.
  std::mutex sourcesMutex_;
  std::vector<std::weak_ptr<GatedScreenContextSource>> sources_;

  mutable std::mutex expirationMutex_;
  TimerHandle expirationTimer_;
  std::optional<Date> expirationTimerFireAt_;
  std::uint64_t expirationTimerGeneration_ = 0;
  bool expirationMaintenancePending_ = false;
  bool tornDown_ = false;
  std::map<std::string, Date> trackedExpirations_;

  // Last: destroyed first, so that its draining jobs still find every other member.
  SerialQueue queue_;
};

}  // namespace roridud
