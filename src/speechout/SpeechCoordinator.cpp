/*
 * Admits announcements to a priority queue, settles the ones that will not be spoken, and reports
 * how each settled announcement ended. Admission normalizes the text, checks permits and policy,
 * removes queued entries the new one replaces, and inserts it in order before trying to start
 * playback. Outcomes go through publishOutcome, which first resolves observers waiting on the same
 * correlation ID and then calls the outcome callback. Entries leave the queue before they are
 * settled, since that callback may run other code. Queue, active attempt and waiters are shared
 * state, guarded by a sequence check rather than a lock.
 */
#include "speechout/SpeechCoordinator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

bool isProgress(SpeechQueuePriority priority) {
  return priority == SpeechQueuePriority::routineProgress || priority == SpeechQueuePriority::milestone;
}

// An outcome or a question of a run makes what was said of it on the way ("started", "in progress") untrue once
// it is known: such a sentence, not kept for later, gives way to it.
bool isOutdatedBy(const SpeechAnnouncement& older, const SpeechAnnouncement& newer) {
  // Example: a queued "started" sentence of run A gives way to the terminal result of run A, but
  // not to that of run B, and not when either side has no run ID. A firstTalk entry is not
  // outdated this way.
  const bool settles = newer.priority == SpeechQueuePriority::terminal ||
                       newer.priority == SpeechQueuePriority::interaction;
  const bool onTheWay = older.priority == SpeechQueuePriority::accepted || isProgress(older.priority);
  return settles && onTheWay && !older.preserveIfInterrupted && newer.runID && older.runID &&
         *older.runID == *newer.runID;
}

}  // namespace

Task<ExactSpeechPhysicalOutcome> ExactSpeechOutcomeObservation::result() {
  // Moving from an optional leaves it engaged, so it is reset by hand. A second call then finds no
  // future and returns cancelled instead of awaiting a future that was already used.
  auto future = std::move(future_);
  future_.reset();
  if (!future) co_return ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled);
  std::optional<ExactSpeechPhysicalOutcome> outcome;
  try {
    // Only AsyncError is turned into cancelled; another exception type would pass through to the
    // awaiting caller.
    outcome = co_await std::move(*future);
  } catch (const Error<AsyncError>&) {
    // The coordinator went away with the observation unresolved.
  }
  co_return outcome.value_or(ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled));
}

// The shared pointer is taken by value so that the coroutine frame keeps the observation alive
// until its result has arrived.
Task<ExactSpeechPhysicalOutcome> observedOutcome(std::shared_ptr<ExactSpeechOutcomeObservation> observation) {
  Task<ExactSpeechPhysicalOutcome> result = observation->result();
  co_return co_await std::move(result);
}

SpeechCoordinator::SpeechCoordinator(Dependencies dependencies, Settings settings)
    : renderer_(dependencies.renderer),
      voiceSnapshotResolver_(std::move(dependencies.voiceSnapshotResolver)),
      gate_(dependencies.audioPolicy),
      player_(dependencies.player),
      languages_(dependencies.languages),
      clock_(dependencies.clock),
      main_(dependencies.main),
      ledger_(dependencies.ledger),
      fixedPhrases_(dependencies.fixedPhrases),
      performance_(dependencies.performance),
      trace_(dependencies.trace),
      settings_(settings),
      deliveryWatchdog_(dependencies.clock, dependencies.main) {
  // Checked before callbacks are handed to the player, so a constructor that throws leaves none
  // registered there.
  if (!dependencies.audioPolicy) {
    throw std::invalid_argument("the speech coordinator needs the application's audio policy provider");
  }
  const auto weak = weakFactory_.weakPtr();
  player_.setOnFirstPlaybackSample(weak.bind([](SpeechCoordinator& self, std::optional<std::string> id,
                                               std::uint64_t at) { self.didPlayFirstSample(id, at); }));
  player_.setOnPlaybackDrained(weak.bind([](SpeechCoordinator& self, std::optional<std::string> id, bool audible) {
    self.didDrainPlayback(id, audible);
  }));
  // The player reports stalls by sample receipt, not by attempt sequence. failActive compares that
  // receipt with the active attempt and ignores the report if it does not match.
  player_.setOnPlaybackRenderStalled(weak.bind([](SpeechCoordinator& self, const PlaybackStallReceipt& receipt) {
    self.failActive("playback_render_stalled", std::nullopt, receipt.sampleReceiptID, receipt.engineGeneration);
  }));
  if (fixedPhrases_ != nullptr) {
    fixedPhrases_->bindQueue(
        weak.bind([](SpeechCoordinator& self, const FixedSpeechAsset& asset) {
          self.settleQueuedAnnouncementsWaitingFor(asset);
        }),
        weak.bind([](SpeechCoordinator& self) { self.startNextIfNeeded(); }));
  }
}

