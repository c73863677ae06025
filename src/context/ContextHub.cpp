/*
 * Answers one query from several context sources under a shared deadline. retrieve checks the
 * query, ranks the sources through shortlist, registers an operation and starts runSource for the
 * chosen ones, each on its source's own sequence. There retrieveOne asks the source and vets the
 * answer, and the outcome goes to a ContextRetrievalRace whose promise retrieve awaits. The
 * deadline, the caller's cancellation and revokeActiveRetrievals all act through that operation.
 * Active operations, the suspension flag and the timers are shared between calls and touched only
 * under retrievalMutex_.
 */
#include "context/ContextHub.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Promise.hpp"
#include "context/ContextQueryPrivacy.hpp"
#include "context/ContextSourceError.hpp"

namespace roridud {
namespace {

using State = ContextSourceAvailabilityState;

constexpr std::string_view kQueryRefusedDetail = "Context query was empty or exceeded the size bound.";
constexpr std::string_view kSuspendedDetail = "Context retrieval is suspended by a privacy boundary.";
constexpr std::string_view kRejectedDetail = "Context source response was rejected.";

// shortlist negates this rank, so localPersonal with 3 sorts ahead of externalPersonal with 0.
// Without a default case a compiler can warn about a zone that has no rank.
int trustRank(ContextTrustZone zone) {
  switch (zone) {
    case ContextTrustZone::localPersonal: return 3;
    case ContextTrustZone::ephemeral: return 2;
    case ContextTrustZone::organization: return 1;
    case ContextTrustZone::externalPersonal: return 0;
  }
  return 0;
}

bool readable(const PersonalContextSourceManifest& manifest) {
  return !manifest.readCapabilities.empty();
}

// set_intersection needs both ranges sorted in the same order. Classes {calendar, mail} against a
// query for {mail, notes} give {mail}.
std::set<std::string> sharedClasses(const PersonalContextSourceManifest& manifest, const ContextQuery& query) {
  std::set<std::string> shared;
  std::ranges::set_intersection(manifest.dataClasses, query.dataClasses, std::inserter(shared, shared.end()));
  return shared;
}

ContextSourceOutcome outcome(const PersonalContextSourceManifest& manifest, State state, std::string_view detail) {
  return ContextSourceOutcome{manifest.sourceID, {}, state, std::string(detail)};
}

[[noreturn]] void throwCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

}  // namespace

// The first bad source in the list aborts construction. A deadline of 0 becomes 1 and one of 500
// becomes 150. The pointers in the list must be non-null, since the owner check dereferences them.
ContextHub::ContextHub(OwnerID ownerID, std::vector<std::shared_ptr<PersonalContextSource>> sources,
                       std::int64_t softDeadlineMilliseconds, std::shared_ptr<ContextTombstoneIndex> tombstoneIndex,
                       ThreadPool& pool, Clock& clock, std::shared_ptr<ContextSearchRoute> route)
    : ownerID_(std::move(ownerID)),
      softDeadlineMilliseconds_(std::clamp<std::int64_t>(softDeadlineMilliseconds, 1, kMaximumSoftDeadlineMilliseconds)),
      tombstoneIndex_(std::move(tombstoneIndex)),
      route_(std::move(route)),
      pool_(pool),
      clock_(clock),
      deadlines_(pool, "context-deadline") {
  for (std::shared_ptr<PersonalContextSource>& source : sources) {
    if (!(source->ownerID() == ownerID_)) throw ContextSourceError(ContextSourceErrorCode::ownerMismatch);
    std::string sourceID = source->manifest().sourceID;
    // emplace would quietly keep the first entry of a repeated identifier, so the duplicate has to
    // be caught before it.
    if (sources_.contains(sourceID)) throw context_source_error::duplicateSource(sourceID);
    auto executor = std::make_unique<SequencedExecutor>(pool_, "context-" + sourceID);
    sources_.emplace(std::move(sourceID), Source{std::move(source), std::move(executor)});
  }
}

ContextHub::~ContextHub() {
  // Whatever still runs is told to stop before the sequences drain, and no deadline fires into them after.
  revokeActiveRetrievals();
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(retrievalMutex_);
    timers = std::move(deadlineTimers_);
  }
  for (const TimerHandle& timer : timers) timer.cancel();
}

