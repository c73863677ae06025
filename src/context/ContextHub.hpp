#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/Task.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextRetrievalRace.hpp"
#include "context/ContextValues.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// What a caller of the hub needs: one bundle for one query, whatever the sources do. The voice turn holds this
// so that its own tests can answer with a scripted bundle.
// Threading: implementations say.
class ContextRetrieving {
 public:
  virtual ~ContextRetrieving() = default;
  // Never throws; cancelling `cancellation` ends the retrieval at once with a bundle.
  virtual Task<ContextBundle> retrieve(ContextQuery query, CancellationToken cancellation) = 0;
};

// The one way allowed personal context reaches a request: picks at most four suitable sources, asks them at
// once under one soft deadline, checks every answer, drops forgotten records and returns one bundle, in which
// a late, failing or misbehaving source only changes its own availability line.
//
// A privacy boundary (`revokeActiveRetrievals`) ends every retrieval in flight and refuses new ones until the
// boundary is lifted (`resumeRetrievals`).
//
// Each source's searches run on a sequence of their own on `pool`; the deadline timer fires on another. The hub
// must outlive the retrievals it started and the source tasks they left running.
// Threading: `retrieve` from any task, `revokeActiveRetrievals` and `resumeRetrievals` from any thread;
// `retrievalMutex_` guards the active retrievals and the suspension and is never held while another lock is
// taken or a source is called; it also guards the pending deadline timers. Everything else is fixed at
// construction.
class ContextHub final : public ContextRetrieving {
 public:
  static constexpr std::int64_t kMaximumSoftDeadlineMilliseconds = 150;
  static constexpr std::size_t kShortlistSize = 4;

  // Throws ContextSourceError ownerMismatch for a source of another owner and duplicateSource for a repeated
  // source identifier, in list order. The deadline is clamped to 1...150 ms. `route`, when given, is how every
  // source is asked (the MCP sources' one-shot search authority).
  ContextHub(OwnerID ownerID, std::vector<std::shared_ptr<PersonalContextSource>> sources,
             std::int64_t softDeadlineMilliseconds, std::shared_ptr<ContextTombstoneIndex> tombstoneIndex,
             ThreadPool& pool, Clock& clock, std::shared_ptr<ContextSearchRoute> route = nullptr);
  ~ContextHub() override;

  Task<ContextBundle> retrieve(ContextQuery query, CancellationToken cancellation) override;
  void revokeActiveRetrievals();
  void resumeRetrievals();

  [[nodiscard]] std::int64_t softDeadlineMilliseconds() const { return softDeadlineMilliseconds_; }

 private:
  struct Source {
    std::shared_ptr<PersonalContextSource> source;
    std::unique_ptr<SequencedExecutor> executor;
  };

  [[nodiscard]] ContextBundle refusalBundle(ContextSourceAvailabilityState state, std::string_view detail) const;
  [[nodiscard]] std::vector<const Source*> shortlist(const ContextQuery& query) const;
  static Task<ContextSourceOutcome> retrieveOne(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                                std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                CancellationToken cancellation,
                                                std::shared_ptr<ContextTombstoneIndex> tombstoneIndex, Clock& clock,
                                                std::shared_ptr<ContextSearchRoute> route);
  static Task<void> runSource(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                              std::shared_ptr<ContextRetrievalOperation> operation, Uuid taskID,
                              CancellationToken cancellation, std::shared_ptr<ContextTombstoneIndex> tombstoneIndex,
                              Clock& clock, std::shared_ptr<ContextSearchRoute> route);

  const OwnerID ownerID_;
  std::map<std::string, Source> sources_;
  const std::int64_t softDeadlineMilliseconds_;
  const std::shared_ptr<ContextTombstoneIndex> tombstoneIndex_;
  const std::shared_ptr<ContextSearchRoute> route_;
  ThreadPool& pool_;
  Clock& clock_;
  SequencedExecutor deadlines_;

  std::mutex retrievalMutex_;
  std::map<Uuid, std::shared_ptr<ContextRetrievalOperation>> activeRetrievals_;
  bool retrievalsSuspended_ = false;
  // Deadlines not yet fired, withdrawn only when the hub goes: their sequence goes with it.
  std::vector<TimerHandle> deadlineTimers_;
};

}  // namespace roridud
