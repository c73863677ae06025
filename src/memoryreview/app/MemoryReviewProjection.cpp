/*
 * Turns one reviewed voice turn into a memory card, or into a choice of destination first, and
 * then turns the card controller's events into app state, status text and bookkeeping.
 * projectUnifiedMemoryReview checks the privacy epoch, composes the card and takes one of two
 * roads; both record a binding or a selection before the controller shows anything, because the
 * event handlers drop what matches no recorded identity. Before a card handler reports a settled
 * result, it reads the card back through the writer. Failed reads are sorted into gone, invalid
 * and retry, which retire, quarantine or keep the identity. The recovery methods of the same class
 * share binding_, selection_, concealed_ and terminal_, the fields that say what occupies the
 * surface.
 */
#include <exception>

#include "base/Sha256Hex.hpp"
#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReviewComposer.hpp"

namespace roridud {

namespace {

// Passed to all three compose calls, so a card made at once and a card made after a destination
// choice get the same lifetime argument.
constexpr double kProposalTTL = 300;
// Indexed by memoryEffectKey: 0 for a write, 1 for a forget. The words go into the hashed text, so
// a change in their order or spelling changes the resulting keys.
const std::string kMutationWords[] = {"write", "forget"};

// Tests the form of a SHA-256 hex digest: exactly 64 characters from 0-9 and a-f. Uppercase hex
// fails, as does an empty string. It says nothing about what the digest was computed from.
bool isLowerHex64(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives back an exception pointer instead of throwing. The callers rethrow it inside their try
// blocks, so an identity mismatch reaches the same failure classification as a failed read.
std::exception_ptr confirmationMismatchError() { return std::make_exception_ptr(ContextSourceError(ContextSourceErrorCode::confirmationMismatch)); }

}  // namespace

// Compares the five fields that fix what a card is about. The card's state and expiry are left out
// on purpose of use: a binding has to keep matching while its card moves from pendingReview to
// committed.
bool ActiveMemoryReviewBinding::matches(const MemoryCard& card) const {
  return card.proposalID == proposalID && card.destination.sourceID == destinationSourceID &&
         card.mutation == mutation && card.exactRecordID == exactRecordID && card.originTurn == originTurn;
}

// Builds a repeatable key for one memory effect: the same mutation and receipt fields give the
// same hash, so a commit reported twice carries one key. An absent citation or revision still
// takes its place as an empty part, which means absent and empty text hash alike while the later
// parts keep their positions.
std::string memoryEffectKey(MemoryCardMutation mutation, const MemoryCommitReceipt& receipt) {
  const ContextMutationReceipt& source = receipt.sourceReceipt;
  // The part list holds pointers, so the empty text used for an absent value has to be an object
  // that lives through the loop.
  const std::string none;
  std::string material = "roridud.memory-effect.v1";
  for (const std::string* part : {&kMutationWords[mutation == MemoryCardMutation::forget ? 1 : 0], &source.sourceID,
                                  &source.idempotencyKey, &source.recordID, source.citation ? &*source.citation : &none,
                                  source.revision ? &*source.revision : &none}) {
    // The separator keeps part borders in the hash. Without it, "ab" followed by "c" and "a"
    // followed by "bc" would yield the same text.
    material += '\x1f';
    material += *part;
  }
  return crypto::sha256Hex(std::string_view(material));
}

MemoryReviewSurfaces::MemoryReviewSurfaces(Dependencies dependencies) : d_(std::move(dependencies)) {}

// Cancels the six task slots and then detaches the event handler, since the controller is shared
// and may live longer than this object. Work already running elsewhere is not interrupted; its
// completion finds the weak pointer empty and does nothing.
MemoryReviewSurfaces::~MemoryReviewSurfaces() {
  for (TaskSlot* slot : {&scanTask_, &recoveryRetryTask_, &readbackRetryTask_, &maintenanceTask_,
                         &maintenanceRetryTask_, &wakeTask_}) {
    slot->cancel();
  }
  if (controller_) controller_->onEvent = nullptr;
}

// A weaker test than memoryReviewSurfaceHasNoCompetingInteraction, which also looks at leases and
// voice interaction. It decides whether a status line may be replaced, not whether a card may be
// shown.
bool MemoryReviewSurfaces::quiet() const { return !d_.host.activeSessionTurn() && !d_.host.captureRunning(); }

// Drops the message when a turn or a capture is active; it is not kept for later. Handlers whose
// message has to appear regardless call setState directly.
void MemoryReviewSurfaces::quietState(AppState state, const std::string& detail) {
  if (quiet()) d_.host.setState(state, detail);
}

void MemoryReviewSurfaces::refreshHealth() { d_.host.refreshHealthLines(); }

// Compares pointers, and a missing writer or controller fails even against a null argument.
// Delayed work captures the pair it started with and uses this test to discard results that belong
// to a replaced pair.
bool MemoryReviewSurfaces::identicalEnvironment(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                                const std::shared_ptr<MemoryCardController>& controller) const {
  return writer_ != nullptr && writer == writer_ && controller_ != nullptr && controller == controller_;
}

// Installs a new writer and controller pair. The old controller loses its handler before the new
// one is built, so its late events can't act on state that now belongs to the new pair. Timers and
// scans that captured the old pair fail identicalEnvironment from here on.
void MemoryReviewSurfaces::configureMemoryCardController(std::shared_ptr<MemoryWriteCoordinator> writer) {
  writer_ = std::move(writer);
  if (controller_) controller_->onEvent = nullptr;
  auto controller = std::make_shared<MemoryCardController>(writer_, d_.surface, d_.main, d_.background, d_.clock);
  // The handler holds a weak pointer because the controller is shared: an event raised after this
  // object is gone becomes a no-op.
  controller->onEvent = [weak = weakFactory_.weakPtr()](const MemoryCardControllerEvent& event) {
    if (MemoryReviewSurfaces* self = weak.get()) self->handleMemoryCardControllerEvent(event);
  };
  controller_ = std::move(controller);
}

// Takes the identity that later reads are measured against. The origin turn is built from the turn
// and the review, not copied from the card, so matches() compares the stored card with an
// independent source for that field.
ActiveMemoryReviewBinding MemoryReviewSurfaces::voiceBinding(const MemoryCard& card, const TurnReference& turn,
                                                             const MemoryVoiceTurnReview& review,
                                                             std::uint64_t privacyEpoch) const {
  ActiveMemoryReviewBinding binding;
  binding.proposalID = card.proposalID;
  binding.originTurn = MemoryOriginTurn{turn.idString(), std::uint64_t{turn.generation},
                                        review.review.identity.conversationID()};
  binding.origin = ActiveMemoryReviewOrigin{ActiveMemoryReviewOrigin::Voice{privacyEpoch, review.receiptDigest}};
  binding.destinationSourceID = card.destination.sourceID;
  binding.mutation = card.mutation;
  binding.exactRecordID = card.exactRecordID;
  return binding;
}

// Passes the gates in order: free surface, valid permit, writer and controller present,
// composition. A refusal at any gate still shows the result slip, so the turn's text reaches the
// user together with the reason. No member changes until one of the two roads is taken.
void MemoryReviewSurfaces::projectUnifiedMemoryReview(const MemoryVoiceTurnReview& review,
                                                      const TurnFinalResult& sourceResult,
                                                      const TurnReference& expected, PrivacyEffectPermit privacyPermit,
                                                      std::uint64_t privacyEpoch) {
  // Prefers the transcript of the review, then the raw text, then the final text. With an empty
  // transcript and a raw text of "note this", the slip shows "note this".
  const std::string slipText = !review.authoritativeTranscript.empty() ? review.authoritativeTranscript
                               : !sourceResult.rawText.empty()         ? sourceResult.rawText
                                                                       : sourceResult.finalText;
  const auto refuse = [&](const std::string& detail) {
    d_.host.showResultSlip(slipText, sourceResult, expected, detail);
  };
  // One review holds the surface at a time. Overwriting binding_ would orphan the earlier card,
  // because its events are compared with the id in binding_ and would no longer match.
  if (binding_ || selection_) return refuse("上一项记忆目标选择或 Memory Card 仍在处理；本轮未创建新提案");
  // The host's consent is not enough: the fence has to return the permit's own epoch, and the
  // caller's epoch has to equal it too. A permit of epoch 7 fails once the fence answers 8 for it,
  // and also when the caller passes 6.
  const bool permitHolds = d_.host.acceptsPrivacyEffect(privacyPermit, expected) &&
                           d_.fence->acceptedEpoch(privacyPermit) == privacyPermit.epoch &&
                           privacyPermit.epoch == privacyEpoch;
  if (!permitHolds || !writer_ || !controller_) {
    return refuse("Memory Card 本地确认面不可用；本轮没有写入任何记忆库");
  }
  // Local shared copies keep the pair alive to the end of this call, even if a call made on the
  // way replaces the members. The proposing adapter below refers to the writer.
  const std::shared_ptr<MemoryCardController> controller = controller_;
  const std::shared_ptr<MemoryWriteCoordinator> writer = writer_;
  MemoryWriteCoordinatorProposing proposing(*writer);
  const MemoryVoiceTurnReviewComposer composer(proposing);
  const std::uint64_t epoch = privacyPermit.epoch;
  std::optional<MemoryCard> card;
  std::optional<MemoryDestinationSelectionCard> choice;
  try {
    // A forget is composed without a destination. A write first has to collect the candidates.
    if (review.mutation == MemoryCardMutation::forget) {
      card = composer.compose(review, expected, epoch, std::nullopt, kProposalTTL);
    } else {
      const auto candidates = composer.destinationCandidates(review, expected, epoch);
      auto selection = memoryDestinationSelectionCard(review, candidates, Uuid::random());
      if (!selection) {
        throw MemoryVoiceTurnReviewCompositionFailure{MemoryVoiceTurnReviewCompositionError::invalidDestinationCatalog};
      }
      // A single candidate leaves nothing to choose, so its card is composed at once. With three
      // candidates no card exists yet; handleSelectionEvent composes it after the user picks one.
      if (selection->candidates.size() == 1) {
        card = composer.compose(review, expected, epoch, selection->candidates.front(), kProposalTTL);
      } else {
        choice = std::move(selection);
      }
    }
  } catch (...) {
    // Neither binding_ nor selection_ has been set when composition throws, so there is no review
    // state to roll back and the slip is enough.
    d_.host.log("Memory Card composition 拒绝；未取得目标记忆写入权限");
    return refuse("记忆目标或确认凭据不唯一；本轮没有写入任何记忆库");
  }
  if (choice) {
    return presentSelectionRoad(*choice, review, sourceResult, expected, privacyPermit, controller, slipText);
  }
  // Ownership of the bounded conversation is read before the turn is settled, so the decision to
  // stop it rests on the state from before that call.
  presentCardRoad(*card, expected, review, epoch, d_.host.boundedConversationOwns(expected), controller);
}

void MemoryReviewSurfaces::presentCardRoad(const MemoryCard& card, const TurnReference& expected,
                                           const MemoryVoiceTurnReview& review, std::uint64_t epoch, bool boundedOwns,
                                           const std::shared_ptr<MemoryCardController>& controller) {
  // Has to come before present(): the event handler returns when binding_ is empty, so a
  // reviewVisible event raised during presentation would be lost.
  binding_ = voiceBinding(card, expected, review, epoch);
  // Asks for maintenance no later than the card's expiry. The scheduler ignores the request if an
  // earlier wake is already running, and the controller test skips it if the pair has changed.
  if (writer_ && controller_ == controller) scheduleMemoryProposalMaintenanceWake(writer_, controller, card.expiresAt);
  controller->present(card);
  // If the turn can't be settled, its card must not stay open for confirmation, so it goes down
  // the same path as an interruption.
  if (!d_.host.settleDeliveredTurn(expected)) {
    cancelActiveMemoryReviewForBoundary();
    return;
  }
  d_.host.setState(AppState::idle, card.mutation == MemoryCardMutation::forget
                                       ? "Memory Card 等待确认 · Forget 前不会删除"
                                       : "Memory Card 等待确认 · Save 前不会写入");
  if (boundedOwns) d_.host.stopBoundedConversationForVoiceTurn();
}

// Shows the destination choice and keeps with it everything it was authorized under: permit,
// epoch, boundary generation, writer and controller. memoryDestinationSelectionIsCurrent compares
// these again when the user acts.
void MemoryReviewSurfaces::presentSelectionRoad(const MemoryDestinationSelectionCard& card,
                                                const MemoryVoiceTurnReview& review,
                                                const TurnFinalResult& sourceResult, const TurnReference& expected,
                                                PrivacyEffectPermit permit,
                                                const std::shared_ptr<MemoryCardController>& controller,
                                                const std::string& slipText) {
  const bool boundedOwns = d_.host.boundedConversationOwns(expected);
  selectionPresentation_.reset();
  selection_ = ActiveMemoryDestinationSelection{card,         review, expected, permit, permit.epoch,
                                                d_.host.acceptedPhysicalFnBoundaryGeneration(), writer_, controller};
  // Clears the selection before dismissing, so that an event caused by the dismissal finds nothing
  // to act on.
  const auto withdraw = [&](const std::string& detail) {
    selection_.reset();
    selectionPresentation_.reset();
    controller->dismiss();
    d_.host.showResultSlip(slipText, sourceResult, expected, detail);
  };
  if (!controller->presentDestinationSelection(card)) {
    return withdraw("记忆目标选择面无法安全显示；本轮没有写入任何记忆库");
  }
  const auto presentation = controller->destinationSelectionPresentationBinding(card);
  // Presentation can run handleSelectionEvent, which may reject the selection and clear it, so the
  // identity is tested again afterwards. The presentation binding is required as well, since
  // without it no later receipt would pass.
  if (!selection_ || selection_->card.selectionID != card.selectionID || !presentation) {
    return withdraw("记忆目标选择凭据在显示时失效；本轮没有写入任何记忆库");
  }
  selectionPresentation_ = presentation;
  if (!d_.host.settleDeliveredTurn(expected)) {
    cancelActiveMemoryReviewForBoundary();
    return;
  }
  d_.host.setState(AppState::idle, "请选择记忆目标 · 选择与 Save 前不会写入");
  if (boundedOwns) d_.host.stopBoundedConversationForVoiceTurn();
}

// Blocks automatic presentation while a transition runs. Leases are held by id, so several may
// overlap, and the suppression flag stays set after this call until another step clears it.
Uuid MemoryReviewSurfaces::beginMemoryReviewTransitionLease() {
  const Uuid lease = Uuid::random();
  autoPresentationSuppressed_ = true;
  leases_.insert(lease.lowercaseString());
  return lease;
}

// Ending a lease twice, or one that was not begun, does nothing. With two open leases, ending the
// first does call the re-evaluation, but that finds leases_ not empty and leaves suppression in
// place.
void MemoryReviewSurfaces::endMemoryReviewTransitionLease(const Uuid& lease) {
  if (leases_.erase(lease.lowercaseString()) > 0) reevaluateMemoryReviewSurfaceAfterInteraction();
}

// Checks that nothing the choice relied on has changed since it was shown. For example, a
// selection recorded at boundary generation 4 fails once the host reports 5. A binding_ that
// appeared meanwhile also fails it, because the surface is then taken. The permit is asked about
// without a turn, unlike in projectUnifiedMemoryReview.
bool MemoryReviewSurfaces::memoryDestinationSelectionIsCurrent(const ActiveMemoryDestinationSelection& selection) const {
  const MemoryDestinationSelectionCard& card = selection.card;
  return card.hasValidBinding() && !binding_ && controller_ && controller_ == selection.controller && writer_ &&
         writer_ == selection.writer &&
         selection.fnBoundaryGeneration == d_.host.acceptedPhysicalFnBoundaryGeneration() &&
         d_.host.acceptsPrivacyEffect(selection.privacyPermit, std::nullopt) &&
         d_.fence->acceptedEpoch(selection.privacyPermit) == selection.privacyPermit.epoch &&
         selection.privacyPermit.epoch == selection.privacyEpoch &&
         card.originTurn.turnID == selection.sourceTurn.idString() &&
         card.originTurn.generation == std::uint64_t{selection.sourceTurn.generation} &&
         card.privacyEpoch == selection.privacyPermit.epoch &&
         card.voiceReviewReceiptDigest == selection.review.receiptDigest;
}

// The id test keeps a late rejection of one selection from taking down a newer one. Pass a copy,
// not a reference into selection_: the reset below would destroy the object while its controller
// is still needed.
void MemoryReviewSurfaces::rejectMemoryDestinationSelection(const ActiveMemoryDestinationSelection& selection,
                                                            const std::string& detail) {
  if (!selection_ || selection_->card.selectionID != selection.card.selectionID) return;
  const std::shared_ptr<MemoryCardController> controller = selection.controller;
  selection_.reset();
  selectionPresentation_.reset();
  if (controller) controller->dismiss();
  if (quiet()) d_.host.setState(AppState::error, detail);
}

// --- Card events ---------------------------------------------------------------------------------------------

MemoryCard MemoryReviewSurfaces::validatedMemoryBrokerCard(const ActiveMemoryReviewBinding& binding) {
  // A missing writer is raised as a store error, so callers handle it through the same
  // classification as a read that failed.
  if (!writer_) throw local_store_error::openFailed("memory_writer_temporarily_unavailable");
  const MemoryCard card = writer_->card(binding.proposalID);
  // The proof depends on where the binding came from. A recovered one carries a ticket, which has
  // to name the same proposal, source and idempotency key, and its card must have left
  // pendingReview. A voice binding is tested for a well-formed receipt digest.
  const bool originHolds = std::visit(
      [&](const auto& origin) {
        using Origin = std::decay_t<decltype(origin)>;
        if constexpr (std::is_same_v<Origin, MemoryReconciliationTicket>) {
          return origin.proposalID == binding.proposalID && origin.sourceID == binding.destinationSourceID &&
                 origin.idempotencyKey == binding.proposalID.rawValue() &&
                 origin.state == MemoryCardState::reconciliationRequired &&
                 card.state != MemoryCardState::pendingReview;
        } else {
          return isLowerHex64(origin.reviewReceiptDigest);
        }
      },
      binding.origin.value);
  if (!originHolds || !binding.matches(card)) std::rethrow_exception(confirmationMismatchError());
  return card;
}

// Decides what a failed read means for the identity. Gone and invalid end the review and move on
// to the next one; retry leaves binding_ in place, because a store that can't be read now says
// nothing about the card.
void MemoryReviewSurfaces::handleMemoryBrokerEventReadFailure(const std::exception_ptr& error,
                                                              const ActiveMemoryReviewBinding& binding,
                                                              bool concealForReadbackRetry,
                                                              const std::string& detail) {
  switch (classifyMemoryReviewDurableReadFailure(error)) {
    case MemoryReviewDurableReadFailure::gone:
      retireMissingMemoryReviewIdentity(binding.proposalID);
      d_.host.setState(AppState::error, "Memory Card 已不存在 · 未触发或重试 provider");
      askForNextReview();
      return;
    case MemoryReviewDurableReadFailure::invalid:
      quarantineMemoryReviewIdentity(binding.proposalID, true);
      askForNextReview();
      return;
    case MemoryReviewDurableReadFailure::retry:
      notes_.readback = "Memory Card 本机回执暂时不可读；将安全重试";
      // With the flag set, the card is hidden and a retry is planned. concealed_ has to be
      // assigned first, since the retry scheduler returns unless binding_ and concealed_ both name
      // this proposal. With the flag clear, the card stays visible and no retry starts.
      if (concealForReadbackRetry) {
        if (controller_) (void)controller_->concealCanonicalMemoryCardForBoundary();
        concealed_ = binding.proposalID;
        scheduleMemoryReviewReadbackRetry(binding.proposalID);
      }
      updateDeferredMemoryReviewMenu();
      refreshHealth();
      quietState(AppState::error, detail);
      return;
  }
}

void MemoryReviewSurfaces::handleMemoryCardControllerEvent(const MemoryCardControllerEvent& event) {
  using Kind = MemoryCardControllerEvent::Kind;
  // Has to run before the binding_ test below: handleCommitted has already cleared binding_ by the
  // time the user closes a finished card, and terminal_ is what still remembers it.
  if (event.kind == Kind::dismissed && terminal_ && event.proposalID == terminal_) {
    recovered_.erase(terminal_->rawValue());
    terminal_.reset();
    askForNextReview();
    return;
  }
  // Selection events arrive while no card is bound, so they branch off before the test that drops
  // events without a binding.
  switch (event.kind) {
    case Kind::destinationSelectionVisible:
    case Kind::destinationSelected:
    case Kind::destinationSelectionCancelled:
      return handleSelectionEvent(event);
    default:
      break;
  }
  if (!binding_) return;
  // A copy, because the handlers below reset binding_, and a reference into it would dangle.
  const ActiveMemoryReviewBinding binding = *binding_;
  const MemoryProposalID& p = binding.proposalID;
  // Reads the card and requires `state`; a read failure goes to the handling of its row.
  const auto readIn = [&](std::initializer_list<MemoryCardState> states, const std::string& detail,
                          bool conceal) -> std::optional<MemoryCard> {
    try {
      MemoryCard card = validatedMemoryBrokerCard(binding);
      for (const MemoryCardState state : states) {
        if (card.state == state) return card;
      }
      throw ContextSourceError(ContextSourceErrorCode::memoryCardNotSavable);
    } catch (...) {
      handleMemoryBrokerEventReadFailure(std::current_exception(), binding, conceal, detail);
      return std::nullopt;
    }
  };
  switch (event.kind) {
    case Kind::reviewVisible:
      if (event.proposalID != p) return;
      if (readIn({MemoryCardState::pendingReview}, "Memory Card 暂时无法复验 · 未触发额外 provider", false)) {
        d_.host.recordObserverEvent({SignedAppObserverV2EventName::memoryReviewVisible, std::nullopt, std::nullopt, std::nullopt, true, true});
      }
      return;
    case Kind::actionIssued:
      // The mutation has to match too, so a forget action isn't recorded against a save card that
      // carries the same id.
      if (event.proposalID != p || event.mutation != binding.mutation) return;
      if (readIn({MemoryCardState::pendingReview}, "Memory Card 操作凭据暂时无法复验 · 保留精确身份", false)) {
        const bool forget = binding.mutation == MemoryCardMutation::forget;
        d_.host.recordObserverEvent(
            {forget ? SignedAppObserverV2EventName::memoryForget : SignedAppObserverV2EventName::memorySave, forget ? "forget" : "save", std::nullopt, std::nullopt, true,
             std::nullopt});
      }
      return;
    case Kind::committed:
      // Goes on without comparing event.proposalID, because handleCommitted checks the ids inside
      // the receipt itself.
      if (event.receipt) handleCommitted(*event.receipt);
      return;
    case Kind::cancelled:
      if (event.proposalID != p) return;
      // Here a failed read hides the card and retries, unlike for the two events above: the
      // cancellation may have taken effect, so the card should not stay open for action until that
      // is known.
      if (readIn({MemoryCardState::cancelled}, "Memory Card 取消回执暂时无法复验 · 未触发 provider", true)) {
        // A check that proved the confirmed save never reached the local store cancelled it: nothing was
        // written, and nothing will be without the user.
        if (event.ticket) d_.host.setState(AppState::error, "已确认的记忆未写入 · 已取消，不会重试 Save");
        confirmCancelled(p);
      }
      return;
    case Kind::reconciliationRequired:
      if (event.ticket) handleReconciliationRequired(*event.ticket);
      return;
    case Kind::failed:
      if (event.proposalID == p) handleFailed(p);
      return;
    case Kind::dismissed:
      if (event.proposalID == p) handleDismissed(p);
      return;
    default:
      return;
  }
}

// Matches the event to the open selection and then shows, cancels or composes. A visible event
// carries the id itself, the other two carry it in their receipt; an event without an id, or with
// another one, is dropped.
void MemoryReviewSurfaces::handleSelectionEvent(const MemoryCardControllerEvent& event) {
  using Kind = MemoryCardControllerEvent::Kind;
  if (!selection_) return;
  const std::optional<Uuid> id =
      event.kind == Kind::destinationSelectionVisible
          ? event.selectionID
          : (event.selectionReceipt ? std::optional(event.selectionReceipt->selectionID) : std::nullopt);
  if (!id || *id != selection_->card.selectionID) return;
  // Copied because the branches below clear selection_ and still need its contents afterwards.
  const ActiveMemoryDestinationSelection selection = *selection_;
  if (event.kind == Kind::destinationSelectionVisible) {
    if (!memoryDestinationSelectionIsCurrent(selection)) {
      rejectMemoryDestinationSelection(selection, "记忆目标选择凭据已失效；未创建 Memory Card、未写入");
    }
    return;
  }
  const MemoryDestinationSelectionReceipt& receipt = *event.selectionReceipt;
  // The receipt has to fit both what the controller actually displayed and the card's own
  // contents. If no presentation was recorded, the result is false.
  const bool receiptBound = selectionPresentation_ && selectionPresentation_->validates(receipt, selection.card) &&
                            receipt.hasValidBinding(selection.card);
  if (event.kind == Kind::destinationSelectionCancelled) {
    if (receiptBound && receipt.decision.isCancelled()) {
      selection_.reset();
      selectionPresentation_.reset();
      quietState(AppState::idle, "已取消记忆目标选择 · 未写入");
    } else {
      rejectMemoryDestinationSelection(selection, "记忆目标取消凭据异常；未创建 Memory Card、未写入");
    }
    return;
  }
  const std::string changed = "记忆目标授权已变化；未创建 Memory Card、未写入，请重新发起";
  // Time passes between showing the choice and answering it, so the authorization is tested again.
  // A cancelled decision inside a selected event is a contradiction and is rejected as well.
  if (!memoryDestinationSelectionIsCurrent(selection) || !receiptBound || receipt.decision.isCancelled()) {
    return rejectMemoryDestinationSelection(selection, changed);
  }
  std::optional<MemoryCard> card;
  try {
    // Uses the writer stored with the selection; the check above has just shown that it is still
    // the current one.
    MemoryWriteCoordinatorProposing proposing(*selection.writer);
    const MemoryVoiceTurnReviewComposer composer(proposing);
    card = composer.compose(selection.review, selection.sourceTurn, selection.privacyEpoch, selection.card, receipt,
                            kProposalTTL);
  } catch (...) {
    d_.host.log("记忆目标选择复验失败；未创建 Memory Card 或触发 provider");
    return rejectMemoryDestinationSelection(selection, changed);
  }
  // The selection is cleared only after composition succeeded, since the rejection path needs it
  // in place to match the id. It gives way before binding_ is set, so the two don't hold the
  // surface together.
  selection_.reset();
  selectionPresentation_.reset();
  binding_ = voiceBinding(*card, selection.sourceTurn, selection.review, selection.privacyEpoch);
  if (writer_ && controller_ == selection.controller) {
    scheduleMemoryProposalMaintenanceWake(writer_, selection.controller, card->expiresAt);
  }
  selection.controller->present(*card);
  quietState(AppState::idle, "Memory Card 等待确认 · Save 前不会写入");
}

// Needs binding_ to be set, which the event handler has tested before calling. Success is
// projected after two proofs: the receipt belongs to this binding, and the store returns the same
// receipt.
void MemoryReviewSurfaces::handleCommitted(const MemoryCommitReceipt& receipt) {
  const ActiveMemoryReviewBinding binding = *binding_;
  const MemoryProposalID& p = binding.proposalID;
  const ContextMutationReceipt& source = receipt.sourceReceipt;
  // The idempotency key has to be the proposal id. A forget also has to name the exact record that
  // was bound; for a write that last test passes, whatever record id the receipt brings.
  const bool belongs = receipt.proposalID == p && source.sourceID == binding.destinationSourceID &&
                       source.idempotencyKey == p.rawValue() &&
                       (binding.mutation != MemoryCardMutation::forget ||
                        (binding.exactRecordID && *binding.exactRecordID == source.recordID));
  // A foreign receipt proves nothing about this card, so binding_ is kept and the card stays
  // available for checking.
  if (!belongs) {
    d_.host.log("Memory Card commit receipt 身份不匹配；不投影成功");
    d_.host.setState(AppState::error, "记忆回执身份异常；请保留卡片并核对");
    return;
  }
  try {
    const MemoryCard card = validatedMemoryBrokerCard(binding);
    if (card.state != MemoryCardState::committed) std::rethrow_exception(confirmationMismatchError());
    // The stored receipt has to equal the one in the event. A missing or different one counts as a
    // mismatch, not as success.
    const auto readback = writer_->committedReceiptReadback(p);
    if (!readback || !(*readback == receipt)) std::rethrow_exception(confirmationMismatchError());
  } catch (...) {
    handleMemoryBrokerEventReadFailure(std::current_exception(), binding, true,
                                       "记忆终态回执暂时无法复验 · 不会重试 provider");
    return;
  }
  // Has to run before the fields below are reset: it returns early when none of them names the
  // proposal, and the retry timer would then stay armed.
  clearMemoryReviewReadbackRetry(p);
  // Remembered now because concealed_ is cleared before the value is used.
  const bool hidden = concealed_ == p;
  const bool forget = binding.mutation == MemoryCardMutation::forget;
  d_.host.recordObserverEvent({SignedAppObserverV2EventName::memoryEffectBoundary, std::nullopt, memoryEffectKey(binding.mutation, receipt),
                               forget ? "delete" : "write", true, std::nullopt});
  concealed_.reset();
  binding_.reset();
  removeDeferredMemoryReview(p);
  recovered_.erase(p.rawValue());
  // A hidden card can't be closed by the user, so the surface is freed at once. A visible one
  // becomes terminal_ and holds the surface until its dismissed event arrives.
  if (hidden) {
    terminal_.reset();
    if (controller_) controller_->dismiss();
    askForNextReview();
  } else {
    terminal_ = p;
  }
  // Dropping the id above may have freed a place in recovered_, so a scan that paused at the limit
  // can go on.
  if (!scanFinished_ && writer_ && controller_) scheduleEffectUnknownMemoryRecoveryPage(writer_, controller_);
  quietState(AppState::idle, forget ? "指定记忆已忘记 · 墓碑已确认" : "记忆已保存 · 回执已验证");
}

// Shared ending for a cancellation that has been read back. binding_ is cleared before dismiss(),
// so a dismissed event from that call finds no binding and does not defer the card again. The id
// passed in must not refer into binding_ or concealed_, which are reset here.
void MemoryReviewSurfaces::confirmCancelled(const MemoryProposalID& p) {
  clearMemoryReviewReadbackRetry(p);
  d_.host.recordObserverEvent({SignedAppObserverV2EventName::memoryCancel, "cancel", std::nullopt, std::nullopt, true, std::nullopt});
  if (concealed_ == p) concealed_.reset();
  binding_.reset();
  removeDeferredMemoryReview(p);
  recovered_.erase(p.rawValue());
  if (controller_) controller_->dismiss();
  askForNextReview();
}

// Handles a write whose outcome is unknown. binding_ is kept, so the card can still be asked for
// its status, and nothing here saves again.
void MemoryReviewSurfaces::handleReconciliationRequired(const MemoryReconciliationTicket& ticket) {
  const ActiveMemoryReviewBinding binding = *binding_;
  const MemoryProposalID& p = binding.proposalID;
  if (ticket.proposalID != p || ticket.sourceID != binding.destinationSourceID ||
      ticket.idempotencyKey != p.rawValue() || ticket.state != MemoryCardState::reconciliationRequired) {
    d_.host.log("Memory Card reconciliation ticket 身份不匹配");
    d_.host.setState(AppState::error, "记忆写入状态未知；回执身份需要核对");
    return;
  }
  try {
    const MemoryCard card = validatedMemoryBrokerCard(binding);
    // committing is accepted beside reconciliationRequired, because both mean that the outcome has
    // not been settled in the store.
    if (card.state != MemoryCardState::committing && card.state != MemoryCardState::reconciliationRequired) {
      throw ContextSourceError(ContextSourceErrorCode::memoryCardNotSavable);
    }
  } catch (...) {
    handleMemoryBrokerEventReadFailure(std::current_exception(), binding, true, "记忆状态暂时无法复验 · 不会重试 Save");
    return;
  }
  clearMemoryReviewReadbackRetry(p);
  quietState(AppState::error, "记忆写入状态未知 · 仅可 Check Status，不会重试 Save");
  restoreConcealedMemoryReviewIfPossible();
}

// A failed event does not say how far the operation got, so the stored state decides. Settled
// states are replayed as ordinary events, which gives them the same checks and cleanup as if the
// controller had reported them.
void MemoryReviewSurfaces::handleFailed(const MemoryProposalID& p) {
  const ActiveMemoryReviewBinding binding = *binding_;
  const std::string detail = "Memory Card 本机状态暂时无法读取 · 已保留精确身份";
  std::optional<MemoryCard> card;
  try {
    card = validatedMemoryBrokerCard(binding);
  } catch (...) {
    handleMemoryBrokerEventReadFailure(std::current_exception(), binding, true, detail);
    return;
  }
  clearMemoryReviewReadbackRetry(p);
  switch (card->state) {
    case MemoryCardState::pendingReview:
      quietState(AppState::error, "Memory Card 操作失败；可取消提案或关闭");
      restoreConcealedMemoryReviewIfPossible();
      return;
    case MemoryCardState::committing:
    case MemoryCardState::reconciliationRequired:
      d_.host.setState(AppState::error, "记忆写入状态未知 · 仅可 Check Status，不会重试 Save");
      restoreConcealedMemoryReviewIfPossible();
      return;
    case MemoryCardState::cancelled:
      // Replayed without a ticket, so the message about a confirmed save that was not written does
      // not appear.
      handleMemoryCardControllerEvent(
          MemoryCardControllerEvent{MemoryCardControllerEvent::Kind::cancelled, p, {}, {}, {}, {}, {}});
      return;
    case MemoryCardState::committed:
      try {
        const auto receipt = writer_ ? writer_->committedReceiptReadback(p) : std::nullopt;
        if (!receipt) throw context_source_error::invalidResponse("Committed Memory Card had no exact receipt.");
        // The controller has to accept the receipt for display before the commit is replayed; a
        // refusal is treated as a mismatch.
        if (!controller_ || !controller_->presentVerifiedCommitReceipt(*receipt)) std::rethrow_exception(confirmationMismatchError());
        handleMemoryCardControllerEvent(
            MemoryCardControllerEvent{MemoryCardControllerEvent::Kind::committed, p, {}, {}, {}, *receipt, {}});
      } catch (...) {
        handleMemoryBrokerEventReadFailure(std::current_exception(), binding, true, detail);
      }
      return;
  }
}

// Closing a card is not cancelling it. An unfinished card moves to the deferred list with its
// binding, while a settled one is removed from the lists.
void MemoryReviewSurfaces::handleDismissed(const MemoryProposalID& p) {
  const ActiveMemoryReviewBinding binding = *binding_;
  if (concealed_ == p) concealed_.reset();
  // Frees the surface before the read. From here on, the local copy is the one record of this
  // identity until it is deferred or dropped.
  binding_.reset();
  // Without a writer the state can't be read, so the card is treated as unfinished and kept.
  if (!writer_) {
    deferMemoryReview(binding);
    askForNextReview();
    return;
  }
  try {
    const MemoryCard card = writer_->card(p);
    if (!binding.matches(card)) std::rethrow_exception(confirmationMismatchError());
    switch (card.state) {
      case MemoryCardState::pendingReview:
      case MemoryCardState::committing:
      case MemoryCardState::reconciliationRequired:
        deferMemoryReview(binding);
        break;
      case MemoryCardState::committed:
        // A committed state without a stored receipt is not reported as saved; it is thrown into
        // the classification below.
        if (!writer_->committedReceiptReadback(p)) {
          throw context_source_error::invalidResponse("Committed dismissed card had no exact receipt.");
        }
        recovered_.erase(p.rawValue());
        removeDeferredMemoryReview(p);
        d_.host.setState(AppState::idle, "记忆已保存 · 本机回执已验证");
        break;
      case MemoryCardState::cancelled:
        recovered_.erase(p.rawValue());
        removeDeferredMemoryReview(p);
        break;
    }
  } catch (...) {
    switch (classifyMemoryReviewDurableReadFailure(std::current_exception())) {
      case MemoryReviewDurableReadFailure::gone:
        retireMissingMemoryReviewIdentity(p);
        d_.host.setState(AppState::error, "Memory Card 已不存在 · 未触发 provider");
        break;
      case MemoryReviewDurableReadFailure::invalid:
        quarantineMemoryReviewIdentity(p, true);
        break;
      case MemoryReviewDurableReadFailure::retry:
        // binding_ is already empty here, so keeping the identity means putting it on the deferred
        // list, where handleMemoryBrokerEventReadFailure can simply leave it bound.
        deferMemoryReview(binding);
        d_.host.setState(AppState::error, "Memory Card 暂时无法读取 · 已保留待处理项");
        break;
    }
  }
  askForNextReview();
}

}  // namespace roridud