// Gives every registered source the same state and detail, not just those the query would have
// picked.
ContextBundle ContextHub::refusalBundle(State state, std::string_view detail) const {
  ContextBundle bundle;
  bundle.softDeadlineMilliseconds = softDeadlineMilliseconds_;
  for (const auto& [sourceID, source] : sources_) {
    bundle.sources.push_back(ContextSourceAvailability{sourceID, state, 0, std::string(detail)});
  }
  return bundle;
}

// Ranks by health, shared classes, trust and transport, in that order, with the identifier
// breaking ties so the result is repeatable. Health and transport rank by the numeric values of
// their enumerators, so reordering those enums changes which sources are asked. The returned
// pointers lead into sources_, which is not altered after construction.
std::vector<const ContextHub::Source*> ContextHub::shortlist(const ContextQuery& query) const {
  struct Ranked {
    const Source* source;
    std::tuple<int, std::size_t, int, int> key;  // smaller first
    std::string sourceID;
  };
  std::vector<Ranked> kept;
  for (const auto& [sourceID, source] : sources_) {
    const PersonalContextSourceManifest manifest = source.source->manifest();
    const std::size_t shared = sharedClasses(manifest, query).size();
    // The zero test must come before the key is built. The negated count is stored as an unsigned
    // size_t, so with 64 bits 3 shared classes become 2^64-3 and 1 becomes 2^64-1, and more
    // matches sort first; 0 would stay 0 and beat them all.
    if (shared == 0 || !readable(manifest) || !manifest.supportsCitations) continue;
    kept.push_back(Ranked{&source,
                          {static_cast<int>(manifest.health.state), -static_cast<std::ptrdiff_t>(shared),
                           -trustRank(manifest.trustZone), static_cast<int>(manifest.transport)},
                          sourceID});
  }
  std::ranges::sort(kept, [](const Ranked& a, const Ranked& b) {
    return std::tie(a.key, a.sourceID) < std::tie(b.key, b.sourceID);
  });
  std::vector<const Source*> chosen;
  for (std::size_t i = 0; i < kept.size() && i < kShortlistSize; ++i) chosen.push_back(kept[i].source);
  return chosen;
}

