/*
 * Turns a card and its phase into what the user sees and may press: titles, status colour, allowed
 * actions, chords and the card's place on the screen. Nothing here keeps state, so equal arguments
 * give equal results. renderSnapshot gathers the texts, drawing on the title helpers and on the
 * discriminator of the destination's source. Actions and their titles come from separate switches
 * over the same phase, so primaryTitle, primaryAction, secondaryTitle and allowedActions have to
 * change together or a button would be labelled for an action it does not perform.
 */
#include "memoryreview/MemoryCardPhase.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/Sha256Hex.hpp"

namespace roridud {

namespace {

using enum MemoryCardPhase;
using enum MemoryCardUIAction;

// Empty parts are kept and would leave two separators side by side; a caller that may have some
// drops them first.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) text += separator;
    text += parts[index];
  }
  return text;
}

std::string statusTitle(const MemoryCard& card, const MemoryCardInternalPhase& phase) {
  const bool write = card.mutation == MemoryCardMutation::write;
  switch (phase.phase) {
    case review: return "Needs review";
    case inFlight:
      // An inFlight phase built without an action, as of() allows, reads as a save under way.
      switch (phase.action.value_or(save)) {
        case save: return write ? "Saving\u2026" : "Forgetting\u2026";
        case cancel: return "Cancelling\u2026";
        case reconcile: return "Checking status\u2026";
        case close: return "Closing\u2026";
      }
      break;
    case reconciliationRequired:
      return write ? "Effect unknown \u00b7 Check status" : "Delete unknown \u00b7 Tombstone active";
    case terminalUnverified:
      return write ? "Terminal state \u00b7 Receipt unverified" : "Delete terminal \u00b7 Receipt unverified";
    case committed:
      // The receipt matters only for a write: a forget reads the same with or without one, and a
      // write without one claims no more than "Saved".
      if (!write) return "Forgotten \u00b7 Tombstone sealed";
      if (!phase.receipt) return "Saved";
      return phase.receipt->grounding == MemoryReceiptGrounding::grounded ? "Saved \u00b7 Receipt verified"
                                                                          : "Saved \u00b7 Citation-less sink";
    case cancelled: return write ? "Not saved" : "Forget cancelled";
    case expired: return "Proposal expired";
    case failed: return "Couldn\u2019t continue";
  }
  return {};
}

// The label for what primaryAction returns in the same phase. The mutation changes only the
// wording: "Forget" still performs save. In flight there is neither title nor action.
std::optional<std::string> primaryTitle(MemoryCardPhase phase, MemoryCardMutation mutation) {
  switch (phase) {
    case review: return mutation == MemoryCardMutation::write ? "Save" : "Forget";
    case inFlight: return std::nullopt;
    case reconciliationRequired: return "Check Status";
    case failed: return "Cancel Proposal";
    default: return "Close";
  }
}

