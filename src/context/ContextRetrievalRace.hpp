#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Promise.hpp"
#include "context/ContextSourceManifest.hpp"
#include "context/ContextValues.hpp"
#include "context/PersonalContextSource.hpp"

namespace roridud {

inline constexpr std::string_view kContextTimedOutDetail = "Context source exceeded the soft deadline and was skipped.";
inline constexpr std::string_view kContextRevokedDetail = "Context retrieval authority was revoked.";

// Collects one retrieval's per-source outcomes and completes exactly once: when the last pending source has
// answered (accept), at the soft deadline (expire) or at cancellation (cancel). The completing call builds the
// bundle under the lock and settles the waiting retrieval's promise after releasing it.
// Threading: `mutex_` guards the promise, the pending set and the outcomes; any thread. It takes no other lock.
class ContextRetrievalRace {
 public:
  ContextRetrievalRace(Promise<ContextBundle> continuation, std::set<std::string> pendingSourceIDs, std::int64_t topK,
                       std::int64_t softDeadlineMilliseconds, std::map<std::string, ContextTrustZone> trustZones,
                       Clock& clock);

  void accept(ContextSourceOutcome outcome);
  void expire();
  void cancel();

 private:
  // With `mutex_` held.
  ContextBundle makeBundle(const std::set<std::string>& timedOut) const;
  void settle(std::optional<Promise<ContextBundle>> continuation, std::optional<ContextBundle> bundle);

  std::mutex mutex_;
  std::optional<Promise<ContextBundle>> continuation_;
  std::set<std::string> pendingSourceIDs_;
  std::map<std::string, ContextSourceOutcome> outcomes_;
  const std::int64_t topK_;
  const std::int64_t softDeadlineMilliseconds_;
  const std::map<std::string, ContextTrustZone> trustZones_;
  Clock& clock_;
  const std::chrono::nanoseconds startedAt_;
};

// The handle of one retrieval: its authorization, its race and the cancellation of its per-source tasks, so
// that the deadline, the caller's cancellation and a privacy boundary each end everything at once.
// Threading: `mutex_` guards the race, the tasks and the revoked flag; any thread. No other lock is taken while
// it is held: the race and the tasks are called after releasing it.
class ContextRetrievalOperation {
 public:
  ContextRetrievalOperation();

  [[nodiscard]] const Uuid& id() const { return id_; }
  [[nodiscard]] const std::shared_ptr<ContextRetrievalAuthorization>& authorization() const { return authorization_; }

  // Attaches the race; false (with the race cancelled) when the operation was revoked already.
  bool bind(std::shared_ptr<ContextRetrievalRace> race);
  // Records a started task; false (with the task cancelled) when the operation was revoked already.
  bool track(const Uuid& taskID, CancellationSource task);
  void finished(const Uuid& taskID);
  // The race an outcome may be delivered to: none once revoked.
  [[nodiscard]] std::shared_ptr<ContextRetrievalRace> deliverableRace();

  void expire();
  void cancel();

 private:
  const Uuid id_;
  const std::shared_ptr<ContextRetrievalAuthorization> authorization_;
  std::mutex mutex_;
  std::shared_ptr<ContextRetrievalRace> race_;
  std::map<Uuid, CancellationSource> tasks_;
  bool revoked_ = false;
};

}  // namespace roridud