Task<ContextBundle> ContextHub::retrieve(ContextQuery query, CancellationToken cancellation) {
  // The view points into query.text, so query must not change while it is in use. Text of nothing
  // but spaces trims to empty and is refused.
  const std::string_view checked = text::trimmed(query.text);
  if (checked.empty() || checked.size() > context_limits::maximumQueryBytes || query.dataClasses.empty()) {
    co_return refusalBundle(State::invalidResponse, kQueryRefusedDetail);
  }
  // Unlike a refusal, this bundle lists no sources at all: having nobody suitable to ask is an
  // ordinary result.
  const ContextBundle empty{{}, {}, softDeadlineMilliseconds_, 0, UntrustedContextPolicy::canonical()};
  if (sources_.empty()) co_return empty;
  const std::vector<const Source*> shortlisted = shortlist(query);
  if (shortlisted.empty()) co_return empty;

  auto operation = std::make_shared<ContextRetrievalOperation>();
  bool suspended = false;
  {
    // Reading the flag and registering the operation under one lock leaves no gap: a concurrent
    // revoke either finds the operation in activeRetrievals_ or has already set the flag seen
    // here.
    std::lock_guard lock(retrievalMutex_);
    suspended = retrievalsSuspended_;
    if (!suspended) activeRetrievals_.emplace(operation->id(), operation);
  }
  if (suspended) co_return refusalBundle(State::unavailable, kSuspendedDetail);

  Promise<ContextBundle> promise;
  Future<ContextBundle> bundle = promise.future();
  {
    std::set<std::string> pending;
    std::map<std::string, ContextTrustZone> trustZones;
    std::vector<std::pair<const Source*, PersonalContextSourceManifest>> asked;
    for (const Source* source : shortlisted) {
      PersonalContextSourceManifest manifest = source->source->manifest();
      pending.insert(manifest.sourceID);
      trustZones.emplace(manifest.sourceID, manifest.trustZone);
    }
    auto race = std::make_shared<ContextRetrievalRace>(std::move(promise), std::move(pending), query.topK,
                                                       softDeadlineMilliseconds_, std::move(trustZones), clock_);
    CancellationRegistration whileWaiting = cancellation.onCancel([operation] { operation->cancel(); });
    // If bind declines the race, no source is asked and no deadline is set, but the bundle is
    // awaited all the same.
    if (operation->bind(race)) {
      for (const Source* source : shortlisted) {
        const Uuid taskID = Uuid::random();
        CancellationSource task;
        // The token has to be taken before the CancellationSource is moved into the operation.
        const CancellationToken token = task.token();
        if (!operation->track(taskID, std::move(task))) continue;
        spawn(*source->executor,
              runSource(source->source, query, operation, taskID, token, tombstoneIndex_, clock_, route_));
      }
      // Never withdrawn while the hub lives: after an earlier end the expiry finds nothing to do.
      TimerHandle deadline = clock_.scheduleAfter(std::chrono::milliseconds(softDeadlineMilliseconds_), deadlines_,
                                                  [operation] { operation->expire(); });
      std::lock_guard lock(retrievalMutex_);
      // Inactive timers are dropped whenever one is added, so the list does not keep every past
      // deadline. The lock ends with this block, before the co_await: a coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::erase_if(deadlineTimers_, [](const TimerHandle& timer) { return !timer.isActive(); });
      deadlineTimers_.push_back(std::move(deadline));
    }
    ContextBundle result = co_await std::move(bundle);
    // With the bundle in hand, a later cancellation by the caller need not reach the operation.
    // Sources still running hold their own shared pointer to it.
    whileWaiting.reset();
    {
      std::lock_guard lock(retrievalMutex_);
      activeRetrievals_.erase(operation->id());
    }
    co_return result;
  }
}

// Operations are copied under the lock and cancelled outside it, because a cancel can let a
// waiting retrieve continue, and that takes the same mutex to erase its entry. The copied pointers
// keep the operations alive meanwhile.
void ContextHub::revokeActiveRetrievals() {
  std::vector<std::shared_ptr<ContextRetrievalOperation>> operations;
  {
    std::lock_guard lock(retrievalMutex_);
    retrievalsSuspended_ = true;
    for (const auto& [id, operation] : activeRetrievals_) operations.push_back(operation);
  }
  for (const auto& operation : operations) operation->cancel();
}

// The suspension is a flag, not a count: after two revokes, one resume lifts it. Retrievals
// already cancelled stay ended.
void ContextHub::resumeRetrievals() {
  std::lock_guard lock(retrievalMutex_);
  retrievalsSuspended_ = false;
}

// Takes its shared pointers by value, so a late source task can outlive the retrieve call that
// started it. The clock is a plain reference and must outlive the task.
Task<void> ContextHub::runSource(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                 std::shared_ptr<ContextRetrievalOperation> operation, Uuid taskID,
                                 CancellationToken cancellation, std::shared_ptr<ContextTombstoneIndex> tombstoneIndex,
                                 Clock& clock, std::shared_ptr<ContextSearchRoute> route) {
  const std::shared_ptr<ContextRetrievalAuthorization>& authorization = operation->authorization();
  if (!cancellation.isCancelled() && !authorization->isRevoked()) {
    ContextSourceOutcome outcome = co_await retrieveOne(source, std::move(query), authorization, cancellation,
                                                        std::move(tombstoneIndex), clock, std::move(route));
    // Tested again because a cancellation or revocation may arrive while the source is answering;
    // its outcome is then dropped.
    if (!cancellation.isCancelled() && !authorization->isRevoked()) {
      if (std::shared_ptr<ContextRetrievalRace> race = operation->deliverableRace()) race->accept(std::move(outcome));
    }
  }
  // Reached also when the source was skipped or its outcome dropped, so the operation still learns
  // that the task has ended.
  operation->finished(taskID);
}