// In failed the roles turn round: cancel is the primary button there and close the secondary one,
// while review has cancel as the secondary.
std::optional<std::string> secondaryTitle(MemoryCardPhase phase) {
  switch (phase) {
    case review: return "Cancel";
    case reconciliationRequired:
    case failed: return "Close";
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view caseName(MemoryCardUIAction action) {
  switch (action) {
    case save: return "save";
    case cancel: return "cancel";
    case reconcile: return "reconcile";
    case close: return "close";
  }
  return {};
}

// The empty set in flight means no second action can be started while one runs. Phases not named
// here, the settled ones among them, can only be closed.
std::set<MemoryCardUIAction> allowedActions(MemoryCardPhase phase) {
  switch (phase) {
    case review: return {save, cancel};
    case inFlight: return {};
    case reconciliationRequired: return {reconcile, close};
    case failed: return {cancel, close};
    default: return {close};
  }
}

std::optional<MemoryCardUIAction> primaryAction(MemoryCardPhase phase) {
  switch (phase) {
    case review: return save;
    case inFlight: return std::nullopt;
    case reconciliationRequired: return reconcile;
    case failed: return cancel;
    default: return close;
  }
}

std::string_view memoryCardChord(MemoryCardUIAction action) {
  switch (action) {
    case save: return "Alt+Super+Return";
    // Cancel and close share one chord; no phase in allowedActions offers cancel and close
    // together except failed.
    case cancel:
    case close: return "Alt+Super+Escape";
    case reconcile: return "Alt+Super+R";
  }
  return {};
}

std::string accessibilityHelp(MemoryCardUIAction action) {
  const std::string shortcut = " Shortcut " + std::string(memoryCardChord(action)) + ".";
  switch (action) {
    case save: return "Commits this exact reviewed proposal once." + shortcut;
    case cancel: return "Cancels before a write attempt." + shortcut;
    case reconcile: return "Checks status without retrying the write." + shortcut;
    case close: return "Closes this card without another provider effect." + shortcut;
  }
  return {};
}

// Built from the card alone, so it needs no ticket stored in the phase. The state is fixed to
// reconciliationRequired whatever state the card itself is in.
MemoryReconciliationTicket reconciliationTicket(const MemoryCard& card) {
  return MemoryReconciliationTicket{card.proposalID, card.destination.sourceID, card.proposalID.rawValue(),
                                    MemoryCardState::reconciliationRequired};
}

MemoryCardColor statusColor(MemoryCardPhase phase) {
  switch (phase) {
    case review: return {0.961, 0.655, 0.259};
    case inFlight: return {0.306, 0.553, 1.0};
    case committed: return {0.282, 0.82, 0.482};
    case cancelled:
    case expired: return {0.631, 0.659, 0.71};
    // The phases left for this colour are reconciliationRequired, terminalUnverified and failed,
    // those without a settled, proven result.
    default: return {1.0, 0.525, 0.565};
  }
}

// The size is the visible area less 14 points on each side, held to 360 to 548 wide and 260 to 330
// high. An area of 1920 by 1040 at the origin gives 548 by 330 at x 686, y 656, since y counts up
// from the bottom: 1040 - 54 - 330.
MemoryCardRect memoryCardFrame(const MemoryCardRect& visible) {
  const double width = std::min(std::max(visible.width - 28, 360.0), 548.0);
  const double height = std::min(std::max(visible.height - 28, 260.0), 330.0);
  const double left = visible.x;
  const double right = visible.x + visible.width;
  const double bottom = visible.y;
  const double top = visible.y + visible.height;
  double x = visible.x + visible.width / 2 - width / 2;
  x = std::max(x, left + 14);
  x = std::min(x, right - 14 - width);
  double y = top - 54 - height;
  // On a low area the 54 point gap at the top gives way first. With a height of 300 the card is
  // 272 high, y starts at -26, is raised to 14, and the last clamp, 300 - 14 - 272, leaves it
  // there.
  y = std::max(y, bottom + 14);
  y = std::min(y, top - 14 - height);
  return {x, y, width, height};
}

// Never returns close: Escape comes back as cancel although close has the same chord, so the
// caller has to settle which is meant from what is on screen.
std::optional<MemoryCardUIAction> keyboardAction(const MemoryCardKeyEvent& event) {
  // Without the repeat check, holding the keys down would ask for the action again and again.
  if (!event.keyDown || event.autoRepeat) return std::nullopt;
  if (event.shift || event.control || !event.alt || !event.super) return std::nullopt;
  if (!event.charactersIgnoringModifiers) return std::nullopt;
  std::string characters = *event.charactersIgnoringModifiers;
  // With Caps Lock on, R may arrive as "R"; lowering it lets one comparison serve both. The cast
  // to unsigned char is needed because tolower is undefined for negative values other than EOF.
  std::ranges::transform(characters, characters.begin(),
                         [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (characters == "\r" || characters == "\n") return save;
  // Alt+Super+period cancels as Escape does: period is the desktop's other cancel key, and keyboards without an
  // easily reached Escape key have it.
  if (characters == "\x1b" || characters == ".") return cancel;
  if (characters == "r") return reconcile;
  return std::nullopt;
}

std::string memoryDestinationDiscriminator(std::string_view sourceID) {
  // Twenty digits fill exactly the five groups of four cut below; changing one number means
  // changing the other. hasUniquePresentationIdentities compares this same text, so a shorter cut
  // also makes it likelier to refuse a list.
  std::string hex = crypto::sha256Hex(sourceID).substr(0, 20);
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  std::string text = "ID ";
  for (std::size_t group = 0; group < 5; ++group) {
    if (group > 0) text += '-';
    text += hex.substr(group * 4, 4);
  }
  return text;
}

std::string scopeTitle(MemoryScope scope) {
  switch (scope) {
    case MemoryScope::personal: return "Personal";
    case MemoryScope::project: return "Project";
    case MemoryScope::company: return "Company";
  }
  return {};
}

// Any sensitivity other than ordinary is announced as sensitive, so a newly added level is too.
std::string contentAccessibilityLabel(MemorySensitivity sensitivity) {
  return sensitivity == MemorySensitivity::ordinary ? "Exact memory content" : "Exact sensitive memory content";
}

MemoryCardRenderSnapshot renderSnapshot(const MemoryCard& card, const MemoryCardInternalPhase& phase) {
  const bool write = card.mutation == MemoryCardMutation::write;
  const std::string discriminator = memoryDestinationDiscriminator(card.destination.sourceID);
  // The name first, as the destination list shows it: a field cut at its tail keeps what the eye looks for, and
  // the discriminator last still tells two of one name apart.
  std::vector<std::string> destinationParts;
  // An empty name or namespace is skipped so that no separator stands alone: name "Notes" with no
  // namespace gives "Notes", the separator, then the discriminator.
  for (const std::string* part : {&card.destination.displayName, &card.destination.namespaceName}) {
    if (!part->empty()) destinationParts.push_back(*part);
  }
  destinationParts.push_back(discriminator);
  // Without remote egress the mutation makes no difference to this text.
  std::string egress = card.remoteEgress == MemoryRemoteEgress::none
                           ? "Stays on this computer"
                           : (write ? "Remote write \u00b7 exact content" : "Remote delete \u00b7 exact record ID");
  MemoryCardRenderSnapshot snapshot{
      .proposalID = card.proposalID,
      .phase = phase.phase,
      .mutationTitle = write ? "Review before saving" : "Review exact record before forgetting",
      .statusTitle = statusTitle(card, phase),
      .destinationTitle = joined(destinationParts, " \u00b7 "),
      .scopeTitle = scopeTitle(card.scope),
      .retentionTitle = card.retention.humanReadable,
      .retentionNotice = "Provider controls actual retention; this value is informational.",
      .egressTitle = egress,
      .primaryActionTitle = primaryTitle(phase.phase, card.mutation),
      .secondaryActionTitle = secondaryTitle(phase.phase),
      .content = card.exactContent,
      .contentAccessibilityLabel = contentAccessibilityLabel(card.sensitivity),
      .safeAccessibilitySummary = {},
  };
  // Filled in last because it reuses titles already in the snapshot. The destination appears by
  // discriminator only, which keeps its name and namespace out of what is read aloud. A write
  // under review starts "Remember proposal. Needs review. Destination ID".
  snapshot.safeAccessibilitySummary =
      joined({write ? "Remember proposal" : "Forget proposal", snapshot.statusTitle, "Destination " + discriminator,
              snapshot.scopeTitle + " scope", "Retention is informational", snapshot.egressTitle},
             ". ") +
      ".";
  return snapshot;
}

}  // namespace roridud
