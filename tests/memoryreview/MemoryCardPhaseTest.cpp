/*
 * Checks the mapping from a card's phase to what the user may do and see: allowed actions, titles,
 * status texts, buttons, accessibility labels, window frame and keyboard chords. The cases call
 * plain functions with a card, a phase and at times a presentation ID, then compare the values
 * returned; no controller or coordinator takes part. Tables hold the expected results, so a new
 * phase or text needs its row here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MemoryReviewTestSupport.hpp"
#include "memoryreview/MemoryCardContentLayout.hpp"

namespace roridud::memoryreview_test {
namespace {

using enum MemoryCardPhase;
using enum MemoryCardUIAction;
using Actions = std::set<MemoryCardUIAction>;

// Expected results for one phase, for a write card except for `forgetStatus`. The in-flight rows
// allow no action and so have neither a primary action nor titles.
struct PhaseRow {
  MemoryCardInternalPhase phase;
  Actions allowed;
  // Where buttons are shown, this action is the last entry of `buttons`: save follows cancel in a
  // review, and cancel follows close after a failure.
  std::optional<MemoryCardUIAction> primary;
  std::optional<std::string> primaryTitle;  // of a write
  std::optional<std::string> secondaryTitle;
  std::string writeStatus;
  std::string forgetStatus;
  std::vector<std::string> buttons;  // identifiers of the action row, in order; empty: the spinner
};

// Covers each in-flight action separately, and committed three times, because the write status
// depends on the receipt: verified, citation-less, or absent, which gives plain "Saved". A forget
// reads the same in all three.
TEST(MemoryCardPhase, EachPhaseAllowsItsActionsAndShowsItsTexts) {
  const MemoryCard write = card();
  MemoryCommitReceipt sink = receipt(write);
  sink.grounding = MemoryReceiptGrounding::citationlessSink;
  // The trailing underscores keep these identifier strings from hiding the enumerators save,
  // cancel, reconcile and close, which the table uses alongside them.
  const std::string save_ = "roridud.memory-card.action.save";
  const std::string cancel_ = "roridud.memory-card.action.cancel";
  const std::string reconcile_ = "roridud.memory-card.action.reconcile";
  const std::string close_ = "roridud.memory-card.action.close";
  const std::vector<PhaseRow> rows{
      {MemoryCardInternalPhase::of(review), {save, cancel}, save, "Save", "Cancel", "Needs review", "Needs review",
       {cancel_, save_}},
      {MemoryCardInternalPhase::inFlight(save), {}, std::nullopt, std::nullopt, std::nullopt, "Saving\u2026",
       "Forgetting\u2026", {}},
      {MemoryCardInternalPhase::inFlight(cancel), {}, std::nullopt, std::nullopt, std::nullopt, "Cancelling\u2026",
       "Cancelling\u2026", {}},
      {MemoryCardInternalPhase::inFlight(reconcile), {}, std::nullopt, std::nullopt, std::nullopt,
       "Checking status\u2026", "Checking status\u2026", {}},
      {MemoryCardInternalPhase::reconciliationRequired(reconciliationTicket(write)), {reconcile, close}, reconcile,
       "Check Status", "Close", "Effect unknown \u00b7 Check status", "Delete unknown \u00b7 Tombstone active",
       {close_, reconcile_}},
      {MemoryCardInternalPhase::of(terminalUnverified), {close}, close, "Close", std::nullopt,
       "Terminal state \u00b7 Receipt unverified", "Delete terminal \u00b7 Receipt unverified", {close_}},
      {MemoryCardInternalPhase::committed(receipt(write)), {close}, close, "Close", std::nullopt,
       "Saved \u00b7 Receipt verified", "Forgotten \u00b7 Tombstone sealed", {close_}},
      {MemoryCardInternalPhase::committed(sink), {close}, close, "Close", std::nullopt,
       "Saved \u00b7 Citation-less sink", "Forgotten \u00b7 Tombstone sealed", {close_}},
      {MemoryCardInternalPhase::committed(std::nullopt), {close}, close, "Close", std::nullopt, "Saved",
       "Forgotten \u00b7 Tombstone sealed", {close_}},
      {MemoryCardInternalPhase::of(cancelled), {close}, close, "Close", std::nullopt, "Not saved", "Forget cancelled",
       {close_}},
      {MemoryCardInternalPhase::of(expired), {close}, close, "Close", std::nullopt, "Proposal expired",
       "Proposal expired", {close_}},
      {MemoryCardInternalPhase::of(failed), {cancel, close}, cancel, "Cancel Proposal", "Close",
       "Couldn\u2019t continue", "Couldn\u2019t continue", {close_, cancel_}},
  };
  const MemoryCard forget = card("proposal-1", MemoryCardState::pendingReview, MemoryCardMutation::forget);
  for (const PhaseRow& row : rows) {
    SCOPED_TRACE(row.writeStatus);
    EXPECT_EQ(allowedActions(row.phase.phase), row.allowed);
    EXPECT_EQ(primaryAction(row.phase.phase), row.primary);
    const MemoryCardRenderSnapshot snapshot = renderSnapshot(write, row.phase);
    EXPECT_EQ(snapshot.phase, row.phase.phase);
    EXPECT_EQ(snapshot.primaryActionTitle, row.primaryTitle);
    EXPECT_EQ(snapshot.secondaryActionTitle, row.secondaryTitle);
    EXPECT_EQ(snapshot.statusTitle, row.writeStatus);
    // Only the status is compared for a forget; the titles in the row are those of a write, and a
    // forget's confirm button reads "Forget" instead of "Save".
    EXPECT_EQ(renderSnapshot(forget, row.phase).statusTitle, row.forgetStatus);
    const MemoryCardReviewLayout layout = memoryCardReviewLayout(write, row.phase, Uuid::random());
    std::vector<std::string> buttons;
    for (const auto& button : layout.actions.buttons) buttons.push_back(button.identifier);
    EXPECT_EQ(buttons, row.buttons);
    // Spinner and buttons exclude each other: the label exists exactly when the action row is
    // empty, which here means in flight.
    EXPECT_EQ(layout.actions.spinnerAccessibilityLabel.has_value(), row.buttons.empty());
    EXPECT_EQ(layout.badge.color, statusColor(row.phase.phase));
  }
}

// Builds one snapshot for a confidential remote forget and one for a plain write. The summary
// meant for assistive technology must describe the proposal without repeating the content, the
// destination's names or the retention text.
TEST(MemoryCardPhase, TheSnapshotNamesTheCardWithoutItsPrivateTexts) {
  MemoryCard forget = card("proposal-1", MemoryCardState::committed, MemoryCardMutation::forget);
  // With both names empty the title shrinks to the discriminator alone, without stray separators.
  // The write card below shows the full form: name, namespace, discriminator.
  forget.destination.displayName.clear();
  forget.destination.namespaceName.clear();
  forget.sensitivity = MemorySensitivity::confidential;
  forget.remoteEgress = MemoryRemoteEgress::remoteWrite;
  forget.scope = MemoryScope::project;
  const MemoryCardRenderSnapshot snapshot = renderSnapshot(forget, MemoryCardInternalPhase::committed(std::nullopt));
  const std::string discriminator = memoryDestinationDiscriminator("local-memory");
  EXPECT_EQ(snapshot.destinationTitle, discriminator);
  EXPECT_EQ(snapshot.egressTitle, "Remote delete \u00b7 exact record ID");
  EXPECT_EQ(snapshot.contentAccessibilityLabel, "Exact sensitive memory content");
  EXPECT_EQ(snapshot.safeAccessibilitySummary,
            "Forget proposal. Forgotten \u00b7 Tombstone sealed. Destination " + discriminator +
                ". Project scope. Retention is informational. Remote delete \u00b7 exact record ID.");

  const MemoryCard write = card();
  const MemoryCardRenderSnapshot shown = renderSnapshot(write, MemoryCardInternalPhase::of(review));
  EXPECT_EQ(shown.destinationTitle, "Local memory \u00b7 preferences \u00b7 " + memoryDestinationDiscriminator("local-memory"));
  EXPECT_EQ(shown.content, write.exactContent);
  // These fixture texts must be non-empty: searching for an empty string finds it at position 0,
  // and the check would fail for no real reason.
  for (const std::string& secret : {write.exactContent, write.destination.displayName,
                                    write.destination.namespaceName, write.retention.humanReadable}) {
    EXPECT_EQ(shown.safeAccessibilitySummary.find(secret), std::string::npos) << secret;
  }
  // The discriminator: "ID " then five groups of four upper-case hexadecimal digits of the source id's SHA-256.
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(memoryDestinationDiscriminator("abc"), "ID BA78-16BF-8F01-CFEA-4141");
}

// Each button carries the presentation it was drawn for, which lets the controller turn down a
// press left over from an earlier one. The texts follow the mutation, so a forget never offers to
// save.
TEST(MemoryCardPhase, TheButtonsCarryTheirPresentationShortcutAndLabels) {
  const Uuid presentation = Uuid::random();
  const MemoryCard forget = card("proposal-1", MemoryCardState::pendingReview, MemoryCardMutation::forget);
  const MemoryCardReviewLayout layout = memoryCardReviewLayout(forget, MemoryCardInternalPhase::of(review), presentation);
  // Guards the fixed indexes below: cancel is at 0, and the primary action is at 1.
  ASSERT_EQ(layout.actions.buttons.size(), 2U);
  const MemoryCardButtonLayout& confirm = layout.actions.buttons[1];
  EXPECT_EQ(confirm.title, "Forget");
  EXPECT_EQ(confirm.accessibilityLabel, "Confirm forget");
  EXPECT_EQ(confirm.toolTip, "Forget (Alt+Super+Return)");
  EXPECT_EQ(confirm.accessibilityHelp, "Commits this exact reviewed proposal once. Shortcut Alt+Super+Return.");
  EXPECT_EQ(confirm.presentationID, presentation);
  EXPECT_TRUE(confirm.primary);
  EXPECT_EQ(layout.actions.buttons[0].accessibilityLabel, "Cancel memory proposal");
  EXPECT_FALSE(layout.actions.buttons[0].primary);
  EXPECT_EQ(memoryCardButton("Save", presentation, save, true).accessibilityLabel, "Save memory");
  EXPECT_EQ(layout.sectionCaption, "EXACT CONTENT TO FORGET");
  // Fields are addressed by position, destination at 0 and retention at 2, so reordering them
  // breaks these checks even if the texts stay the same.
  EXPECT_EQ(layout.fields[2].accessibilityLabel, "Retention \u00b7 Informational");
  EXPECT_EQ(layout.fields[0].identifier, "roridud.memory-card.metadata.destination");
}

// In the first row the 548 wide card is centred, (1440 - 548) / 2 = 446, and its upper edge is 54
// below the area's, 875 - 330 - 54 = 491. At a width of 500 it shrinks to 472, leaving 14 on
// either side. In the 300 by 200 area the 360 by 260 card cannot fit, and the clamp gives 300 -
// 360 - 14 = -74.
TEST(MemoryCardPhase, TheCardIsPlacedInsideTheVisibleArea) {
  struct Row {
    MemoryCardRect visible;
    MemoryCardRect frame;
  };
  const std::vector<Row> rows{
      {{0, 0, 1440, 875}, {446, 491, 548, 330}},
      {{100, 40, 1440, 875}, {546, 531, 548, 330}},      // the frame follows the visible area's origin
      {{0, 0, 300, 200}, {-74, -74, 360, 260}},          // too small: the lower bounds win, the last clamp places it
      {{0, 0, 500, 400}, {14, 16, 472, 330}},
  };
  for (const Row& row : rows) EXPECT_EQ(memoryCardFrame(row.visible), row.frame);
}

// Only a fresh key press of one known character with Alt and Super held counts. Return and line
// feed save, Escape and a full stop cancel, and r in either case checks the status.
TEST(MemoryCardPhase, OnlyAltSuperChordsMapToActions) {
  auto chord = [](std::string characters) {
    MemoryCardKeyEvent event;
    event.alt = true;
    event.super = true;
    event.charactersIgnoringModifiers = std::move(characters);
    return event;
  };
  // The variants below start from a chord that maps to an action and change one property each, so
  // a refusal can only come from that property. Shift is refused as a modifier, although a capital
  // R without the flag is accepted.
  MemoryCardKeyEvent shifted = chord("r");
  shifted.shift = true;
  MemoryCardKeyEvent controlled = chord("r");
  controlled.control = true;
  MemoryCardKeyEvent repeated = chord("\r");
  repeated.autoRepeat = true;
  MemoryCardKeyEvent released = chord("\r");
  released.keyDown = false;
  MemoryCardKeyEvent altOnly = chord("\r");
  altOnly.super = false;
  MemoryCardKeyEvent none = chord("");
  // Removes the characters altogether, which is distinct from an empty string; the mapping has to
  // cope with an event that carries none.
  none.charactersIgnoringModifiers.reset();
  const std::vector<std::pair<MemoryCardKeyEvent, std::optional<MemoryCardUIAction>>> rows{
      {chord("\r"), save},         {chord("\n"), save},     {chord("\x1b"), cancel},   {chord("r"), reconcile},
      {chord("R"), reconcile},     {shifted, std::nullopt}, {controlled, std::nullopt}, {repeated, std::nullopt},
      {released, std::nullopt},    {altOnly, std::nullopt}, {none, std::nullopt},      {chord("rr"), std::nullopt},
      {chord("s"), std::nullopt},  {chord("."), cancel},
  };
  // Indexed so that a failure can name its row, since many of the characters here are unprintable.
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EXPECT_EQ(keyboardAction(rows[index].first), rows[index].second) << "row " << index;
  }
}

}  // namespace
}  // namespace roridud::memoryreview_test
