/*
 * Gathers the answers of several context sources into one bundle and shuts a retrieval down. In
 * the race, whichever call completes it moves the promise out of continuation_, and the empty
 * continuation_ turns later calls into no-ops. The operation stands in front of the race: tasks
 * register with track and finished, and outcomes find the race through deliverableRace. Its expire
 * and cancel both stop the tasks and end the race, but in opposite orders, which decides how
 * unanswered sources are reported.
 */
#include "context/ContextRetrievalRace.hpp"

#include <algorithm>
#include <utility>

#include "context/ContextEvidenceBroker.hpp"

namespace roridud {

// Elapsed time counts from this construction. With an empty pending set accept drops each outcome,
// so only expire or cancel can complete the race.
ContextRetrievalRace::ContextRetrievalRace(Promise<ContextBundle> continuation, std::set<std::string> pendingSourceIDs,
                                           std::int64_t topK, std::int64_t softDeadlineMilliseconds,
                                           std::map<std::string, ContextTrustZone> trustZones, Clock& clock)
    : continuation_(std::move(continuation)),
      pendingSourceIDs_(std::move(pendingSourceIDs)),
      topK_(topK),
      softDeadlineMilliseconds_(softDeadlineMilliseconds),
      trustZones_(std::move(trustZones)),
      clock_(clock),
      startedAt_(clock.uptime()) {}

// Called without the lock, so code woken by the promise may call back into the race. The result of
// trySettle is ignored on purpose: a promise settled elsewhere needs nothing more.
void ContextRetrievalRace::settle(std::optional<Promise<ContextBundle>> continuation,
                                  std::optional<ContextBundle> bundle) {
  if (continuation && bundle) (void)continuation->trySettle(Outcome<ContextBundle>::success(std::move(*bundle)));
}

void ContextRetrievalRace::accept(ContextSourceOutcome outcome) {
  std::optional<Promise<ContextBundle>> taken;
  std::optional<ContextBundle> bundle;
  {
    std::lock_guard lock(mutex_);
    // The erase both checks and claims: an unknown source, or a second outcome from the same
    // source, erases nothing and is dropped.
    if (!continuation_ || pendingSourceIDs_.erase(outcome.sourceID) == 0) return;
    // Copied first, so that the key does not refer into the outcome being moved.
    std::string sourceID = outcome.sourceID;
    outcomes_.insert_or_assign(std::move(sourceID), std::move(outcome));
    if (pendingSourceIDs_.empty()) {
      taken = std::exchange(continuation_, std::nullopt);
      bundle = makeBundle({});
    }
  }
  settle(std::move(taken), std::move(bundle));
}

void ContextRetrievalRace::expire() {
  std::optional<Promise<ContextBundle>> taken;
  std::optional<ContextBundle> bundle;
  {
    std::lock_guard lock(mutex_);
    if (!continuation_) return;
    // What is still pending is late. If a has answered and b and c have not, the bundle carries
    // a's outcome and lists b and c as timed out with 0 hits.
    const std::set<std::string> timedOut = std::exchange(pendingSourceIDs_, {});
    taken = std::exchange(continuation_, std::nullopt);
    bundle = makeBundle(timedOut);
  }
  settle(std::move(taken), std::move(bundle));
}

void ContextRetrievalRace::cancel() {
  std::optional<Promise<ContextBundle>> taken;
  std::optional<ContextBundle> bundle;
  {
    std::lock_guard lock(mutex_);
    if (!continuation_) return;
    // Only unanswered sources are marked as revoked; outcomes accepted earlier keep their state
    // and hits.
    for (const std::string& sourceID : pendingSourceIDs_) {
      outcomes_.insert_or_assign(sourceID, ContextSourceOutcome{sourceID, {}, ContextSourceAvailabilityState::unavailable,
                                                                std::string(kContextRevokedDetail)});
    }
    pendingSourceIDs_.clear();
    taken = std::exchange(continuation_, std::nullopt);
    bundle = makeBundle({});
  }
  settle(std::move(taken), std::move(bundle));
}

ContextBundle ContextRetrievalRace::makeBundle(const std::set<std::string>& timedOut) const {
  ContextBundle bundle;
  std::map<std::string, std::vector<ContextHit>> hitsBySource;
  for (const auto& [sourceID, outcome] : outcomes_) {
    hitsBySource.emplace(sourceID, outcome.hits);
    bundle.sources.push_back(ContextSourceAvailability{sourceID, outcome.state,
                                                       static_cast<std::int64_t>(outcome.hits.size()), outcome.detail});
  }
  for (const std::string& sourceID : timedOut) {
    bundle.sources.push_back(ContextSourceAvailability{sourceID, ContextSourceAvailabilityState::timedOut, 0,
                                                       std::string(kContextTimedOutDetail)});
  }
  // Timed-out sources were appended behind the answered ones; sorting by ID makes the list
  // independent of who answered in time.
  std::stable_sort(bundle.sources.begin(), bundle.sources.end(),
                   [](const auto& a, const auto& b) { return a.sourceID < b.sourceID; });
  bundle.hits = ContextEvidenceBroker::fuse(hitsBySource, trustZones_, topK_, clock_.wallNow());
  bundle.softDeadlineMilliseconds = softDeadlineMilliseconds_;
  // Taken from uptime rather than the wall clock, so setting the system time does not distort it.
  // Fractions are kept: 1500 microseconds give 1.5.
  bundle.elapsedMilliseconds =
      std::chrono::duration<double, std::milli>(clock_.uptime() - startedAt_).count();
  bundle.policy = UntrustedContextPolicy::canonical();
  return bundle;
}

ContextRetrievalOperation::ContextRetrievalOperation()
    : id_(Uuid::random()), authorization_(std::make_shared<ContextRetrievalAuthorization>()) {}

bool ContextRetrievalOperation::bind(std::shared_ptr<ContextRetrievalRace> race) {
  bool revoked = false;
  {
    std::lock_guard lock(mutex_);
    race_ = race;
    revoked = revoked_;
  }
  // A cancel that came before bind found no race to end, so it is ended here; otherwise the
  // waiting promise would stay unsettled.
  if (revoked) race->cancel();
  return !revoked;
}

bool ContextRetrievalOperation::track(const Uuid& taskID, CancellationSource task) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock under which cancel sets the flag and takes the map, so a task is
    // either in that map or cancelled below.
    if (!revoked_) {
      tasks_.insert_or_assign(taskID, std::move(task));
      return true;
    }
  }
  task.cancel();
  return false;
}