// Takes back what the constructor registered and cancels the timers of open observations and
// waiting retries. Observations still open are not resolved here; result() turns the resulting
// AsyncError into cancelled.
SpeechCoordinator::~SpeechCoordinator() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  player_.setOnFirstPlaybackSample({});
  player_.setOnPlaybackDrained({});
  player_.setOnPlaybackRenderStalled({});
  for (auto& [id, waiter] : exactSpeechOutcomeWaiters_) waiter.timeout.cancel();
  for (auto& [id, retry] : scheduledRetries_) retry.timer.cancel();
  if (fixedPhrases_ != nullptr) fixedPhrases_->bindQueue({}, {});
}

// Uptime is used for measuring playback because changes to the wall clock do not move it. Wall
// time from now() serves the ledger and the age of an entry, which may start from a stored
// creation date.
std::uint64_t SpeechCoordinator::monotonicNow() const {
  return static_cast<std::uint64_t>(clock_.uptime().count());
}

Date SpeechCoordinator::now() const { return clock_.wallNow(); }

// Higher priority values come first, and equal ones go by the lower sequence. An entry with
// priority 3 and sequence 9 stands before one with priority 2 and sequence 4. Both the sort and
// the binary search at insertion depend on this same order.
bool SpeechCoordinator::standsBefore(const Queued& a, const Queued& b) {
  if (a.announcement.priority != b.announcement.priority) {
    return static_cast<int>(a.announcement.priority) > static_cast<int>(b.announcement.priority);
  }
  return a.sequence < b.sequence;
}

void SpeechCoordinator::sortQueue(std::vector<Queued>& queue) { std::stable_sort(queue.begin(), queue.end(), standsBefore); }

// ---- Admission ----

void SpeechCoordinator::refuseAdmission(const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome,
                                        std::string_view cause) {
  // A refusal here records that nothing reached the player. If the tracker does not take that
  // record, the weaker partial-or-uncertain one is made instead. The ledger is not touched, unlike
  // in refuseByPolicy.
  if (auto* tracker = announcement.earlyPlaybackTracker()) {
    if (!tracker->recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt)) {
      (void)tracker->recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason::providerOrPlaybackFailure,
                                              std::nullopt);
    }
  }
  publishOutcome(announcement, outcome, cause);
}

// Does nothing unless the announcement has a delivery, is to be preserved and a ledger exists, so
// callers can use it without checking first.
void SpeechCoordinator::completeDeferredIfPreserved(const SpeechAnnouncement& announcement) {
  if (!announcement.delivery || !announcement.preserveIfInterrupted || ledger_ == nullptr) return;
  try {
    (void)ledger_->complete(announcement.delivery->id, announcement.delivery->ownerID, SpeechDeliveryState::deferred,
                            now());
  } catch (...) {
    // A delivery that cannot be marked deferred keeps its stored state; the outcome stays the same.
  }
}