Task<ContextSourceOutcome> ContextHub::retrieveOne(std::shared_ptr<PersonalContextSource> source, ContextQuery query,
                                                   std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                   CancellationToken cancellation,
                                                   std::shared_ptr<ContextTombstoneIndex> tombstoneIndex, Clock& clock,
                                                   std::shared_ptr<ContextSearchRoute> route) {
  const PersonalContextSourceManifest manifest = source->manifest();
  // A typed source's authority comes first: without it nothing else of the source matters.
  if (route) {
    if (std::optional<std::string> inactive = route->inactiveAuthority(*source)) {
      co_return outcome(manifest, State::unavailable, std::move(*inactive));
    }
  }
  if (manifest.health.state == ContextSourceHealthState::unavailable) {
    co_return outcome(manifest, State::unavailable,
                      manifest.health.detail.empty() ? "Context source is unavailable." : manifest.health.detail);
  }
  if (!manifest.supportsCitations) {
    co_return outcome(manifest, State::invalidResponse, "Context source does not support mandatory citations.");
  }
  if (!readable(manifest)) {
    co_return outcome(manifest, State::invalidResponse, "Context source has no declared read capability.");
  }
  std::set<std::string> requested = sharedClasses(manifest, query);
  if (requested.empty()) {
    co_return outcome(manifest, State::available, "No explicitly requested data class matched this source.");
  }
  // A source outside the process learns only the query's content words.
  std::string disclosed = manifest.transport == PersonalContextTransport::localEncrypted
                              ? std::move(query.text)
                              : ContextQueryPrivacy::minimumDisclosure(query.text);
  if (disclosed.empty()) {
    co_return outcome(manifest, State::available, "No bounded search terms were disclosed to this remote source.");
  }
  // topK is forced into 1 to 20, so 0 asks for one hit and 50 for twenty. A streamableHTTP source
  // gets an empty embedding.
  ContextQuery narrowed{std::move(disclosed), std::clamp<std::int64_t>(query.topK, 1, 20), requested,
                        manifest.transport == PersonalContextTransport::streamableHTTP ? std::vector<double>{}
                                                                                        : std::move(query.embedding)};

  std::vector<ContextHit> hits;
  std::optional<std::string> unavailable;
  bool rejected = false;
  try {
    if (cancellation.isCancelled() || authorization->isRevoked()) throwCancelled();
    if (route) {
      hits = co_await route->retrieve(source, std::move(narrowed), authorization, cancellation);
    } else {
      hits = co_await source->retrieve(std::move(narrowed), authorization, cancellation);
    }
    // An answer that arrives after a cancellation or revocation is discarded unvalidated. The
    // rejected outcome this produces goes no further, as runSource tests the same two conditions.
    if (cancellation.isCancelled() || authorization->isRevoked()) throwCancelled();
    validateContextHits(hits, source->manifest(), requested, clock.wallNow());
  } catch (const ContextSourceError& error) {
    // A disconnect keeps its own message and reports unavailable. Other errors, including those
    // from validateContextHits, become invalidResponse with one fixed text.
    if (error.code() == ContextSourceErrorCode::disconnected) {
      unavailable = error.message();
    } else {
      rejected = true;
    }
  } catch (...) {
    rejected = true;
  }
  if (unavailable) co_return outcome(manifest, State::unavailable, *unavailable);
  if (rejected) co_return outcome(manifest, State::invalidResponse, kRejectedDetail);

  const std::size_t answered = hits.size();
  if (tombstoneIndex) {
    std::erase_if(hits, [&](const ContextHit& hit) { return tombstoneIndex->contains(hit.sourceID, hit.recordID); });
  }
  // Five hits with two forgotten leave three, so the detail is set. If all five go, the source
  // still counts as available, with no hits.
  std::string detail = hits.size() < answered ? "One or more exact forgotten records were suppressed." : "";
  co_return ContextSourceOutcome{manifest.sourceID, std::move(hits), State::available, std::move(detail)};
}

}  // namespace roridud