void ContextRetrievalOperation::finished(const Uuid& taskID) {
  std::lock_guard lock(mutex_);
  // Erasing an absent ID does nothing, so a task may report after expire or cancel has emptied the
  // map.
  tasks_.erase(taskID);
}

std::shared_ptr<ContextRetrievalRace> ContextRetrievalOperation::deliverableRace() {
  std::lock_guard lock(mutex_);
  // A caller may still hold the race when revocation follows; the race then ignores the outcome
  // once it has completed.
  return revoked_ ? nullptr : race_;
}

void ContextRetrievalOperation::expire() {
  std::map<Uuid, CancellationSource> tasks;
  std::shared_ptr<ContextRetrievalRace> race;
  {
    std::lock_guard lock(mutex_);
    tasks = std::exchange(tasks_, {});
    race = race_;
  }
  // The race goes first: deliverableRace still returns it after a deadline, and outcomes of
  // cancelled tasks could otherwise arrive before the sources are recorded as timed out.
  if (race) race->expire();
  authorization_->revoke();
  for (auto& [id, task] : tasks) task.cancel();
}

void ContextRetrievalOperation::cancel() {
  std::map<Uuid, CancellationSource> tasks;
  std::shared_ptr<ContextRetrievalRace> race;
  {
    std::lock_guard lock(mutex_);
    if (revoked_) return;
    revoked_ = true;
    // Taken out so that the tasks are cancelled without the lock; a task that answers by calling
    // finished would otherwise block on mutex_.
    tasks = std::exchange(tasks_, {});
    race = race_;
  }
  authorization_->revoke();
  for (auto& [id, task] : tasks) task.cancel();
  // The race can go last here, because revoked_ already keeps new outcomes from being delivered.
  if (race) race->cancel();
}

}  // namespace roridud