// Used when the content was acceptable but may not be spoken now. The tracker is cancelled rather
// than marked as not played, and a preserved announcement ends as deferred instead of dropped.
void SpeechCoordinator::refuseByPolicy(const SpeechAnnouncement& announcement, std::string_view cause) {
  if (auto* tracker = announcement.earlyPlaybackTracker()) {
    (void)tracker->cancel(SemanticResponseStreamRevocation::modeGenerationChanged);
  }
  completeDeferredIfPreserved(announcement);
  publishOutcome(announcement,
                 announcement.preserveIfInterrupted ? SpeechCoordinatorOutcome::deferred
                                                    : SpeechCoordinatorOutcome::dropped,
                 cause);
}

// The order of checks matters: text is normalized before it is compared with a permit or
// authority, and the delivery is stored before the policy can refuse it. Each early return
// publishes an outcome, so the caller hears about announcements that never enter the queue.
void SpeechCoordinator::enqueueInternal(SpeechAnnouncement announcement) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Runs before the first check, so refused announcements are reported as attempts too.
  if (onQueueAttempt) onQueueAttempt(announcement.correlationID);
  // The coordinator never speaks an earcon.
  if (announcement.audioClass == ProductAudioClass::earcon) {
    return refuseAdmission(announcement, SpeechCoordinatorOutcome::dropped, "earcon");
  }
  // This only views a string held by the announcement, so it must be used up before the language
  // is overwritten below. The announcement's own language wins over that of the voice snapshot.
  std::optional<std::string_view> explicitTag;
  if (announcement.language) {
    explicitTag = *announcement.language;
  } else if (announcement.voiceSnapshot) {
    explicitTag = announcement.voiceSnapshot->language;
  }
  const auto language = languages_.concreteLanguage(announcement.text, explicitTag);
  if (!language) return refuseAdmission(announcement, SpeechCoordinatorOutcome::dropped, "no_language");
  std::string speakable = SpeechTextIdentity::normalized(announcement.text, *language);
  if (speakable.empty()) return refuseAdmission(announcement, SpeechCoordinatorOutcome::dropped, "nothing_speakable");
  // A permitted reply is spoken exactly as permitted or not at all: the permit names the speakable forms it was
  // issued for, and the speakable form of this text must be one of them.
  if (announcement.turnVoiceAudioPermit && !announcement.turnVoiceAudioPermit->bindsSpeakableText(speakable)) {
    return refuseAdmission(announcement, SpeechCoordinatorOutcome::dropped, "not_permitted");
  }
  // From here on the text is the normalized form, and the authority checks below compare against
  // that form, not the text as it was passed in.
  announcement.text = std::move(speakable);
  announcement.language = *language;

  // Stored ahead of the policy checks so that a preserved announcement refused there has a ledger
  // entry to mark as deferred. A delivery that is already persisted is not enqueued twice.
  if (announcement.delivery && !announcement.deliveryAlreadyPersisted && ledger_ != nullptr) {
    try {
      ledger_->enqueue(*announcement.delivery);
    } catch (...) {
      return refuseAdmission(announcement, SpeechCoordinatorOutcome::failed, "delivery_ledger");
    }
  }

  const auto authorization = gate_.authorize(announcement.audioClass, announcement.turnVoiceAudioPermit.get());
  if (!authorization) return refuseByPolicy(announcement, "audio_policy");
  if (announcement.responseProjectionLease && !announcement.responseProjectionLease->isActive()) {
    return refuseByPolicy(announcement, "projection_inactive");
  }
  if (const auto& authority = announcement.semanticResponseAuthority) {
    // A text mismatch counts as a protocol violation, while a matching text that is no longer
    // authorized counts as a changed mode generation. The tracker is told which of the two it was.
    if (authority->exactText() != announcement.text) {
      if (auto* tracker = authority->earlyPlaybackTracker()) {
        (void)tracker->cancel(SemanticResponseStreamRevocation::protocolViolation);
      }
      return publishOutcome(announcement, SpeechCoordinatorOutcome::dropped, "not_exact");
    }
    if (!authority->authorizes(announcement.text, announcement.voiceSnapshot)) {
      if (auto* tracker = authority->earlyPlaybackTracker()) {
        (void)tracker->cancel(SemanticResponseStreamRevocation::modeGenerationChanged);
      }
      return publishOutcome(announcement, SpeechCoordinatorOutcome::dropped, "not_authorized");
    }
  }

  // Newer progress of a run supersedes the newest queued progress of the same run.
  if (isProgress(announcement.priority) && announcement.runID) {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      if (!it->announcement.runID || !(*it->announcement.runID == *announcement.runID)) continue;
      if (!isProgress(it->announcement.priority)) continue;
      // Copied because the entry is settled after it has been erased. The erase invalidates the
      // iterators, so the loop has to end right after this one entry.
      const Queued superseded = *it;
      // A reverse iterator's base() points one past its element. For the element at index 2,
      // base() is index 3 and std::next(it).base() is index 2, the one to erase.
      queue_.erase(std::next(it).base());
      settleDropped(superseded, std::nullopt, "superseded");
      break;
    }
  }

  // Outdated entries are collected first and settled after the erase, because settling calls out
  // and must not change the queue while erase_if is walking it.
  std::vector<Queued> outdated;
  std::erase_if(queue_, [&](const Queued& queued) {
    if (!isOutdatedBy(queued.announcement, announcement)) return false;
    outdated.push_back(queued);
    return true;
  });
  for (const Queued& queued : outdated) settleDropped(queued, std::nullopt, "outdated");
  // Worked out now because the announcement is moved into the entry below. The stop itself waits
  // until the new entry is in the queue.
  const bool activeOutdated = active_ && isOutdatedBy(active_->queued.announcement, announcement);

  Queued entry;
  entry.sequence = ++sequence_;
  entry.audioAuthorization = *authorization;
  entry.attemptNumber = 1;
  // A stored delivery ages from its creation, not from this call. An accepted delivery created 130
  // seconds ago is therefore past the 120-second retry limit on its first attempt.
  entry.firstQueuedAt = announcement.delivery ? announcement.delivery->createdAt : now();
  entry.announcement = std::move(announcement);
  const SpeechAnnouncement& admitted = entry.announcement;

  // During capture, firstTalk and preserved announcements may still wait in the queue; the rest
  // are dropped at once.
  if (outputSuspendedForCapture_ && admitted.priority != SpeechQueuePriority::firstTalk &&
      !admitted.preserveIfInterrupted) {
    return settleDropped(entry, SemanticResponseStreamRevocation::cancelled, "capture");
  }
  // Suspension for ownership has no exceptions: even firstTalk is turned away, and a preserved
  // announcement is reported as deferred.
  if (outputSuspendedForOwnership_) return settleDropped(entry, std::nullopt, "ownership");

  // The empty check matters for a maximum depth of 0, where min_element would return end() and the
  // code below would dereference it.
  if (queue_.size() >= settings_.maximumQueueDepth && !queue_.empty()) {
    // The weakest entry: lowest priority, then the oldest.
    auto victim = std::min_element(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) {
      if (a.announcement.priority != b.announcement.priority) {
        return static_cast<int>(a.announcement.priority) < static_cast<int>(b.announcement.priority);
      }
      return a.sequence < b.sequence;
    });
    // A tie favours the entry already queued. If the weakest has priority 2, a new entry of 2 is
    // refused and one of 3 evicts it, unless the weakest is firstTalk, which is not evicted.
    const bool victimHolds = victim->announcement.priority == SpeechQueuePriority::firstTalk ||
                             static_cast<int>(victim->announcement.priority) >= static_cast<int>(admitted.priority);
    if (victimHolds) return settleDropped(entry, std::nullopt, "queue_full");
    // Copied and erased before settling, and the insert position is searched only afterwards, so
    // changes made by an outcome callback cannot leave a stale iterator.
    const Queued evicted = *victim;
    queue_.erase(victim);
    settleDropped(evicted, std::nullopt, "queue_full");
  }

  // Read before the entry is moved into the queue, after which neither entry nor the admitted
  // reference may be relied on.
  const SpeechQueuePriority priority = entry.announcement.priority;
  const std::optional<SpeechKind> kind = entry.announcement.kind;
  // The queue is always in order: the new entry goes where the sort would put it, without moving the rest twice.
  queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), entry, standsBefore), std::move(entry));
  // The replacement is already queued by the time the outdated speech is stopped.
  if (activeOutdated) stopOutdatedActive();

  if (fixedPhrases_ != nullptr) {
    // Synchronized first so that the assets requested below are for the current fixed voice. A
    // firstTalk entry whose confirmation is ready falls through to the second branch and can still
    // request a lead-in for its kind.
    fixedPhrases_->synchronizeActiveFixedVoice();
    if (const auto voice = fixedPhrases_->activeFixedVoice()) {
      if (priority == SpeechQueuePriority::firstTalk &&
          !fixedPhrases_->isReady(FixedSpeechAsset::confirmation(), *voice)) {
        fixedPhrases_->ensureAssets({FixedSpeechAsset::confirmation()}, *voice, false);
      } else if (kind && !fixedPhrases_->isReady(FixedSpeechAsset::leadIn(*kind), *voice)) {
        fixedPhrases_->ensureAssets({FixedSpeechAsset::leadIn(*kind)}, *voice, false);
      }
    }
  }
  startNextIfNeeded();
}

