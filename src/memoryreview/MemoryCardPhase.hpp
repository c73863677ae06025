#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "memory/MemoryModel.hpp"

// The phases of a presented Memory Card, what each allows, and the texts the card shows in it. Pure values and
// functions; any thread.
namespace roridud {

enum class MemoryCardPhase { review, inFlight, reconciliationRequired, terminalUnverified, committed, cancelled, expired, failed };

enum class MemoryCardUIAction { save, cancel, reconcile, close };

// A phase with its data: the action under way, the ticket of an unknown effect, the proven receipt.
struct MemoryCardInternalPhase {
  MemoryCardPhase phase = MemoryCardPhase::review;
  std::optional<MemoryCardUIAction> action;
  std::optional<MemoryReconciliationTicket> ticket;
  std::optional<MemoryCommitReceipt> receipt;

  [[nodiscard]] static MemoryCardInternalPhase of(MemoryCardPhase phase) { return {phase, {}, {}, {}}; }
  [[nodiscard]] static MemoryCardInternalPhase inFlight(MemoryCardUIAction action) {
    return {MemoryCardPhase::inFlight, action, {}, {}};
  }
  [[nodiscard]] static MemoryCardInternalPhase reconciliationRequired(std::optional<MemoryReconciliationTicket> ticket) {
    return {MemoryCardPhase::reconciliationRequired, {}, std::move(ticket), {}};
  }
  [[nodiscard]] static MemoryCardInternalPhase committed(std::optional<MemoryCommitReceipt> receipt) {
    return {MemoryCardPhase::committed, {}, {}, std::move(receipt)};
  }
  friend bool operator==(const MemoryCardInternalPhase&, const MemoryCardInternalPhase&) = default;
};

[[nodiscard]] std::string_view caseName(MemoryCardUIAction action);

[[nodiscard]] std::set<MemoryCardUIAction> allowedActions(MemoryCardPhase phase);
[[nodiscard]] std::optional<MemoryCardUIAction> primaryAction(MemoryCardPhase phase);
// The chord that performs `action` on this desktop, as its keys are written ("Alt+Super+Return"): the panel's
// grab takes Alt with Super, and the tooltips and the screen reader's help name it so.
[[nodiscard]] std::string_view memoryCardChord(MemoryCardUIAction action);
[[nodiscard]] std::string accessibilityHelp(MemoryCardUIAction action);

// The ticket the card itself stands for when its write's effect is unknown.
[[nodiscard]] MemoryReconciliationTicket reconciliationTicket(const MemoryCard& card);

// sRGB components.
struct MemoryCardColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const MemoryCardColor&, const MemoryCardColor&) = default;
};
[[nodiscard]] MemoryCardColor statusColor(MemoryCardPhase phase);

// A rectangle with its origin at the bottom left, in points; the platform layer turns it into its own.
struct MemoryCardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const MemoryCardRect&, const MemoryCardRect&) = default;
};
// Where the card goes on a screen's visible area: centred near the top, kept inside the edges.
[[nodiscard]] MemoryCardRect memoryCardFrame(const MemoryCardRect& visibleFrame);

// One key press as the shortcut layer sees it: the modifiers held and the text the key types without them.
struct MemoryCardKeyEvent {
  bool keyDown = true;
  bool autoRepeat = false;
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  std::optional<std::string> charactersIgnoringModifiers;
};
// Alt+Super with Return (or a line feed), Escape or period, or R; any other modifier, a repeat or another key gives
// none.
[[nodiscard]] std::optional<MemoryCardUIAction> keyboardAction(const MemoryCardKeyEvent& event);

// The short visible identity of a destination source: "ID " and the first 20 hexadecimal digits of the source
// id's SHA-256, upper case, in five groups of four.
[[nodiscard]] std::string memoryDestinationDiscriminator(std::string_view sourceID);

// Every text a Memory Card shows for a card in a phase.
struct MemoryCardRenderSnapshot {
  MemoryProposalID proposalID{""};
  MemoryCardPhase phase = MemoryCardPhase::review;
  std::string mutationTitle;
  std::string statusTitle;
  std::string destinationTitle;
  std::string scopeTitle;
  std::string retentionTitle;
  std::string retentionNotice;
  std::string egressTitle;
  std::optional<std::string> primaryActionTitle;
  std::optional<std::string> secondaryActionTitle;
  std::string content;
  std::string contentAccessibilityLabel;
  // Names the card without its content, display name, namespace or retention text.
  std::string safeAccessibilitySummary;
  friend bool operator==(const MemoryCardRenderSnapshot&, const MemoryCardRenderSnapshot&) = default;
};
[[nodiscard]] MemoryCardRenderSnapshot renderSnapshot(const MemoryCard& card, const MemoryCardInternalPhase& phase);

[[nodiscard]] std::string scopeTitle(MemoryScope scope);
[[nodiscard]] std::string contentAccessibilityLabel(MemorySensitivity sensitivity);

}  // namespace roridud
