/*
 * Carries memory reviews over interruptions: it clears the surface at a boundary or at quit, looks
 * for operations with an unknown outcome, brings back concealed and deferred cards, and runs
 * proposal maintenance at intervals. Scan and maintenance pages are read off the main executor and
 * handed back to it, where a result is dropped if its task was cancelled or the writer or
 * controller was replaced. Found cards wait as tickets in queue_ while recovered_ remembers their
 * ids; cards closed unfinished wait in deferred_. One review holds binding_ at a time, so the
 * presenting methods return while the surface is taken. A card with an unknown outcome is shown
 * for a status check, not saved again.
 */
#include <algorithm>

#include "context/ContextSourceError.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"

namespace roridud {

namespace {

// Upper limit for the ids in recovered_. It counts cards already taken from the queue and shown,
// since their ids stay in the set until the card is settled or dropped. The scan pauses at the
// limit and goes on when an id leaves.
constexpr std::size_t kRecoveryHeld = 32;
// Serves twice: as the pause between two complete maintenance passes and as the longest delay a
// wake timer is given.
constexpr std::chrono::seconds kMaintenanceInterval{300};

// Rebuilds a recovery ticket from a live binding so that the card can be queued again. The
// idempotency key is the proposal id, the same rule that ticketFits tests later.
MemoryReconciliationTicket ticketOf(const ActiveMemoryReviewBinding& binding) {
  return MemoryReconciliationTicket{binding.proposalID, binding.destinationSourceID, binding.proposalID.rawValue(),
                                    MemoryCardState::reconciliationRequired};
}

// The origin is the ticket instead of a voice turn, which makes validatedMemoryBrokerCard apply
// its ticket checks. The other fields are copied from the card as just read, so later reads are
// compared with this moment.
ActiveMemoryReviewBinding recoveredBinding(const MemoryCard& card, const MemoryReconciliationTicket& ticket) {
  ActiveMemoryReviewBinding binding;
  binding.proposalID = card.proposalID;
  binding.originTurn = card.originTurn;
  binding.origin = ActiveMemoryReviewOrigin{ticket};
  binding.destinationSourceID = card.destination.sourceID;
  binding.mutation = card.mutation;
  binding.exactRecordID = card.exactRecordID;
  return binding;
}

// Tests identity and the ticket's own state, but not the state of the card; callers have to look
// at that themselves.
bool ticketFits(const MemoryCard& card, const MemoryReconciliationTicket& ticket) {
  return ticket.proposalID == card.proposalID && ticket.sourceID == card.destination.sourceID &&
         ticket.idempotencyKey == card.proposalID.rawValue() &&
         ticket.state == MemoryCardState::reconciliationRequired;
}

std::exception_ptr recoveryMismatch() {
  return std::make_exception_ptr(ContextSourceError(ContextSourceErrorCode::confirmationMismatch));
}

}  // namespace

// Returns the delay for this attempt and advances the counter, which stops at the last entry.
// Starting from 0, repeated calls give 1, 2, 5, 15, 30 and then 30 seconds again. The caller sets
// the counter back to 0 after a success.
std::chrono::seconds MemoryReviewSurfaces::nextRetryDelay(int& attempt) {
  static constexpr std::chrono::seconds table[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(5), std::chrono::seconds(15),
                                                   std::chrono::seconds(30)};
  const int index = std::clamp(attempt, 0, 4);
  attempt = std::min(index + 1, 4);
  return table[index];
}

// Runs work on the passes executor and hands its value or its exception to done on the main
// executor. work must not touch this object, which may change or disappear meanwhile, so callers
// give it copies. done is skipped when the task was cancelled or the object is gone.
template <class T>
void MemoryReviewSurfaces::offMain(const std::shared_ptr<bool>& cancelled, std::function<T()> work,
                                   std::function<void(MemoryReviewSurfaces&, std::variant<T, std::exception_ptr>)> done) {
  // Captured on its own instead of through this, because the object may be gone when the work
  // ends. The executor has to outlive the posted work.
  Executor& main = d_.main;
  d_.passes.post([&main, cancelled, work = std::move(work), done = std::move(done),
                      weak = weakFactory_.weakPtr()]() mutable {
    // Starts on the exception alternative, so T needs no default constructor.
    std::variant<T, std::exception_ptr> result = std::exception_ptr();
    try {
      result = work();
    } catch (...) {
      result = std::current_exception();
    }
    main.post([cancelled, done = std::move(done), weak, result = std::move(result)]() mutable {
      MemoryReviewSurfaces* self = weak.get();
      // Both tests run on the main executor after the work has finished, so a cancellation made
      // while it was running still discards the result.
      if (self == nullptr || *cancelled) return;
      done(*self, std::move(result));
    });
  });
}

// Starts a one-shot timer in the slot, with a fresh cancellation flag for this run. The job has to
// clear the slot itself before it schedules again, because the scheduling methods return while the
// slot counts as running.
void MemoryReviewSurfaces::after(TaskSlot& slot, std::chrono::nanoseconds delay,
                                 std::function<void(MemoryReviewSurfaces&)> job) {
  const auto cancelled = slot.start();
  slot.timer = d_.clock.scheduleAfter(delay, d_.main, [cancelled, job = std::move(job), weak = weakFactory_.weakPtr()] {
    MemoryReviewSurfaces* self = weak.get();
    if (self == nullptr || *cancelled) return;
    job(*self);
  });
}

// --- Boundaries and quit -------------------------------------------------------------------------------------

void MemoryReviewSurfaces::cancelActiveMemoryReviewForBoundary() {
  // Takes down whatever holds the surface, tested in the order selection, finished card, active
  // card. One occupant is handled per call.
  if (selection_) {
    // If the controller accepts the cancellation, selection_ stays set, because
    // handleSelectionEvent ignores cancellation events once it is empty.
    if (controller_ && controller_->cancelPendingReviewForBoundary(true)) return;
    selection_.reset();
    selectionPresentation_.reset();
    if (controller_) controller_->dismiss();
    return;
  }
  // The result of a finished card has been verified already, so closing its display loses nothing.
  if (terminal_) {
    terminal_.reset();
    if (controller_) controller_->dismiss();
    return;
  }
  if (!binding_) return;
  const MemoryProposalID p = binding_->proposalID;
  if (controller_ && controller_->cancelPendingReviewForBoundary(true)) {
    // The controller call can lead back into the event handler, which may have cleared binding_;
    // without this test an empty optional would be read. If the card is still bound, it counts as
    // hidden until its outcome is known.
    if (binding_) concealed_ = binding_->proposalID;
    return;
  }
  // Tested again for the same reason when the cancellation was refused.
  if (!binding_) return;
  // Hiding counts only if the controller reports this very proposal. binding_ is kept, since
  // restoring needs it and concealed_ to name the same card.
  if (controller_ && controller_->concealCanonicalMemoryCardForBoundary() == p) {
    concealed_ = p;
    return;
  }
  const ActiveMemoryReviewBinding binding = *binding_;
  // Neither cancelling nor hiding worked, so the identity has to reach a list before binding_ is
  // cleared. With 32 ids held it goes to deferred_, which has no such limit; otherwise it enters
  // the recovery queue.
  if (recovered_.contains(p.rawValue())) {
    // Recovery already holds it.
  } else if (recovered_.size() >= kRecoveryHeld) {
    deferMemoryReview(binding);
  } else {
    recovered_.insert(p.rawValue());
    // Placed at the front, so the interrupted card is offered before older tickets.
    queue_.push_front(ticketOf(binding));
  }
  binding_.reset();
  if (controller_) controller_->dismiss();
}

void MemoryReviewSurfaces::revokePendingMemoryReviewForTermination() {
  // Timers and scans are stopped first, so nothing they would start can interfere with the
  // cancellations below.
  maintenanceTask_.cancel();
  maintenanceRetryTask_.cancel();
  wakeTask_.cancel();
  wakeDeadline_.reset();
  scanTask_.cancel();
  recoveryRetryTask_.cancel();
  readbackRetryTask_.cancel();
  readbackRetryAttempt_ = 0;
  // Collects the closed but unfinished cards and the bound one. A concealed card is covered too,
  // because it keeps its binding.
  std::vector<ActiveMemoryReviewBinding> candidates = deferred_;
  if (binding_) candidates.push_back(*binding_);
  if (writer_) {
    std::set<std::string> taken;
    for (const ActiveMemoryReviewBinding& candidate : candidates) {
      // A proposal that is both deferred and bound is handled once.
      if (!taken.insert(candidate.proposalID.rawValue()).second) continue;
      try {
        // Each candidate has its own try, so a throw from the read or from the digest check skips
        // that card and the loop goes on with the next.
        const MemoryProposalSnapshot snapshot = writer_->loadProposal(candidate.proposalID);
        writer_->validateDigest(snapshot.record, snapshot.metadata);
        // The card as the store holds it, read through the same checks once more.
        const MemoryCard card = writer_->card(candidate.proposalID);
        // Cancels a card that still matches its binding and still awaits review. One in committing
        // or reconciliationRequired is left alone, because its effect may already have happened.
        if (!candidate.matches(card) || card.state != MemoryCardState::pendingReview) continue;
        (void)writer_->cancel(candidate.proposalID);
      } catch (...) {
        // The next start's maintenance expires what could not be cancelled now.
      }
    }
  }
  terminal_.reset();
  concealed_.reset();
  deferred_.clear();
  updateDeferredMemoryReviewMenu();
  if (selection_) {
    selection_.reset();
    selectionPresentation_.reset();
    if (controller_) controller_->dismiss();
  }
  // Cleared before dismiss(), so a dismissed event from that call finds no binding and can't put
  // the card back on the list just emptied.
  binding_.reset();
  if (controller_) controller_->dismiss();
}

// --- Recovery ------------------------------------------------------------------------------------------------

void MemoryReviewSurfaces::beginEffectUnknownMemoryRecovery(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                                            const std::shared_ptr<MemoryCardController>& controller) {
  // Starts recovery from a clean slate: running tasks are cancelled before cursors, counters and
  // lists are reset, so no earlier result lands in the new state. The arguments have to be the
  // pair installed by configureMemoryCardController; with others both schedule calls at the end
  // return at once.
  maintenanceTask_.cancel();
  maintenanceRetryTask_.cancel();
  maintenanceRetryAttempt_ = 0;
  wakeTask_.cancel();
  wakeDeadline_.reset();
  maintenanceCursor_.reset();
  scanTask_.cancel();
  recoveryRetryTask_.cancel();
  recoveryRetryAttempt_ = 0;
  readbackRetryTask_.cancel();
  readbackRetryAttempt_ = 0;
  recoveryCursor_.reset();
  // Has to be false before the scan is scheduled, because the scheduler returns when it is set.
  scanFinished_ = false;
  autoPresentationSuppressed_ = false;
  notes_ = HealthNotes{};
  queue_.clear();
  recovered_.clear();
  quarantined_.clear();
  deferred_.clear();
  updateDeferredMemoryReviewMenu();
  // The recovery scan and the maintenance pass may overlap. Each has its own task slot, cursor and
  // retry counter.
  scheduleEffectUnknownMemoryRecoveryPage(writer, controller);
  scheduleMemoryProposalMaintenancePage(writer, controller);
}

void MemoryReviewSurfaces::scheduleEffectUnknownMemoryRecoveryPage(
    const std::shared_ptr<MemoryWriteCoordinator>& writer, const std::shared_ptr<MemoryCardController>& controller) {
  // Safe to call at will in the sense that it does nothing while a page is being read, after the
  // last page, or with the recovery set full. Callers therefore ask for the next page whenever a
  // place may have become free.
  if (scanFinished_ || scanTask_.running() || recovered_.size() >= kRecoveryHeld) return;
  if (!identicalEnvironment(writer, controller)) return;
  // Asks for no more cards than there are free places: with 30 held, the limit is 2. The guard
  // above ensures that it is at least 1.
  const auto limit = static_cast<std::int64_t>(kRecoveryHeld - recovered_.size());
  const auto cursor = recoveryCursor_;
  offMain<MemoryEffectUnknownRecoveryPage>(
      scanTask_.start(), [writer, limit, cursor] { return writer->recoverableEffectUnknownCards(limit, cursor); },
      [writer, controller, limit, cursor](MemoryReviewSurfaces& self,
                                          std::variant<MemoryEffectUnknownRecoveryPage, std::exception_ptr> result) {
        // Cleared before the page is taken, because that step may ask for the next page and would
        // be turned away while the slot counts as running.
        self.scanTask_.clear();
        if (!self.identicalEnvironment(writer, controller)) return;
        if (auto* error = std::get_if<std::exception_ptr>(&result)) {
          // A passing failure keeps the scan open and retries from the same cursor. Any other
          // failure ends the scan until beginEffectUnknownMemoryRecovery resets it.
          if (classifyMemoryReviewDurableReadFailure(*error) == MemoryReviewDurableReadFailure::retry) {
            self.scanFinished_ = false;
            self.notes_.recoveryScan = "本机恢复索引暂时不可读；将安全重试（未触发 provider）";
            self.scheduleEffectUnknownMemoryRecoveryRetry(writer, controller);
          } else {
            self.scanFinished_ = true;
            self.notes_.recoveryScan = "本机恢复索引不可读（未触发 provider）";
          }
          self.refreshHealth();
          self.d_.host.log("效果未知 Memory Card 的本机恢复索引无法读取；未触发 provider");
          return;
        }
        self.takeRecoveryPage(writer, controller, limit, cursor,
                              std::get<MemoryEffectUnknownRecoveryPage>(result));
      });
}

void MemoryReviewSurfaces::takeRecoveryPage(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                            const std::shared_ptr<MemoryCardController>& controller, std::int64_t,
                                            const std::optional<MemoryEffectUnknownRecoveryCursor>& requested,
                                            const MemoryEffectUnknownRecoveryPage& page) {
  // A page that arrived ends the backoff, so a later failure starts again with the one-second
  // delay.
  recoveryRetryTask_.cancel();
  recoveryRetryAttempt_ = 0;
  notes_.recoveryScan.reset();
  // Corrupt records are noted for the health display and do not hold up the readable cards of the
  // page.
  if (page.corruptRecordCount > 0) notes_.integrity = "发现损坏本机记录；其余恢复继续（未触发 provider）";
  refreshHealth();
  bool stopped = false;
  for (const MemoryEffectUnknownRecoveryCard& found : page.cards) {
    const MemoryCard& card = found.card;
    const std::string id = card.proposalID.rawValue();
    // Skips cards that don't fit their ticket, are quarantined, are no longer open, or are held
    // already. The last test matters when a page is read a second time, which the cursor rule
    // below can cause.
    if (!ticketFits(card, found.ticket) || quarantined_.contains(id) ||
        (card.state != MemoryCardState::committing && card.state != MemoryCardState::reconciliationRequired) ||
        recovered_.contains(id)) {
      continue;
    }
    // The set can fill up although the page was limited. With 31 held, one card is requested; if a
    // boundary queues another while the page is read, 32 are held on arrival and this card has to
    // wait.
    if (recovered_.size() >= kRecoveryHeld) {
      stopped = true;
      break;
    }
    recovered_.insert(id);
    MemoryReconciliationTicket ticket = found.ticket;
    ticket.state = MemoryCardState::reconciliationRequired;
    queue_.push_back(std::move(ticket));
  }
  updateDeferredMemoryReviewMenu();
  // After a stop the cursor goes back to where this page began, so the cards not taken are read
  // again later. Otherwise they would be passed over until the next recovery start.
  recoveryCursor_ = stopped ? requested : page.nextCursor;
  scanFinished_ = !stopped && !page.nextCursor;
  presentNextRecoveredMemoryReviewIfPossible(writer, controller);
  if (!scanFinished_ && recovered_.size() < kRecoveryHeld) {
    // Posted instead of called, so other main work can run between pages and a long scan doesn't
    // deepen the stack.
    d_.main.post([weak = weakFactory_.weakPtr(), writer, controller] {
      if (MemoryReviewSurfaces* self = weak.get()) self->scheduleEffectUnknownMemoryRecoveryPage(writer, controller);
    });
  }
}

void MemoryReviewSurfaces::scheduleEffectUnknownMemoryRecoveryRetry(
    const std::shared_ptr<MemoryWriteCoordinator>& writer, const std::shared_ptr<MemoryCardController>& controller) {
  if (recoveryRetryTask_.running() || scanFinished_ || !identicalEnvironment(writer, controller)) return;
  // Taken after the guards, so a request that is turned away doesn't lengthen the next delay.
  const auto delay = nextRetryDelay(recoveryRetryAttempt_);
  after(recoveryRetryTask_, delay, [writer, controller](MemoryReviewSurfaces& self) {
    self.recoveryRetryTask_.clear();
    self.scheduleEffectUnknownMemoryRecoveryPage(writer, controller);
  });
}

void MemoryReviewSurfaces::presentNextRecoveredMemoryReviewIfPossible(std::shared_ptr<MemoryWriteCoordinator> writer,
                                                                      std::shared_ptr<MemoryCardController> controller) {
  // Automatic presentation gives way to any occupant of the surface, to the suppression left by a
  // lease, and to an interaction in progress.
  if (binding_ || selection_ || terminal_ || autoPresentationSuppressed_ ||
      !memoryReviewSurfaceHasNoCompetingInteraction()) {
    return;
  }
  // A null argument stands for the current pair, which is why both parameters are taken by value.
  if (!writer) writer = writer_;
  if (!controller) controller = controller_;
  if (!writer || !controller || !identicalEnvironment(writer, controller)) return;
  // Visits each queued ticket at most once per call. With tickets 1, 2 and 3 and the first
  // unreadable, it moves to the back and 2 is tried next; if 2 can be shown, the call ends with 3
  // and 1 still queued. Without the count, an unreadable store would keep the loop turning.
  for (std::size_t visits = queue_.size(); visits > 0 && !queue_.empty(); --visits) {
    // Copied, because the ticket is used after its queue entry has been removed.
    const MemoryReconciliationTicket ticket = queue_.front();
    const std::string id = ticket.proposalID.rawValue();
    // Drops a ticket whose id was released or quarantined after it was queued.
    if (!recovered_.contains(id) || quarantined_.contains(id)) {
      queue_.pop_front();
      updateDeferredMemoryReviewMenu();
      continue;
    }
    try {
      const MemoryCard card = writer->card(ticket.proposalID);
      if (!ticketFits(card, ticket)) std::rethrow_exception(recoveryMismatch());
      switch (card.state) {
        case MemoryCardState::committing:
        case MemoryCardState::reconciliationRequired:
          // Removed from the queue only once the card has been read and fits. The id stays in
          // recovered_, so the scan can't queue the card a second time while it is on screen.
          queue_.pop_front();
          updateDeferredMemoryReviewMenu();
          binding_ = recoveredBinding(card, ticket);
          controller->present(card);
          d_.host.setState(AppState::error, "上次记忆操作结果未知 · 仅可 Check Status，不会重试 Save");
          if (!scanFinished_ && recovered_.size() < kRecoveryHeld) {
            scheduleEffectUnknownMemoryRecoveryPage(writer, controller);
          }
          return;
        case MemoryCardState::pendingReview:
          // pendingReview contradicts a ticket that says reconciliationRequired, so it is raised
          // as an identity mismatch.
          std::rethrow_exception(recoveryMismatch());
        case MemoryCardState::cancelled:
          // Also removes the ticket from the queue, which is what lets the loop move on to another
          // one.
          retireMemoryReviewQueueIdentity(ticket.proposalID);
          d_.host.setState(AppState::idle, "上次记忆操作已取消");
          continue;
        case MemoryCardState::committed:
          if (!writer->committedReceiptReadback(ticket.proposalID)) {
            throw context_source_error::invalidResponse("Committed recovery card had no exact receipt.");
          }
          retireMemoryReviewQueueIdentity(ticket.proposalID);
          d_.host.setState(AppState::idle, "上次记忆已保存 · 本机回执已验证");
          continue;
      }
    } catch (...) {
      switch (classifyMemoryReviewDurableReadFailure(std::current_exception())) {
        case MemoryReviewDurableReadFailure::gone:
          retireMissingMemoryReviewIdentity(ticket.proposalID);
          break;
        case MemoryReviewDurableReadFailure::invalid:
          // This pass runs without the user asking, so a quarantine shows in the health lines and
          // the log but does not replace the app state.
          quarantineMemoryReviewIdentity(ticket.proposalID, false);
          break;
        case MemoryReviewDurableReadFailure::retry:
          // The front is compared first, so the rotation can't move a different ticket. Keeping
          // the ticket at the back preserves it without blocking the others.
          if (!queue_.empty() && queue_.front() == ticket) {
            queue_.pop_front();
            queue_.push_back(ticket);
          }
          d_.host.log("效果未知 Memory Card 暂时无法读取；已让出队首并保留恢复票据，未触发 provider");
          break;
      }
    }
  }
  // Reached when no queued ticket could be shown, so more candidates are requested.
  if (!scanFinished_) scheduleEffectUnknownMemoryRecoveryPage(writer, controller);
}

// Removes an id from the queue, the recovery set and the deferred list, but not from the fields
// for the card on screen. The argument must not refer to an element of these containers, since it
// is read again after the first erase; callers pass copies or ids from a page.
void MemoryReviewSurfaces::retireMemoryReviewQueueIdentity(const MemoryProposalID& proposalID) {
  std::erase_if(queue_, [&](const MemoryReconciliationTicket& ticket) { return ticket.proposalID == proposalID; });
  recovered_.erase(proposalID.rawValue());
  std::erase_if(deferred_, [&](const ActiveMemoryReviewBinding& binding) { return binding.proposalID == proposalID; });
  updateDeferredMemoryReviewMenu();
}

// The order matters: the retry is cleared first because it tests the same three fields, and
// wasOnScreen is worked out before they are reset. Closing the display is left to the caller.
void MemoryReviewSurfaces::clearOnScreenIdentity(const MemoryProposalID& proposalID, bool& wasOnScreen) {
  clearMemoryReviewReadbackRetry(proposalID);
  wasOnScreen = (binding_ && binding_->proposalID == proposalID) || concealed_ == proposalID || terminal_ == proposalID;
  if (binding_ && binding_->proposalID == proposalID) binding_.reset();
  if (concealed_ == proposalID) concealed_.reset();
  if (terminal_ == proposalID) terminal_.reset();
}

// Forgets a card whose record no longer exists. Unlike a quarantine it does not remember the id,
// so a later scan may take the proposal up again if it turns up.
void MemoryReviewSurfaces::retireMissingMemoryReviewIdentity(const MemoryProposalID& proposalID) {
  bool onScreen = false;
  clearOnScreenIdentity(proposalID, onScreen);
  retireMemoryReviewQueueIdentity(proposalID);
  if (onScreen && controller_) controller_->dismiss();
  notes_.integrity = "一个本机 Memory Card 记录已不存在（未触发 provider）";
  refreshHealth();
  d_.host.log("Memory Card 的 durable 记录不存在；已移除 content-free 队列身份，未触发 provider");
}

// Takes saves that maintenance has settled, written or cancelled, out of every place that still
// treats them as open. Without this, a card on screen or in the queue would go on offering a
// status check for a finished operation.
void MemoryReviewSurfaces::retireSettledConfirmedSaves(const MemoryProposalMaintenancePage& page) {
  if (page.madeConfirmedSaves.empty() && page.unmadeConfirmedSaves.empty()) return;
  bool shown = false;
  for (const auto* settled : {&page.madeConfirmedSaves, &page.unmadeConfirmedSaves}) {
    for (const MemoryProposalID& proposalID : *settled) {
      bool onScreen = false;
      clearOnScreenIdentity(proposalID, onScreen);
      retireMemoryReviewQueueIdentity(proposalID);
      shown = shown || onScreen;
    }
  }
  // One dismissal is enough however many ids the page listed.
  if (shown && controller_) controller_->dismiss();
  // If the page holds both kinds, the message about the unwritten save is set last and is the one
  // left standing.
  if (!page.madeConfirmedSaves.empty()) {
    d_.host.setState(AppState::idle, "上次记忆已保存 · 本机回执已验证");
    d_.host.log("已确认的 Memory Card 已在本机写入；提交已记录，未触发 provider");
  }
  if (!page.unmadeConfirmedSaves.empty()) {
    // A confirmation the process did not live to carry out: cancelled, never made later without the user.
    d_.host.setState(AppState::error, "上次确认的记忆未写入 · 已取消，不会重试 Save");
    d_.host.log("已确认但未写入本机的 Memory Card 已取消；未重试 Save，未触发 provider");
  }
  if (shown) askForNextReview();
}

// Shuts a proposal out after a failed identity or integrity check. The id stays in quarantined_
// until recovery is started anew, and until then the scan skips it and the queue drops its
// tickets.
void MemoryReviewSurfaces::quarantineMemoryReviewIdentity(const MemoryProposalID& proposalID, bool userVisible) {
  bool onScreen = false;
  clearOnScreenIdentity(proposalID, onScreen);
  quarantined_.insert(proposalID.rawValue());
  retireMemoryReviewQueueIdentity(proposalID);
  if (onScreen && controller_) controller_->dismiss();
  notes_.integrity = "一个本机 Memory Card 身份校验失败；已隔离（未触发 provider）";
  refreshHealth();
  if (userVisible) d_.host.setState(AppState::error, "Memory Card 身份校验失败 · 已隔离且未触发 provider");
  d_.host.log("Memory Card durable 身份或完整性校验失败；本进程已隔离，未触发 provider");
}

// Acts only for the proposal that is bound, hidden or finished on screen; an event about another
// one must not stop the retry of the hidden card. Callers therefore run it before they reset those
// fields.
void MemoryReviewSurfaces::clearMemoryReviewReadbackRetry(const MemoryProposalID& proposalID) {
  if (!((binding_ && binding_->proposalID == proposalID) || concealed_ == proposalID || terminal_ == proposalID)) {
    return;
  }
  readbackRetryTask_.cancel();
  readbackRetryAttempt_ = 0;
  notes_.readback.reset();
  refreshHealth();
}

void MemoryReviewSurfaces::scheduleMemoryReviewReadbackRetry(const MemoryProposalID& proposalID) {
  if (readbackRetryTask_.running()) return;
  // The retry exists for a card that is bound and hidden. If either field names something else,
  // there is nothing left to restore.
  if (!binding_ || binding_->proposalID != proposalID || concealed_ != proposalID) return;
  const auto delay = nextRetryDelay(readbackRetryAttempt_);
  after(readbackRetryTask_, delay, [proposalID](MemoryReviewSurfaces& self) {
    self.readbackRetryTask_.clear();
    // Evaluated before and after the attempt, since the restore may clear either field.
    const auto stillHidden = [&] {
      return self.binding_ && self.binding_->proposalID == proposalID && self.concealed_ == proposalID;
    };
    if (!stillHidden()) {
      self.readbackRetryAttempt_ = 0;
      return;
    }
    self.restoreConcealedMemoryReviewIfPossible();
    if (stillHidden()) {
      // The restore may already have planned the next retry itself. This call then returns because
      // the slot is running, so the backoff advances by one step and not two.
      self.scheduleMemoryReviewReadbackRetry(proposalID);
    } else {
      self.readbackRetryAttempt_ = 0;
      self.notes_.readback.reset();
      self.refreshHealth();
    }
  });
}

// --- Deferred and concealed reviews --------------------------------------------------------------------------

bool MemoryReviewSurfaces::memoryReviewSurfaceHasNoCompetingInteraction() const {
  // An open transition lease is enough to block presentation, even when no turn, capture or voice
  // interaction is active.
  return !d_.host.activeSessionTurn() && !d_.host.captureRunning() && leases_.empty() &&
         !d_.host.voiceInteractionCompetes();
}

void MemoryReviewSurfaces::reevaluateMemoryReviewSurfaceAfterInteraction() {
  // While something still competes, suppression is left as it is, so this has to be called again
  // when that interaction ends.
  if (!memoryReviewSurfaceHasNoCompetingInteraction()) {
    updateDeferredMemoryReviewMenu();
    return;
  }
  autoPresentationSuppressed_ = false;
  updateDeferredMemoryReviewMenu();
  // deferred_ is not looked at: a card that was closed unfinished does not by itself cause a
  // presentation here.
  if (!concealed_ && queue_.empty()) return;
  d_.main.post([weak = weakFactory_.weakPtr()] {
    MemoryReviewSurfaces* self = weak.get();
    // The conditions are tested again because a new interaction may begin between posting and
    // running.
    if (self == nullptr || self->autoPresentationSuppressed_ || !self->memoryReviewSurfaceHasNoCompetingInteraction()) {
      return;
    }
    // The hidden card goes first. If it keeps binding_, the call after it returns without showing
    // a recovered one.
    self->restoreConcealedMemoryReviewIfPossible();
    self->presentNextRecoveredMemoryReviewIfPossible();
  });
}

void MemoryReviewSurfaces::restoreConcealedMemoryReviewIfPossible() {
  // Needs a hidden card that is still bound, a free surface and the current pair. An operation
  // still in flight also postpones it, because the stored state may be about to change.
  if (!concealed_ || !binding_ || binding_->proposalID != *concealed_ || autoPresentationSuppressed_ ||
      !memoryReviewSurfaceHasNoCompetingInteraction() || !writer_ || !controller_ ||
      controller_->hasOperationInFlight(*concealed_)) {
    return;
  }
  // Local copies, because the failure handling and the branches below reset concealed_ and
  // binding_.
  const MemoryProposalID p = *concealed_;
  const ActiveMemoryReviewBinding binding = *binding_;
  const std::shared_ptr<MemoryWriteCoordinator> writer = writer_;
  const std::shared_ptr<MemoryCardController> controller = controller_;
  // The three ways a failed read ends here, with the status lines of the step that failed.
  const auto failed = [&](const std::exception_ptr& error, const std::string& goneDetail,
                          const std::function<void()>& transient) {
    switch (classifyMemoryReviewDurableReadFailure(error)) {
      case MemoryReviewDurableReadFailure::gone:
        retireMissingMemoryReviewIdentity(p);
        d_.host.setState(AppState::error, goneDetail);
        askForNextReview();
        return;
      case MemoryReviewDurableReadFailure::invalid:
        quarantineMemoryReviewIdentity(p, true);
        askForNextReview();
        return;
      case MemoryReviewDurableReadFailure::retry:
        transient();
        return;
    }
  };
  std::optional<MemoryCard> card;
  try {
    card = writer->card(p);
    if (!binding.matches(*card)) std::rethrow_exception(recoveryMismatch());
  } catch (...) {
    failed(std::current_exception(), "Memory Card 已不存在 · 未触发 provider", [&] {
      // binding_ and concealed_ are untouched at this point, which is what the retry scheduler
      // requires.
      scheduleMemoryReviewReadbackRetry(p);
      d_.host.setState(AppState::error, "Memory Card 暂时无法恢复 · 已保留待处理身份");
      updateDeferredMemoryReviewMenu();
    });
    return;
  }
  switch (card->state) {
    case MemoryCardState::committing:
    case MemoryCardState::reconciliationRequired:
      controller->present(*card);
      // Ends the hiding but keeps binding_, since the card is live again and its events have to
      // find it.
      concealed_.reset();
      d_.host.setState(AppState::error, "记忆操作结果未知 · 仅可 Check Status，不会重试 Save");
      return;
    // A hidden card that was still awaiting review is withdrawn instead of reopened, so it can't
    // be confirmed after the boundary that hid it.
    case MemoryCardState::pendingReview:
      try {
        (void)writer->cancel(p);
      } catch (...) {
        failed(std::current_exception(), "Memory Card 已不存在 · 未触发 provider", [&] {
          // If the controller can show the failed withdrawal, the card is visible again and no
          // longer counts as hidden. If it can't, both fields stay set for another attempt.
          if (controller->presentBoundaryCancellationFailure(*card)) {
            concealed_.reset();
            d_.host.setState(AppState::error, "Memory Card 撤销暂时失败 · 可重试取消或关闭");
          }
        });
        return;
      }
      concealed_.reset();
      binding_.reset();
      recovered_.erase(p.rawValue());
      controller->dismiss();
      d_.host.setState(AppState::idle, "旧 Memory Card 已撤销 · 未写入");
      askForNextReview();
      return;
    case MemoryCardState::committed:
      try {
        const auto receipt = writer->committedReceiptReadback(p);
        if (!receipt) throw context_source_error::invalidResponse("Committed concealed card had no exact receipt.");
        controller->present(*card);
        if (!controller->presentVerifiedCommitReceipt(*receipt)) std::rethrow_exception(recoveryMismatch());
        // Replayed as a committed event, so that the receipt comparison, the effect event and the
        // cleanup stay in one place.
        handleMemoryCardControllerEvent(
            MemoryCardControllerEvent{MemoryCardControllerEvent::Kind::committed, p, {}, {}, {}, *receipt, {}});
      } catch (...) {
        failed(std::current_exception(), "已完成的 Memory Card 记录不存在 · 未重试 provider", [&] {
          d_.host.setState(AppState::error, "记忆终态回执暂时无法读取 · 已保留 exact 身份");
          updateDeferredMemoryReviewMenu();
        });
      }
      return;
    case MemoryCardState::cancelled:
      concealed_.reset();
      binding_.reset();
      recovered_.erase(p.rawValue());
      controller->dismiss();
      askForNextReview();
      return;
  }
}

// Adds a binding at the end of the list. A proposal that is already there keeps its place and its
// first binding, so closing a card twice doesn't count it twice.
void MemoryReviewSurfaces::deferMemoryReview(const ActiveMemoryReviewBinding& binding) {
  if (std::any_of(deferred_.begin(), deferred_.end(),
                  [&](const ActiveMemoryReviewBinding& held) { return held.proposalID == binding.proposalID; })) {
    return;
  }
  deferred_.push_back(binding);
  updateDeferredMemoryReviewMenu();
}

void MemoryReviewSurfaces::removeDeferredMemoryReview(const MemoryProposalID& proposalID) {
  std::erase_if(deferred_, [&](const ActiveMemoryReviewBinding& binding) { return binding.proposalID == proposalID; });
  updateDeferredMemoryReviewMenu();
}

void MemoryReviewSurfaces::updateDeferredMemoryReviewMenu() {
  // Counts what is waiting, not what is on screen: two deferred cards, one queued ticket and one
  // hidden card give 4.
  d_.host.updateDeferredMemoryReviewMenu(static_cast<int>(deferred_.size() + queue_.size() + (concealed_ ? 1 : 0)));
}

// Moves a card from the list to the screen. The binding must not refer into deferred_, because the
// first line erases that entry and the next one still reads the argument. The caller has made sure
// that controller_ is set.
void MemoryReviewSurfaces::showDeferred(const ActiveMemoryReviewBinding& binding, const MemoryCard& card,
                                        AppState state, const std::string& detail) {
  removeDeferredMemoryReview(binding.proposalID);
  binding_ = binding;
  controller_->present(card);
  d_.host.setState(state, detail);
}

void MemoryReviewSurfaces::showNextDeferredMemoryReview() {
  // Lifts the suppression a lease left behind; a lease that is still open blocks on the next line
  // all the same.
  autoPresentationSuppressed_ = false;
  if (selection_ || terminal_ || !memoryReviewSurfaceHasNoCompetingInteraction() || !writer_ || !controller_) return;
  // A hidden card takes precedence over the deferred ones. If it is still bound afterwards, shown
  // or not, the surface is not free and the method ends.
  if (concealed_) restoreConcealedMemoryReviewIfPossible();
  if (binding_) return;
  if (deferred_.empty()) {
    askForNextReview();
    return;
  }
  const std::shared_ptr<MemoryWriteCoordinator> writer = writer_;
  // Each entry gets at most one visit per call, so an unreadable one that moves to the back waits
  // for the next request.
  for (std::size_t visits = deferred_.size(); visits > 0 && !deferred_.empty(); --visits) {
    const ActiveMemoryReviewBinding binding = deferred_.front();
    try {
      const MemoryCard card = writer->card(binding.proposalID);
      if (!binding.matches(card)) std::rethrow_exception(recoveryMismatch());
      switch (card.state) {
        case MemoryCardState::committing:
        case MemoryCardState::reconciliationRequired:
          return showDeferred(binding, card, AppState::error, "记忆操作结果未知 · 仅可 Check Status，不会重试 Save");
        case MemoryCardState::pendingReview:
          // A card can be reopened strictly before its expiry; at the exact moment, or later, it
          // is cancelled. Reopening does not extend the time that is left.
          if (d_.clock.wallNow() < card.expiresAt) {
            return showDeferred(binding, card, AppState::idle, "Memory Card 已重新打开 · Save 前不会写入");
          }
          (void)writer->cancel(binding.proposalID);
          // Follows the cancellation, so if that throws, the entry is still held and the
          // classification below decides what happens to it.
          retireMemoryReviewQueueIdentity(binding.proposalID);
          continue;
        case MemoryCardState::cancelled:
          retireMemoryReviewQueueIdentity(binding.proposalID);
          d_.host.setState(AppState::idle, "记忆操作已取消");
          continue;
        case MemoryCardState::committed:
          if (!writer->committedReceiptReadback(binding.proposalID)) {
            throw context_source_error::invalidResponse("Committed deferred card had no exact receipt.");
          }
          retireMemoryReviewQueueIdentity(binding.proposalID);
          d_.host.setState(AppState::idle, "记忆已保存 · 本机回执已验证");
          continue;
      }
    } catch (...) {
      switch (classifyMemoryReviewDurableReadFailure(std::current_exception())) {
        case MemoryReviewDurableReadFailure::gone:
          retireMissingMemoryReviewIdentity(binding.proposalID);
          d_.host.setState(AppState::error, "Memory Card 已不存在 · 未触发 provider");
          break;
        case MemoryReviewDurableReadFailure::invalid:
          quarantineMemoryReviewIdentity(binding.proposalID, true);
          break;
        case MemoryReviewDurableReadFailure::retry:
          // Rotates the entry only if it is still at the front, so no other card is moved by
          // mistake.
          if (!deferred_.empty() && deferred_.front().proposalID == binding.proposalID) {
            deferred_.erase(deferred_.begin());
            deferred_.push_back(binding);
          }
          d_.host.setState(AppState::error, "Memory Card 暂时无法读取 · 已保留并继续检查其他项");
          break;
      }
    }
  }
  if (!binding_) askForNextReview();
}

// --- Maintenance ---------------------------------------------------------------------------------------------

void MemoryReviewSurfaces::scheduleMemoryProposalMaintenancePage(
    const std::shared_ptr<MemoryWriteCoordinator>& writer, const std::shared_ptr<MemoryCardController>& controller) {
  // One maintenance page runs at a time; a second request is dropped, not queued.
  if (maintenanceTask_.running() || !identicalEnvironment(writer, controller)) return;
  const auto cursor = maintenanceCursor_;
  offMain<MemoryProposalMaintenancePage>(
      maintenanceTask_.start(), [writer, cursor] { return writer->maintainProposalLifecycle(cursor); },
      [writer, controller](MemoryReviewSurfaces& self,
                           std::variant<MemoryProposalMaintenancePage, std::exception_ptr> result) {
        // Cleared first, because the wake job looks at this slot and the next page can't start
        // while it counts as running.
        self.maintenanceTask_.clear();
        if (!self.identicalEnvironment(writer, controller)) return;
        if (auto* error = std::get_if<std::exception_ptr>(&result)) {
          // A passing failure keeps the cursor, so the retry resumes at the same page. Any other
          // failure resets it and waits 300 seconds for a fresh pass, so maintenance does not stop
          // for good as the recovery scan does.
          if (classifyMemoryReviewDurableReadFailure(*error) == MemoryReviewDurableReadFailure::retry) {
            self.notes_.maintenance = "本机生命周期清理暂时不可用；将安全重试（未触发 provider）";
            self.scheduleMemoryProposalMaintenanceRetry(writer, controller);
          } else {
            self.notes_.maintenance = "本机生命周期清理失败（未触发 provider）";
            self.maintenanceCursor_.reset();
            self.scheduleMemoryProposalMaintenanceWake(writer, controller,
                                                       self.d_.clock.wallNow().adding(kMaintenanceInterval.count()));
          }
          self.refreshHealth();
          return;
        }
        const auto& page = std::get<MemoryProposalMaintenancePage>(result);
        self.maintenanceRetryTask_.cancel();
        self.maintenanceRetryAttempt_ = 0;
        self.notes_.maintenance.reset();
        if (page.corruptRecordCount > 0) self.notes_.integrity = "发现损坏本机记录；安全恢复继续";
        self.refreshHealth();
        self.retireSettledConfirmedSaves(page);
        self.maintenanceCursor_ = page.nextCursor;
        // More pages follow one another through the main executor. After the last one the cursor
        // is empty and the next pass is planned 300 seconds ahead.
        if (page.nextCursor) {
          self.d_.main.post([weak = self.weakFactory_.weakPtr(), writer, controller] {
            if (MemoryReviewSurfaces* again = weak.get()) again->scheduleMemoryProposalMaintenancePage(writer, controller);
          });
        } else {
          self.scheduleMemoryProposalMaintenanceWake(writer, controller,
                                                     self.d_.clock.wallNow().adding(kMaintenanceInterval.count()));
        }
      });
}

void MemoryReviewSurfaces::scheduleMemoryProposalMaintenanceRetry(
    const std::shared_ptr<MemoryWriteCoordinator>& writer, const std::shared_ptr<MemoryCardController>& controller) {
  if (maintenanceRetryTask_.running() || !identicalEnvironment(writer, controller)) return;
  // Taken once it is clear that a retry will start. The recovery scan counts its attempts
  // separately, so trouble in one does not slow the other.
  const auto delay = nextRetryDelay(maintenanceRetryAttempt_);
  after(maintenanceRetryTask_, delay, [writer, controller](MemoryReviewSurfaces& self) {
    self.maintenanceRetryTask_.clear();
    self.scheduleMemoryProposalMaintenancePage(writer, controller);
  });
}

// Keeps one timer for the earliest known deadline. With a wake planned for second 300, a card that
// expires at 120 replaces it, and a later request for 200 is then ignored.
void MemoryReviewSurfaces::scheduleMemoryProposalMaintenanceWake(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                                                 const std::shared_ptr<MemoryCardController>& controller,
                                                                 Date deadline) {
  if (!identicalEnvironment(writer, controller)) return;
  const Date now = d_.clock.wallNow();
  // A deadline in the past becomes the present, which gives a delay of zero.
  const Date effective = std::max(now, deadline);
  // Compares with the stored deadline only while the timer runs; a leftover deadline without a
  // timer must not block a new wake.
  if (wakeDeadline_ && !(effective < *wakeDeadline_) && wakeTask_.running()) return;
  wakeTask_.cancel();
  wakeDeadline_ = effective;
  // Limits the delay to 300 seconds. For a deadline 1000 seconds away the timer fires after 300,
  // runs a pass, and that pass plans the next wake. The limit also keeps the nanosecond product at
  // 3e11, well inside 64 bits.
  const double seconds = std::clamp(effective.sinceReference - now.sinceReference, 0.0, double(kMaintenanceInterval.count()));
  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000.0));
  after(wakeTask_, delay, [writer, controller](MemoryReviewSurfaces& self) {
    // Slot and deadline are cleared before anything else, so the calls below can plan a new wake
    // without being measured against this one.
    self.wakeTask_.clear();
    self.wakeDeadline_.reset();
    if (!self.identicalEnvironment(writer, controller)) return;
    // A pass in progress still uses its cursor, so the wake is put off by one second instead of
    // resetting it midway.
    if (self.maintenanceTask_.running()) {
      self.scheduleMemoryProposalMaintenanceWake(writer, controller, self.d_.clock.wallNow().adding(1));
      return;
    }
    // A wake starts again at the first page, because records on pages already visited may have
    // expired since.
    self.maintenanceCursor_.reset();
    self.scheduleMemoryProposalMaintenancePage(writer, controller);
  });
}

}  // namespace roridud