void SpeechCoordinator::settleDropped(const Queued& entry,
                                      std::optional<SemanticResponseStreamRevocation> semanticCancellation,
                                      std::string_view cause) {
  // Settles an entry but does not remove it, so callers must have taken it out of the queue or
  // never put it in. A given revocation cancels the tracker; without one, the tracker records that
  // nothing reached the player.
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  const SpeechAnnouncement& announcement = entry.announcement;
  if (auto* tracker = announcement.earlyPlaybackTracker()) {
    if (semanticCancellation) {
      (void)tracker->cancel(*semanticCancellation);
    } else if (!tracker->recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt)) {
      (void)tracker->recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason::providerOrPlaybackFailure,
                                              std::nullopt);
    }
  }
  completeDeferredIfPreserved(announcement);
  publishOutcome(announcement,
                 announcement.preserveIfInterrupted ? SpeechCoordinatorOutcome::deferred
                                                    : SpeechCoordinatorOutcome::dropped,
                 cause);
}

// Closes an announcement that is not going to be spoken. One shown on screen is stored as visible
// and published as dropped; otherwise both the stored state and the outcome are deferred. If the
// ledger throws, the outcome is failed in either case.
void SpeechCoordinator::settleWithoutSpeech(const SpeechAnnouncement& announcement, bool visiblyDelivered) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (announcement.delivery && ledger_ != nullptr) {
    try {
      // The delivery has to be in the ledger before it can be completed, so one not yet persisted
      // is added first.
      if (!announcement.deliveryAlreadyPersisted) ledger_->enqueue(*announcement.delivery);
      (void)ledger_->complete(announcement.delivery->id, announcement.delivery->ownerID,
                              visiblyDelivered ? SpeechDeliveryState::visible : SpeechDeliveryState::deferred, now());
    } catch (...) {
      return publishOutcome(announcement, SpeechCoordinatorOutcome::failed, "delivery_ledger");
    }
  }
  publishOutcome(announcement, visiblyDelivered ? SpeechCoordinatorOutcome::dropped : SpeechCoordinatorOutcome::deferred);
}

