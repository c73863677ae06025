/*
 * Drives a memory card controller against a scripted coordinator, a hand-moved clock and a
 * surface, and checks the phase, events and visibility that result. A case scripts the
 * coordinator's answers, presents a card, performs an action under the current presentation ID and
 * then calls run() so that the queued work can deliver its result. Work started before run() stays
 * in flight, which lets a case replace a card or press twice. Unscripted coordinator calls serve
 * as failures. The last test instead feeds outcomes straight to mergeDurableMemoryOutcome, which
 * weighs them against the stored card and receipt.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "MemoryReviewTestSupport.hpp"

namespace roridud::memoryreview_test {
namespace {

using Kind = MemoryCardControllerEvent::Kind;
using enum MemoryCardPhase;
using namespace std::chrono_literals;

// Works on its own copy, so the caller's card keeps its text. The result is what a completed
// cancellation must look like: the expiry tests below show that a cancelled card still holding its
// content counts as a failed withdrawal.
MemoryCard scrubbed(MemoryCard card, MemoryCardState state) {
  card.exactContent.clear();
  card.state = state;
  return card;
}

// Keeps order and duplicates but drops the payloads (mutation, ticket), so a whole run can be
// compared with one list and an extra or missing event fails the comparison.
std::vector<Kind> kinds(const std::vector<MemoryCardControllerEvent>& events) {
  std::vector<Kind> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

// One scenario: `presented` is shown and settled first, then `trigger` acts on the harness, and
// the remaining fields describe what must hold once the work has run.
struct TransitionRow {
  std::string name;
  MemoryCard presented;
  std::function<void(ControllerHarness&)> trigger;
  std::optional<MemoryCardPhase> phase;  // none: nothing is presented afterwards
  // The complete log since the harness was made, so a card presented for review begins with
  // reviewVisible, while cards presented in the other states used here log nothing on
  // presentation.
  std::vector<Kind> events;
  // Checked apart from the phase because the two can disagree: a review cancelled by a boundary
  // still has the phase cancelled while its surface stays hidden.
  bool visible = true;
};

// Acts for whatever is presented at this moment, so the ID always matches. value() throws when
// nothing is presented, so call it only while a card is up. Tests that need the operation still in
// flight call perform() themselves, because this helper runs it to its end.
void press(ControllerHarness& h, MemoryCardUIAction action) {
  h.controller.perform(action, h.controller.presentationID().value());
  h.run();
}

// The row lambdas mostly capture the local cards by reference, so those cards must stay declared
// ahead of the table and unchanged until the loop has finished.
TEST(MemoryCardController, EveryTransitionLandsInItsPhaseWithItsEvents) {
  const MemoryCard pending = card();
  const MemoryCard committedCard = inState(pending, MemoryCardState::committed);
  // Builds a trigger whose save fails because onSave is left unscripted; the card re-read
  // afterwards then decides the phase. `reread` is captured by value at both levels since the
  // parameter is gone by the time the row runs.
  auto failingSave = [](MemoryCard reread) {
    return [reread](ControllerHarness& h) {
      h.coordinator->onCard = [reread] { return reread; };
      press(h, MemoryCardUIAction::save);
    };
  };
  // An expiry equal to kNow already counts as past, so the re-read makes the controller withdraw
  // the proposal instead of offering it as failed.
  MemoryCard expiredReread = pending;
  expiredReread.expiresAt = kNow;
  // Differs from the committed card in the display name alone, which is enough to keep a commit
  // from being shown as proven.
  MemoryCard otherDisplay = committedCard;
  otherDisplay.destination.displayName = "Another memory";

  const std::vector<TransitionRow> rows{
      {"pending review is reviewed", pending, [](ControllerHarness&) {}, review, {Kind::reviewVisible}},
      {"committing needs a status check", inState(pending, MemoryCardState::committing), [](ControllerHarness&) {},
       reconciliationRequired, {}},
      {"a stored commit is unverified until its receipt is proven", committedCard, [](ControllerHarness&) {},
       terminalUnverified, {}},
      {"a cancelled proposal shows cancelled", inState(pending, MemoryCardState::cancelled),
       [](ControllerHarness&) {}, cancelled, {}},
      {"a proven receipt shows committed", committedCard,
       [&](ControllerHarness& h) { EXPECT_TRUE(h.controller.presentVerifiedCommitReceipt(receipt(committedCard))); },
       committed, {}},
      {"a failed boundary cancellation shows failed", pending,
       [&](ControllerHarness& h) { EXPECT_TRUE(h.controller.presentBoundaryCancellationFailure(pending)); }, failed,
       {Kind::reviewVisible}},
      {"a save proven by the store commits", pending,
       [&](ControllerHarness& h) {
         // Showing a commit takes three agreeing answers: the save's receipt, a durable card in
         // state committed, and a read-back receipt equal to the first.
         h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
         // The store's copy comes back without its text, and that difference alone must not block
         // the commit, unlike the changed display name further down.
         h.coordinator->onCard = [&] { return scrubbed(committedCard, MemoryCardState::committed); };
         h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
         press(h, MemoryCardUIAction::save);
         // The durable card has empty content here, so this fails if the controller simply
         // replaces the presented card with the stored one.
         EXPECT_EQ(h.controller.presentedCard()->exactContent, pending.exactContent) << "the reviewed text stays";
       },
       committed, {Kind::reviewVisible, Kind::actionIssued, Kind::committed}},
      {"a save of unknown effect needs a status check", pending,
       [&](ControllerHarness& h) {
         // Outcome and store agree that the effect is unknown, so the ticket survives the merge
         // and the card offers a status check.
         h.coordinator->onSave = [&] { return MemorySaveOutcome(reconciliationTicket(pending)); };
         h.coordinator->onCard = [&] { return inState(pending, MemoryCardState::reconciliationRequired); };
         press(h, MemoryCardUIAction::save);
       },
       reconciliationRequired, {Kind::reviewVisible, Kind::actionIssued, Kind::reconciliationRequired}},
      {"a commit whose durable card differs from the reviewed one stays unverified", pending,
       [&](ControllerHarness& h) {
         h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
         // The receipt and its read-back match perfectly; only the card differs. The result is
         // terminalUnverified with a failed event, not committed, because the user reviewed
         // something other than what the store describes.
         h.coordinator->onCard = [&] { return otherDisplay; };
         h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
         press(h, MemoryCardUIAction::save);
       },
       terminalUnverified, {Kind::reviewVisible, Kind::actionIssued, Kind::failed}},
      {"a save the store contradicts follows the durable state", pending,
       [&](ControllerHarness& h) {
         h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
         // The receipt claims a commit while the store still says committing. The store wins, so
         // the card moves to a status check and no committed event is sent.
         h.coordinator->onCard = [&] { return inState(pending, MemoryCardState::committing); };
         press(h, MemoryCardUIAction::save);
       },
       reconciliationRequired, {Kind::reviewVisible, Kind::actionIssued, Kind::reconciliationRequired}},
      {"a cancel shows cancelled", pending,
       [&](ControllerHarness& h) {
         h.coordinator->onCancel = [&] { return scrubbed(pending, MemoryCardState::cancelled); };
         press(h, MemoryCardUIAction::cancel);
       },
       cancelled, {Kind::reviewVisible, Kind::cancelled}},
      {"a failed save of a committed proposal is unverified", pending, failingSave(committedCard),
       terminalUnverified, {Kind::reviewVisible, Kind::actionIssued, Kind::failed}},
      {"a failed save of a cancelled proposal is cancelled", pending,
       failingSave(inState(pending, MemoryCardState::cancelled)), cancelled,
       {Kind::reviewVisible, Kind::actionIssued, Kind::cancelled}},
      {"a failed save still pending shows failed", pending, failingSave(pending), failed,
       {Kind::reviewVisible, Kind::actionIssued, Kind::failed}},
      {"a failed save past its expiry withdraws the proposal", pending,
       [&](ControllerHarness& h) {
         // Needed because the expired re-read leads to a second coordinator call, the withdrawal,
         // which must return a cancelled card without content. The log therefore ends with
         // cancelled, and nothing stays presented.
         h.coordinator->onCancel = [&] { return scrubbed(pending, MemoryCardState::cancelled); };
         failingSave(expiredReread)(h);
       },
       std::nullopt, {Kind::reviewVisible, Kind::actionIssued, Kind::cancelled}, false},
      {"a failed save whose card cannot be re-read is decided by the shown card", pending,
       [](ControllerHarness& h) { press(h, MemoryCardUIAction::save); }, failed,
       {Kind::reviewVisible, Kind::actionIssued, Kind::failed}},
      {"a status check the store proves committed", inState(pending, MemoryCardState::reconciliationRequired),
       [&](ControllerHarness& h) {
         // The check itself still answers with an unknown effect; the committed card and the
         // stored receipt are what turn it into a commit. A reconcile logs no actionIssued, so
         // committed is the only event.
         h.coordinator->onReconcile = [&] { return MemorySaveOutcome(reconciliationTicket(pending)); };
         h.coordinator->onCard = [&] { return committedCard; };
         h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
         press(h, MemoryCardUIAction::reconcile);
       },
       committed, {Kind::committed}},
      {"close dismisses", inState(pending, MemoryCardState::committing),
       [](ControllerHarness& h) { press(h, MemoryCardUIAction::close); }, std::nullopt, {Kind::dismissed}, false},
      {"dismiss", pending, [](ControllerHarness& h) { h.controller.dismiss(); }, std::nullopt,
       {Kind::reviewVisible, Kind::dismissed}, false},
      {"a boundary conceals in the same phase", pending,
       [](ControllerHarness& h) { EXPECT_TRUE(h.controller.concealCanonicalMemoryCardForBoundary()); }, review,
       {Kind::reviewVisible}, false},
      {"a boundary cancels a review and keeps it hidden", pending,
       [&](ControllerHarness& h) {
         h.coordinator->onCancel = [&] { return scrubbed(pending, MemoryCardState::cancelled); };
         // Returns true because a pending review was there to cancel. The cancellation itself
         // lands in run(), and the later committed row shows the same call returning false and
         // leaving the card alone.
         EXPECT_TRUE(h.controller.cancelPendingReviewForBoundary(true));
         h.run();
       },
       cancelled, {Kind::reviewVisible, Kind::cancelled}, false},
      {"a boundary leaves a committed card alone", committedCard,
       [](ControllerHarness& h) { EXPECT_FALSE(h.controller.cancelPendingReviewForBoundary(true)); },
       terminalUnverified, {}},
  };
  for (const TransitionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh harness per row keeps scripted answers, clock and event log from leaking into the
    // next one.
    ControllerHarness h;
    h.controller.present(row.presented);
    // Settles the presentation before the trigger acts, so the trigger meets the card in its
    // resting phase.
    h.run();
    row.trigger(h);
    // Repeats the run for triggers that do not run the queue themselves, such as dismiss(); for
    // those using press() there should be nothing left to do.
    h.run();
    EXPECT_EQ(kinds(h.events), row.events);
    // Must come before the phase is compared, so that a missing phase is reported as such. Being
    // an ASSERT, a mismatch ends the test and skips the remaining rows.
    ASSERT_EQ(h.controller.phase().has_value(), row.phase.has_value());
    if (row.phase) {
      EXPECT_EQ(h.phase(), *row.phase);
    }
    EXPECT_EQ(h.surface.isVisible(), row.visible);
  }
}

// Scripts an unknown effect that the store confirms, then checks that the same ticket reaches both
// the event and the phase. Listeners and the later status check thus refer to one and the same
// attempt.
TEST(MemoryCardController, ACommittedEventCarriesTheProvenReceiptAndAnUnknownEffectItsTicket) {
  ControllerHarness h;
  const MemoryCard pending = card();
  const MemoryCard stored = inState(pending, MemoryCardState::reconciliationRequired);
  h.coordinator->onSave = [&] { return MemorySaveOutcome(reconciliationTicket(pending)); };
  h.coordinator->onCard = [&] { return stored; };
  h.controller.present(pending);
  press(h, MemoryCardUIAction::save);
  // Stops the test before the indexing below could run past the end. The expected order is
  // reviewVisible, actionIssued, reconciliationRequired.
  ASSERT_EQ(h.events.size(), 3U);
  EXPECT_EQ(h.events[1].mutation, MemoryCardMutation::write);
  EXPECT_EQ(h.events[2].ticket, reconciliationTicket(pending));
  EXPECT_EQ(h.controller.phase()->ticket, reconciliationTicket(pending));
}

// Each row starts from a receipt that fits the card, spoils or alters one aspect of it, and offers
// it to a controller presenting that card. A write accepts any non-empty record ID, since its
// record is only named by the commit; a forget must hit exactly the record the card names.
TEST(MemoryCardController, ACommitReceiptIsShownOnlyWhenProvenForThePresentedCard) {
  const MemoryCard write = card("proposal-1", MemoryCardState::committed);
  const MemoryCard forget = card("proposal-1", MemoryCardState::committed, MemoryCardMutation::forget);
  MemoryCard forgetWithoutRecord = forget;
  // Without a named record there is nothing to compare the receipt with, so a forget must be
  // refused even when the receipt carries a plausible ID.
  forgetWithoutRecord.exactRecordID.reset();
  struct Row {
    std::string name;
    MemoryCard presented;
    std::function<void(MemoryCommitReceipt&)> change;
    bool accepted;
  };
  const std::vector<Row> rows{
      {"the exact receipt", write, [](MemoryCommitReceipt&) {}, true},
      {"a write's record is only required to exist", write,
       [](MemoryCommitReceipt& r) { r.sourceReceipt.recordID = "anything"; }, true},
      {"an empty record", write, [](MemoryCommitReceipt& r) { r.sourceReceipt.recordID.clear(); }, false},
      {"another proposal", write, [](MemoryCommitReceipt& r) { r.proposalID = MemoryProposalID("proposal-2"); }, false},
      {"another source", write, [](MemoryCommitReceipt& r) { r.sourceReceipt.sourceID = "remote"; }, false},
      {"another idempotency key", write, [](MemoryCommitReceipt& r) { r.sourceReceipt.idempotencyKey = "k"; }, false},
      {"a citation without revision claimed grounded", write,
       [](MemoryCommitReceipt& r) { r.sourceReceipt.revision = ""; }, false},
      {"a citation without revision as a citation-less sink", write,
       [](MemoryCommitReceipt& r) {
         // Absent and empty differ: a missing revision passes once the grounding says citationless
         // sink, while the previous row's empty string under the unchanged grounding is refused.
         r.sourceReceipt.revision.reset();
         r.grounding = MemoryReceiptGrounding::citationlessSink;
       },
       true},
      {"a forget of the named record", forget, [](MemoryCommitReceipt&) {}, true},
      {"a forget of another record", forget, [](MemoryCommitReceipt& r) { r.sourceReceipt.recordID = "record-9"; },
       false},
      {"a forget card without its record", forgetWithoutRecord,
       [](MemoryCommitReceipt& r) { r.sourceReceipt.recordID = "record-12345678"; }, false},
      {"a card not committed", inState(write, MemoryCardState::reconciliationRequired), [](MemoryCommitReceipt&) {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerHarness h;
    h.controller.present(row.presented);
    const Uuid before = h.controller.presentationID().value();
    // Picks the base receipt by mutation, not by the presented card, so the rows with a missing
    // record or an uncommitted state still start from a receipt of a properly committed card.
    MemoryCommitReceipt proof = receipt(forget.mutation == row.presented.mutation ? forget : write);
    row.change(proof);
    EXPECT_EQ(h.controller.presentVerifiedCommitReceipt(proof), row.accepted);
    EXPECT_EQ(h.phase() == committed, row.accepted);
    // Acceptance puts up a new presentation with a new ID, which voids buttons drawn for the old
    // one. A refusal must leave the old ID in force.
    EXPECT_EQ(h.controller.presentationID() != before, row.accepted) << "a refusal changes nothing";
  }
}

// One action per presentation, and only for the presentation the press was made for.
TEST(MemoryCardController, EachPresentationAllowsOneActionForItselfOnly) {
  const MemoryCard pending = card();
  const MemoryCard committedCard = inState(pending, MemoryCardState::committed);
  {
    SCOPED_TRACE("two quick presses of Save");
    ControllerHarness h;
    h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
    h.coordinator->onCard = [&] { return committedCard; };
    h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
    h.controller.present(pending);
    const Uuid shown = h.controller.presentationID().value();
    // Both presses and the shortcut come before run(), so the first save is still unfinished when
    // the others arrive. Using press() here would complete it and test something else.
    h.controller.perform(MemoryCardUIAction::save, shown);
    h.controller.perform(MemoryCardUIAction::save, shown);
    h.controller.performShortcut(MemoryCardUIAction::cancel);  // in flight: nothing is allowed
    EXPECT_TRUE(h.controller.hasOperationInFlight(pending.proposalID));
    h.run();
    EXPECT_EQ(h.coordinator->saves, 1);
    EXPECT_EQ(h.coordinator->cancels, 0);
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::actionIssued, Kind::committed}));
    // `shown` belongs to the review, and the commit has since replaced that presentation, so the
    // late press must not reach the coordinator: saves stays at 1.
    h.controller.perform(MemoryCardUIAction::save, shown);  // a button of the review presentation
    h.run();
    EXPECT_EQ(h.coordinator->saves, 1);
    EXPECT_EQ(h.phase(), committed);
  }
  {
    SCOPED_TRACE("a button left over from an earlier presentation of the same card");
    ControllerHarness h;
    h.controller.present(pending);
    const Uuid earlier = h.controller.presentationID().value();
    // Presenting an identical card still creates a new presentation ID, which is what makes the
    // earlier button stale. Matching by proposal ID would let it through.
    h.controller.present(pending);
    h.controller.perform(MemoryCardUIAction::save, earlier);
    h.run();
    EXPECT_EQ(h.coordinator->saves, 0);
    EXPECT_EQ(h.phase(), review);
  }
  {
    SCOPED_TRACE("a result for a replaced presentation is dropped");
    ControllerHarness h;
    h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
    h.coordinator->onCard = [&] { return committedCard; };
    h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
    h.controller.present(pending);
    press(h, MemoryCardUIAction::save);
    // Drops the events of the first, completed save so that the comparison below covers only the
    // replacement. The save counter is not reset, which is why 2 is expected later.
    h.events.clear();
    h.controller.present(card("proposal-2"));
    h.controller.perform(MemoryCardUIAction::save, h.controller.presentationID().value());
    h.controller.present(card("proposal-3"));  // replaces the card while its save is under way
    h.run();
    EXPECT_EQ(h.coordinator->saves, 2) << "the coordinator call still runs to its end";
    // The two reviewVisible events belong to proposal-2 and proposal-3, with proposal-2's
    // actionIssued between them. No committed event follows, since its result came back to a
    // presentation that was gone.
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::actionIssued, Kind::reviewVisible}));
    EXPECT_EQ(h.phase(), review);
    EXPECT_EQ(h.controller.presentedCard()->proposalID, MemoryProposalID("proposal-3"));
  }
  {
    SCOPED_TRACE("a concealed presentation cannot be acted on");
    ControllerHarness h;
    h.controller.present(pending);
    ASSERT_TRUE(h.controller.concealCanonicalMemoryCardForBoundary());
    // The shortcut takes no presentation ID, so a stale ID cannot be the reason for the refusal;
    // the concealment itself has to block it.
    h.controller.performShortcut(MemoryCardUIAction::save);
    h.run();
    EXPECT_EQ(h.coordinator->saves, 0);
  }
}

// Exercises the one-shot permit without a controller. A disallowed action and a foreign
// presentation ID are both refused without using up the permit; the cancel then takes it, and even
// the otherwise allowed save gets nothing afterwards.
TEST(MemoryCardController, AnAuthorityRefusingADisallowedActionStaysUsable) {
  const Uuid presentation = Uuid::random();
  MemoryCardProposalAuthority authority(presentation, card(), allowedActions(review), false);
  EXPECT_FALSE(authority.issue(MemoryCardUIAction::reconcile, presentation));
  EXPECT_FALSE(authority.issue(MemoryCardUIAction::save, Uuid::random()));
  const auto permit = authority.issue(MemoryCardUIAction::cancel, presentation);
  ASSERT_TRUE(permit);
  EXPECT_EQ(permit->presentationID, presentation);
  EXPECT_EQ(permit->action, MemoryCardUIAction::cancel);
  EXPECT_FALSE(authority.issue(MemoryCardUIAction::save, presentation));
}

// The countdown fires on elapsed time but is decided by wall time, and the withdrawal succeeds
// only if the coordinator returns a cancelled card without content.
TEST(MemoryCardController, AReviewIsWithdrawnWhenItsTimeRunsOut) {
  MemoryCard soon = card();
  soon.expiresAt = kNow.adding(0.2);
  {
    SCOPED_TRACE("expiry on time, withdrawn and scrubbed");
    ControllerHarness h;
    h.coordinator->onCancel = [&] { return scrubbed(soon, MemoryCardState::cancelled); };
    h.controller.present(soon);
    // Halfway to the 0.2 s expiry, so the review must still stand.
    h.clock.advance(100ms);
    h.run();
    EXPECT_EQ(h.phase(), review);
    h.clock.advance(101ms);  // the expiry's own double is a hair past 0.2 s
    h.run();
    EXPECT_FALSE(h.controller.phase());
    EXPECT_FALSE(h.surface.isVisible());
    EXPECT_TRUE(h.controller.boundaryConcealed());
    EXPECT_EQ(h.coordinator->cancels, 1);
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::cancelled}));
  }
  {
    SCOPED_TRACE("a withdrawal that finds the proposal committed fails");
    ControllerHarness h;
    // The commit won the race, so reporting the proposal as cancelled would be false; the
    // withdrawal ends in a failed event.
    h.coordinator->onCancel = [&] { return inState(soon, MemoryCardState::committed); };
    h.controller.present(soon);
    h.clock.advance(201ms);
    h.run();
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::failed}));
  }
  {
    SCOPED_TRACE("a withdrawal that leaves the content behind fails");
    ControllerHarness h;
    // The state is right, but inState keeps exactContent, and leftover text is enough to make the
    // withdrawal fail.
    h.coordinator->onCancel = [&] { return inState(soon, MemoryCardState::cancelled); };
    h.controller.present(soon);
    h.clock.advance(201ms);
    h.run();
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::failed}));
  }
  {
    SCOPED_TRACE("a timer that fires before the wall clock reaches the expiry waits again");
    ControllerHarness h;
    h.coordinator->onCancel = [&] { return scrubbed(soon, MemoryCardState::cancelled); };
    h.controller.present(soon);
    h.clock.setWall(kNow.adding(-10));  // the calendar was set back while the card is up
    // The timer's 200 ms have passed, yet the wall clock reads about kNow - 9.8 s, some 10 s short
    // of the expiry. The 10 s advance below brings it to about kNow + 0.201 s, just past it.
    h.clock.advance(201ms);
    h.run();
    EXPECT_EQ(h.phase(), review);
    h.clock.advance(10s);
    h.run();
    EXPECT_FALSE(h.controller.phase());
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::cancelled}));
  }
  {
    SCOPED_TRACE("a card expiring now is never shown");
    ControllerHarness h;
    MemoryCard now = card();
    now.expiresAt = kNow;
    h.coordinator->onCancel = [&] { return scrubbed(now, MemoryCardState::cancelled); };
    h.controller.present(now);
    h.run();
    // The log confirms it: cancelled comes without a preceding reviewVisible.
    EXPECT_FALSE(h.surface.shown);
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::cancelled}));
  }
  {
    SCOPED_TRACE("the timer finds an operation in flight and leaves it to its result");
    ControllerHarness h;
    const MemoryCard committedCard = inState(soon, MemoryCardState::committed);
    h.coordinator->onSave = [&] { return MemorySaveOutcome(receipt(committedCard)); };
    h.coordinator->onCard = [&] { return committedCard; };
    h.coordinator->onReadback = [&] { return std::optional(receipt(committedCard)); };
    h.controller.present(soon);
    // Started but not run, so the save is pending when the clock passes the expiry at 200 ms.
    // Withdrawing now could cancel a proposal that is being committed.
    h.controller.performShortcut(MemoryCardUIAction::save);
    h.clock.advance(300ms);
    h.run();
    EXPECT_EQ(h.coordinator->cancels, 0);
    EXPECT_EQ(h.phase(), committed);
  }
  {
    SCOPED_TRACE("a failed save keeps counting down to the expiry");
    ControllerHarness h;
    // The failed save re-reads a card that is still pending and unexpired, so the phase becomes
    // failed. That phase keeps the expiry timer alive, and the later advance withdraws the card.
    h.coordinator->onCard = [&] { return soon; };
    h.coordinator->onCancel = [&] { return scrubbed(soon, MemoryCardState::cancelled); };
    h.controller.present(soon);
    press(h, MemoryCardUIAction::save);
    EXPECT_EQ(h.phase(), failed);
    h.clock.advance(201ms);
    h.run();
    EXPECT_FALSE(h.controller.phase());
    EXPECT_EQ(kinds(h.events), (std::vector{Kind::reviewVisible, Kind::actionIssued, Kind::failed, Kind::cancelled}));
  }
}

// One combination of what the coordinator claimed (`outcome`, a receipt or a ticket) and what the
// store shows (`durable` and `readback`), with the outcome the merge must settle on.
struct MergeRow {
  std::string name;
  MemorySaveOutcome outcome;
  MemoryCard durable;
  std::function<std::optional<MemoryCommitReceipt>()> readback;
  std::optional<MemorySaveOutcome> merged;  // none: refused
};

// A receipt stands only if the card is committed and the stored receipt is equal. A ticket becomes
// that stored receipt when the store proves the commit, stays a ticket while the effect is
// unknown, and is refused when the store says pending or cancelled. Refusals throw
// confirmationMismatch.
TEST(MemoryCardDurableOutcome, AnOutcomeIsBelievedOnlyAsFarAsTheStoreAgrees) {
  const MemoryCard pending = card();
  const MemoryCard stored = inState(pending, MemoryCardState::committed);
  const MemoryCommitReceipt proof = receipt(stored);
  // Equal to `proof` but for a commit time one second later, which shows that the whole receipt is
  // compared, not just its identifiers.
  MemoryCommitReceipt laterCommit = proof;
  laterCommit.sourceReceipt.committedAt = kNow.adding(1);
  const MemoryReconciliationTicket ticket = reconciliationTicket(pending);
  MemoryReconciliationTicket otherKey = ticket;
  otherKey.idempotencyKey = "another";
  // Wraps a fixed read-back answer; std::nullopt means that the store has no receipt for the
  // proposal, which is different from the read-back failing.
  auto holds = [](std::optional<MemoryCommitReceipt> r) { return [r] { return r; }; };
  const std::vector<MergeRow> rows{
      {"a commit the store holds", proof, stored, holds(proof), proof},
      {"a commit the store still reports committing", proof, inState(pending, MemoryCardState::committing),
       holds(proof), std::nullopt},
      {"a commit without a stored receipt", proof, stored, holds(std::nullopt), std::nullopt},
      {"a commit differing from the stored receipt in its time only", proof, stored, holds(laterCommit),
       std::nullopt},
      {"an unknown effect the store proves committed", ticket, stored, holds(proof), proof},
      {"an unknown effect the store calls committed without a receipt", ticket, stored, holds(std::nullopt),
       std::nullopt},
      {"an unknown effect the store agrees with", ticket, inState(pending, MemoryCardState::reconciliationRequired),
       holds(std::nullopt), ticket},
      {"a ticket with another idempotency key", otherKey, inState(pending, MemoryCardState::committing),
       holds(std::nullopt), std::nullopt},
      {"an unknown effect for a proposal still pending", ticket, pending, holds(std::nullopt), std::nullopt},
      {"an unknown effect for a cancelled proposal", ticket, inState(pending, MemoryCardState::cancelled),
       holds(std::nullopt), std::nullopt},
      {"a durable card of another proposal", proof, card("proposal-2", MemoryCardState::committed), holds(proof),
       std::nullopt},
  };
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCoordinator coordinator;
    coordinator.onReadback = row.readback;
    if (row.merged) {
      const auto [mergedCard, merged] = mergeDurableMemoryOutcome(coordinator, pending.proposalID, row.durable, row.outcome);
      EXPECT_EQ(merged, *row.merged);
      // The merge hands back the store's card as it is, even where it upgrades a ticket to a
      // receipt.
      EXPECT_EQ(mergedCard, row.durable);
    } else {
      try {
        (void)mergeDurableMemoryOutcome(coordinator, pending.proposalID, row.durable, row.outcome);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "accepted";
      } catch (const ContextSourceError& error) {
        EXPECT_EQ(error.code(), ContextSourceErrorCode::confirmationMismatch);
      }
    }
  }
  ScriptedCoordinator failing;  // the read-back's own error passes through
  EXPECT_THROW(
      {
        try {
          (void)mergeDurableMemoryOutcome(failing, pending.proposalID, stored, proof);
        } catch (const ContextSourceError& error) {
          EXPECT_EQ(error.code(), ContextSourceErrorCode::invalidResponse);
          // Rethrown because EXPECT_THROW has to see the exception leave the block; swallowing it
          // here would be reported as no throw.
          throw;
        }
      },
      ContextSourceError);
}

}  // namespace
}  // namespace roridud::memoryreview_test
