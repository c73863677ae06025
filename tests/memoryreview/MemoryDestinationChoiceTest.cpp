/*
 * Drives the controller's destination choice through a ControllerHarness and checks what reaches
 * the recorded events and the recording surface. A choice is put up with
 * presentDestinationSelection, which gives it a presentation ID; a decision must bring that ID
 * back together with a candidate that is on the card. An accepted decision yields an event with a
 * receipt, and the binding taken while the choice was up tells whether a receipt belongs to it.
 * The tests also follow what ends a choice: a decision, a cancel, a privacy boundary, a dismissal
 * or a memory card put up in its place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MemoryReviewTestSupport.hpp"

namespace roridud::memoryreview_test {
namespace {

using ChoiceEvent = MemoryCardControllerEvent::Kind;

// Builds a decision that holds a candidate; cancelled() makes the one that holds none.
MemoryDestinationSelectionDecision choose(const MemoryDestinationCandidate& candidate) { return {candidate}; }

TEST(MemoryDestinationChoice, OnlyARealChoiceWithAnIntactCardIsShown) {
  ControllerHarness h;
  // One candidate leaves nothing to choose, so the call returns false and shows nothing.
  EXPECT_FALSE(h.controller.presentDestinationSelection(selectionCard(1)));
  MemoryDestinationSelectionCard tampered = selectionCard(2);
  // selectionCard computed the digest over the earlier content, so this change leaves the binding
  // digest stale and the card is refused.
  tampered.exactContent = "something else";
  EXPECT_FALSE(h.controller.presentDestinationSelection(tampered));
  EXPECT_FALSE(h.surface.isVisible());
  EXPECT_TRUE(h.events.empty());

  const MemoryDestinationSelectionCard card = selectionCard(3);
  ASSERT_TRUE(h.controller.presentDestinationSelection(card));
  ASSERT_EQ(h.events.size(), 1U);
  EXPECT_EQ(h.events[0].kind, ChoiceEvent::destinationSelectionVisible);
  EXPECT_EQ(h.events[0].selectionID, card.selectionID);
  const auto& popup = h.surface.shownChoice.value().popup;
  // Three candidates and the placeholder at index 0 make four items, so candidate k sits at item k
  // + 1.
  ASSERT_EQ(popup.items.size(), 4U);
  EXPECT_EQ(popup.items[0], "Choose a destination\u2026");
  EXPECT_EQ(popup.selectedIndex, 0);
  EXPECT_EQ(popup.items[1], "Memory 0 \u00b7 preferences \u00b7 Local \u00b7 stays on this computer \u00b7 " +
                                memoryDestinationDiscriminator("source-0"));
  // The remembered text must not appear in the shell's accessibility value.
  EXPECT_EQ(h.surface.shownChoice->shellAccessibilityValue.find(card.exactContent), std::string::npos);
}

TEST(MemoryDestinationChoice, OneDecisionPerPresentationBoundToIt) {
  const MemoryDestinationSelectionCard card = selectionCard();
  ControllerHarness h;
  ASSERT_TRUE(h.controller.presentDestinationSelection(card));
  // Both the ID and the binding are read while the choice is up, because the decision below ends
  // this presentation.
  const Uuid presentation = h.controller.destinationSelectionPresentationID().value();
  const auto binding = h.controller.destinationSelectionPresentationBinding(card).value();
  // Each selectionCard() call draws a new random selection ID, so this card is not the one on show
  // and gets no binding.
  EXPECT_FALSE(h.controller.destinationSelectionPresentationBinding(selectionCard()));

  MemoryDestinationCandidate stale = card.candidates[1];
  // The candidate was built with generation 1. With 2 it equals no candidate on the card, although
  // its source is the same.
  stale.grantGeneration = 2;
  EXPECT_FALSE(h.controller.performDestinationSelection(choose(stale), presentation, false)) << "not on the card";
  // Here the candidate is right and only the presentation ID is wrong.
  EXPECT_FALSE(h.controller.performDestinationSelection(choose(card.candidates[1]), Uuid::random(), false));
  EXPECT_TRUE(h.surface.isVisible());
  ASSERT_TRUE(h.controller.performDestinationSelection(choose(card.candidates[1]), presentation, false));
  EXPECT_FALSE(h.controller.performDestinationSelection(MemoryDestinationSelectionDecision::cancelled(),
                                                        presentation, false))
      << "the choice was decided";
  // One event for showing the choice and one for deciding it: the refused calls reported nothing.
  ASSERT_EQ(h.events.size(), 2U);
  EXPECT_EQ(h.events[1].kind, ChoiceEvent::destinationSelected);
  const MemoryDestinationSelectionReceipt receipt = h.events[1].selectionReceipt.value();
  EXPECT_EQ(receipt.decision, choose(card.candidates[1]));
  EXPECT_TRUE(binding.validates(receipt, card));
  // The recording surface clears this flag only when another choice is shown, so it can still be
  // read after the choice was concealed.
  EXPECT_TRUE(h.surface.choiceDisabled);
  EXPECT_FALSE(h.surface.isVisible()) << "nobody presented a card: the choice is put away";

  // The same card shown again is another presentation: the earlier receipt does not belong to it.
  ASSERT_TRUE(h.controller.presentDestinationSelection(card));
  const auto again = h.controller.destinationSelectionPresentationBinding(card).value();
  EXPECT_FALSE(again.validates(receipt, card));
  // Emptied so that an event from dismiss() alone would show up.
  h.events.clear();
  h.controller.dismiss();
  EXPECT_TRUE(h.events.empty()) << "dismissing a choice reports nothing";
}

TEST(MemoryDestinationChoice, TheOwnerMayPutTheNextCardUpFromTheDecision) {
  const MemoryDestinationSelectionCard choice = selectionCard();
  for (const bool boundary : {false, true}) {
    SCOPED_TRACE(boundary ? "at a privacy boundary" : "chosen by the user");
    ControllerHarness h;
    // This replaces the harness's own handler, so it has to record the events itself. It calls
    // present() from inside performDestinationSelection, and the controller must not put that new
    // card away when it finishes the decision.
    h.controller.onEvent = [&](const MemoryCardControllerEvent& event) {
      h.events.push_back(event);
      if (event.kind == ChoiceEvent::destinationSelected) h.controller.present(card());
    };
    ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
    const Uuid presentation = h.controller.destinationSelectionPresentationID().value();
    ASSERT_TRUE(h.controller.performDestinationSelection(choose(choice.candidates[0]), presentation, boundary));
    EXPECT_EQ(h.surface.isVisible(), !boundary);
    EXPECT_EQ(h.controller.boundaryConcealed(), boundary);
    // The card is held in both cases; at a boundary it is presented but not visible.
    EXPECT_EQ(h.controller.presentedCard()->proposalID, MemoryProposalID("proposal-1"));
    h.controller.performShortcut(MemoryCardUIAction::cancel);
    // Coordinator calls wait on the manual executor, so the cancel count means something only
    // after run().
    h.run();
    EXPECT_EQ(h.coordinator->cancels, boundary ? 0 : 1) << "a card hidden by the boundary takes no action";
  }
  {
    SCOPED_TRACE("a boundary cancels an open choice; Escape does too");
    ControllerHarness h;
    ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
    EXPECT_TRUE(h.controller.cancelPendingReviewForBoundary(true));
    EXPECT_TRUE(h.controller.boundaryConcealed());
    // Concealment by a boundary does not stop a later choice from being presented.
    ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
    h.controller.performShortcut(MemoryCardUIAction::cancel);
    std::vector<ChoiceEvent> kinds;
    for (const auto& event : h.events) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector{ChoiceEvent::destinationSelectionVisible, ChoiceEvent::destinationSelectionCancelled,
                                  ChoiceEvent::destinationSelectionVisible, ChoiceEvent::destinationSelectionCancelled}));
    EXPECT_TRUE(h.events[1].selectionReceipt->decision.isCancelled());
  }
  {
    SCOPED_TRACE("a card put up retires the choice");
    ControllerHarness h;
    ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
    // Kept from before the card goes up, to show that the replaced choice's ID no longer decides
    // anything.
    const Uuid presentation = h.controller.destinationSelectionPresentationID().value();
    h.controller.present(card());
    EXPECT_FALSE(h.controller.performDestinationSelection(choose(choice.candidates[0]), presentation, false));
  }
}


TEST(MemoryDestinationChoice, APressCountsOnlyForThePresentationItWasDrawnFor) {
  const MemoryDestinationSelectionCard choice = selectionCard(2);
  ControllerHarness h;
  ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
  const Uuid presentation = h.controller.destinationSelectionPresentationID().value();
  // The placeholder, an item past the last candidate and a pop-up of another presentation choose nothing.
  for (const auto& [index, id] : std::vector<std::pair<int, Uuid>>{{0, presentation}, {3, presentation}, {1, Uuid::random()}}) {
    // With two candidates the items are 0 to 2, so 3 is past the end. The last pair has a valid
    // index, 1, and fails on its presentation ID alone.
    h.controller.destinationChosen(index, id);
  }
  h.controller.actionPressed(MemoryCardUIAction::cancel, Uuid::random());
  ASSERT_EQ(h.events.size(), 1U);
  // Item 2 is candidates[1], since the placeholder takes item 0.
  h.controller.destinationChosen(2, presentation);
  ASSERT_EQ(h.events.size(), 2U);
  EXPECT_EQ(h.events[1].kind, ChoiceEvent::destinationSelected);
  EXPECT_EQ(h.events[1].selectionReceipt->decision, choose(choice.candidates[1]));

  // The Cancel button of a choice cancels the choice; on a card it cancels the proposal.
  ASSERT_TRUE(h.controller.presentDestinationSelection(choice));
  h.controller.actionPressed(MemoryCardUIAction::cancel, h.controller.destinationSelectionPresentationID().value());
  EXPECT_EQ(h.events.back().kind, ChoiceEvent::destinationSelectionCancelled);
  // Without a script the coordinator's cancel would throw.
  h.coordinator->onCancel = [] { return inState(card(), MemoryCardState::cancelled); };
  h.controller.present(card());
  // A card's buttons carry presentationID(), a choice's buttons
  // destinationSelectionPresentationID().
  h.controller.actionPressed(MemoryCardUIAction::cancel, h.controller.presentationID().value());
  h.run();
  EXPECT_EQ(h.coordinator->cancels, 1);
}

}  // namespace
}  // namespace roridud::memoryreview_test