void SpeechCoordinator::settleQueuedAnnouncementsWaitingFor(const FixedSpeechAsset& asset) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Only a confirmation makes entries give up. For other asset kinds the queue is simply tried
  // again.
  if (asset.kind != FixedSpeechAsset::Kind::confirmation) return startNextIfNeeded();
  std::vector<Queued> waiting;
  std::vector<Queued> rest;
  for (auto& entry : queue_) {
    // An entry with its own voice snapshot is kept. Splitting in queue order leaves the rest
    // sorted, so no new sort is needed.
    const bool waits = entry.announcement.priority == SpeechQueuePriority::firstTalk && !entry.announcement.voiceSnapshot;
    (waits ? waiting : rest).push_back(std::move(entry));
  }
  // The queue is whole again before the first entry is settled, so outcome callbacks see a
  // consistent state.
  queue_ = std::move(rest);
  for (const auto& entry : waiting) {
    if (performance_ != nullptr) performance_->cancel(entry.announcement.correlationID);
    settleDropped(entry, std::nullopt, "confirmation_unavailable");
  }
  // What waited behind the given-up entries may start now.
  startNextIfNeeded();
}

// ---- Outcomes ----

void SpeechCoordinator::publishOutcome(const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome,
                                       std::string_view cause) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Matches are collected first because resolving one erases it from the map, which would break
  // the loop over that map.
  std::vector<std::pair<Uuid, std::optional<std::uint64_t>>> observed;
  for (const auto& [id, waiter] : exactSpeechOutcomeWaiters_) {
    if (waiter.correlationID == announcement.correlationID) observed.emplace_back(id, waiter.firstSampleAtNanoseconds);
  }
  for (const auto& [id, firstSample] : observed) {
    ExactSpeechPhysicalOutcome physical;
    // Spoken needs proof: without a recorded first sample the observer gets unproven. For other
    // outcomes, a first sample means it was interrupted after becoming audible, and no sample
    // means not spoken.
    if (outcome == SpeechCoordinatorOutcome::spoken) {
      physical = firstSample ? ExactSpeechPhysicalOutcome::spoken(*firstSample, monotonicNow())
                             : ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::unproven);
    } else {
      physical = firstSample ? ExactSpeechPhysicalOutcome::interruptedAfterFirstSample(*firstSample, outcome)
                             : ExactSpeechPhysicalOutcome::notSpoken(outcome);
    }
    resolveExactSpeechOutcome(id, physical);
  }
  // Without a service nothing failed: the launch said once that answers are not heard.
  if (outcome != SpeechCoordinatorOutcome::spoken && announcement.audioClass == ProductAudioClass::semantic &&
      cause != kNoSpeechServiceCause) {
    // Indexed by the numeric value of the outcome, so the names must stay in the order of the
    // enum.
    static constexpr const char* names[] = {"spoken", "deferred", "delivery_uncertain", "dropped", "failed"};
    Log::write("播报未播出：" + std::string(names[static_cast<int>(outcome)]) + " · priority " +
               std::to_string(static_cast<int>(announcement.priority)) +
               (cause.empty() ? std::string() : " · " + std::string(cause)));
  }
  // Called last, when observers are resolved and the log is written, so code run from here finds
  // this announcement's observations already closed.
  if (onOutcome) onOutcome(announcement, outcome);
}

std::optional<ExactSpeechOutcomeObservation> SpeechCoordinator::prepareExactSpeechOutcomeObservation(
    const std::string& correlationID, double timeoutSeconds) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (correlationID.empty() || correlationID.size() > 256) return std::nullopt;
  // The finite check is needed for NaN, which would pass both range comparisons because each of
  // them is false for it.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0.1 || timeoutSeconds > 120) return std::nullopt;
  // One observation per correlation ID: a second request gets nullopt while the first is open, and
  // may succeed once that one is resolved.
  for (const auto& [id, waiter] : exactSpeechOutcomeWaiters_) {
    if (waiter.correlationID == correlationID) return std::nullopt;
  }
  const Uuid id = Uuid::random();
  Promise<ExactSpeechPhysicalOutcome> promise;
  auto future = promise.future();
  const auto weak = weakFactory_.weakPtr();
  // The range check above keeps this conversion far from overflow. The shortest timeout, 0.1
  // seconds, becomes 100,000,000 nanoseconds.
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeoutSeconds));
  TimerHandle timer =
      clock_.scheduleAfter(delay, main_, weak.bind([id](SpeechCoordinator& self) { self.timeoutExactSpeechOutcome(id); }));
  exactSpeechOutcomeWaiters_.emplace(id, ExactSpeechOutcomeWaiter{correlationID, std::nullopt, std::move(promise),
                                                                 std::move(timer)});
  return ExactSpeechOutcomeObservation(
      std::move(future), weak.bind([id](SpeechCoordinator& self) { self.cancelExactSpeechOutcome(id); }));
}

void SpeechCoordinator::recordExactSpeechFirstSample(const std::string& correlationID, std::uint64_t timestamp) {
  for (auto& [id, waiter] : exactSpeechOutcomeWaiters_) {
    // The first timestamp stays; later samples with the same correlation ID do not move it.
    if (waiter.correlationID == correlationID && !waiter.firstSampleAtNanoseconds) {
      waiter.firstSampleAtNanoseconds = timestamp;
    }
  }
}

// The single exit for publishing, timeout and cancellation. The waiter leaves the map before its
// promise is settled, so whichever comes first wins and a later call for the same ID does nothing.
void SpeechCoordinator::resolveExactSpeechOutcome(const Uuid& id, const ExactSpeechPhysicalOutcome& outcome) {
  auto found = exactSpeechOutcomeWaiters_.find(id);
  if (found == exactSpeechOutcomeWaiters_.end()) return;
  ExactSpeechOutcomeWaiter waiter = std::move(found->second);
  exactSpeechOutcomeWaiters_.erase(found);
  waiter.timeout.cancel();
  (void)waiter.continuation.trySettle(Outcome<ExactSpeechPhysicalOutcome>::success(outcome));
}

void SpeechCoordinator::timeoutExactSpeechOutcome(const Uuid& id) {
  auto found = exactSpeechOutcomeWaiters_.find(id);
  if (found == exactSpeechOutcomeWaiters_.end()) return;
  // A timeout after audio began is reported as an uncertain delivery, because part of it was
  // already played; timedOut is kept for observations without a first sample.
  const auto firstSample = found->second.firstSampleAtNanoseconds;
  resolveExactSpeechOutcome(id, firstSample ? ExactSpeechPhysicalOutcome::interruptedAfterFirstSample(
                                                  *firstSample, SpeechCoordinatorOutcome::deliveryUncertain)
                                            : ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::timedOut));
}

// Follows the timeout's rule: once a sample has been played, cancelling the observation cannot
// turn the result into plain cancelled.
void SpeechCoordinator::cancelExactSpeechOutcome(const Uuid& id) {
  auto found = exactSpeechOutcomeWaiters_.find(id);
  if (found == exactSpeechOutcomeWaiters_.end()) return;
  const auto firstSample = found->second.firstSampleAtNanoseconds;
  resolveExactSpeechOutcome(id, firstSample ? ExactSpeechPhysicalOutcome::interruptedAfterFirstSample(
                                                  *firstSample, SpeechCoordinatorOutcome::deliveryUncertain)
                                            : ExactSpeechPhysicalOutcome::of(ExactSpeechPhysicalOutcome::Kind::cancelled));
}

// An empty queue is not enough: a retry waits outside it in scheduledRetries_, a stop may still be
// pending, and an open observation also counts as work. Without fixed phrases, that part counts as
// idle.
bool SpeechCoordinator::syntheticSpeechLaneIsFullyDrained() const {
  return !active_ && queue_.empty() && scheduledRetries_.empty() && !deliveryWatchdog_.isRunning() &&
         !actualSpeechOutputActive_ && !physicalStopPending_ && physicalStopWaiters_.empty() &&
         exactSpeechOutcomeWaiters_.empty() && player_.playbackIdle() &&
         (fixedPhrases_ == nullptr || fixedPhrases_->idle());
}

}  // namespace roridud
