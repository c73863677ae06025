/*
 * Turns a memory card or a destination choice into plain layout values: texts, colours, buttons,
 * fields and accessibility strings. The review path renders the card and its phase into a
 * snapshot, then adds the buttons that phase offers. The selection path builds its own snapshot
 * from the candidates and turns it into a popup and a cancel button. Both share the field and
 * button builders and stamp the presentation ID on what the user can operate, so an action can be
 * matched to the card that was shown.
 */
#include "memoryreview/MemoryCardContentLayout.hpp"

#include <cctype>

namespace roridud {

namespace {

using enum MemoryCardUIAction;

// Components run from 0 to 1: this blue is about 78, 141, 255 on a 0 to 255 scale. Besides tinting
// buttons, blue and red also tell a write from a forget in the review icon.
const MemoryCardColor blue{0.306, 0.553, 1.0};
const MemoryCardColor red{1.0, 0.525, 0.565};
const MemoryCardColor teal{0.259, 0.843, 0.91};
const MemoryCardColor grey{0.72, 0.745, 0.79};

// Makes the spoken label from an upper-case caption: "RETENTION · INFORMATIONAL" becomes
// "Retention · Informational". It works byte by byte, and only whitespace starts a new word, so a
// letter after a hyphen would stay lower-case.
std::string capitalizedWords(std::string_view title) {
  std::string text;
  bool wordStart = true;
  for (const char c : title) {
    // The character functions are undefined for negative values, and the UTF-8 bytes of the middle
    // dot are negative where char is signed.
    const auto byte = static_cast<unsigned char>(c);
    text += static_cast<char>(wordStart ? std::toupper(byte) : std::tolower(byte));
    wordStart = std::isspace(byte) != 0;
  }
  return text;
}

MemoryCardMetadataFieldLayout field(std::string title, std::string value, std::string_view identifier,
                                    MemoryCardLineBreak lineBreak, double width) {
  // Derived before title is moved into the result; taken afterwards, the label could come out
  // empty.
  std::string label = capitalizedWords(title);
  return {std::move(title), std::move(value), "roridud.memory-card.metadata." + std::string(identifier),
          std::move(label), lineBreak, width};
}

// Review can still be cancelled, while a card awaiting reconciliation or a failed one can only be
// closed. Other phases have no secondary action, so no such button appears even if the snapshot
// carries a title for it.
std::optional<MemoryCardUIAction> secondaryAction(MemoryCardPhase phase) {
  switch (phase) {
    case MemoryCardPhase::review: return cancel;
    case MemoryCardPhase::reconciliationRequired:
    case MemoryCardPhase::failed: return close;
    default: return std::nullopt;
  }
}

}  // namespace

MemoryCardColor memoryCardActionColor(MemoryCardUIAction action) {
  switch (action) {
    case save: return blue;
    case cancel: return red;
    case reconcile: return teal;
    case close: return grey;
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that check
  // enum switches can point out a newly added action.
  return grey;
}

// The action decides label, key, help and identifier, while primary decides tint, strength of the
// background and minimum width. The caller supplies the visible title, which also feeds the
// tooltip and, for save, the label.
MemoryCardButtonLayout memoryCardButton(std::string title, const Uuid& presentationID, MemoryCardUIAction action,
                                        bool primary) {
  std::string label;
  std::string key;
  switch (action) {
    case save:
      // Saving and forgetting share the save action, so the exact title "Forget" is what tells
      // them apart here. If the snapshot's wording changes, this comparison must change with it,
      // or a forget would be announced as "Save memory".
      label = title == "Forget" ? "Confirm forget" : "Save memory";
      key = "\r";
      break;
    case cancel:
      label = "Cancel memory proposal";
      // Escape serves both cancel and close. The two do not meet as secondary buttons, since
      // secondaryAction picks one per phase.
      key = "\x1b";
      break;
    case reconcile:
      label = "Check memory effect status";
      key = "r";
      break;
    case close:
      label = "Close Memory Card";
      key = "\x1b";
      break;
  }
  // A primary button gets its action colour at 16 percent opacity, others white at 5.5 percent.
  // Only this copy's alpha is changed; the tint below keeps the colour's own.
  MemoryCardColor background = primary ? memoryCardActionColor(action) : MemoryCardColor{1, 1, 1, 1};
  background.alpha = primary ? 0.16 : 0.055;
  // Must be built before title is moved into the layout below.
  std::string toolTip = title + " (" + std::string(memoryCardChord(action)) + ")";
  return MemoryCardButtonLayout{
      .action = action,
      .presentationID = presentationID,
      .primary = primary,
      .title = std::move(title),
      .identifier = "roridud.memory-card.action." + std::string(caseName(action)),
      .accessibilityLabel = std::move(label),
      .accessibilityHelp = accessibilityHelp(action),
      .keyEquivalent = std::move(key),
      .toolTip = std::move(toolTip),
      .tint = primary ? memoryCardActionColor(action) : grey,
      .background = background,
      .minimumWidth = primary ? 82.0 : 62.0,
  };
}

MemoryCardReviewLayout memoryCardReviewLayout(const MemoryCard& card, const MemoryCardInternalPhase& phase,
                                              const Uuid& presentationID) {
  const MemoryCardRenderSnapshot snapshot = renderSnapshot(card, phase);
  // Icon, tint and section caption all follow this one test, so any mutation other than write is
  // presented as a forget.
  const bool write = card.mutation == MemoryCardMutation::write;
  MemoryCardActionRowLayout actions;
  // A button needs both a title from the snapshot and an action for the phase; with either one
  // lacking it is left out. The secondary button is added first, so in review cancel precedes the
  // primary one.
  if (snapshot.secondaryActionTitle) {
    if (const auto action = secondaryAction(phase.phase)) {
      actions.buttons.push_back(memoryCardButton(*snapshot.secondaryActionTitle, presentationID, *action, false));
    }
  }
  if (snapshot.primaryActionTitle) {
    if (const auto action = primaryAction(phase.phase)) {
      actions.buttons.push_back(memoryCardButton(*snapshot.primaryActionTitle, presentationID, *action, true));
    }
  }
  // No buttons means the user has nothing to decide at this point, so the row carries a progress
  // label instead.
  if (actions.buttons.empty()) actions.spinnerAccessibilityLabel = "Memory operation in progress";
  return MemoryCardReviewLayout{
      .shellIdentifier = "roridud.memory-card.content",
      .shellAccessibilityLabel = "Roridud Memory Card",
      .shellAccessibilityValue = snapshot.safeAccessibilitySummary,
      .shellAccessibilityHelp =
          "Review exact memory content, destination, scope, informational retention, and egress.",
      .iconName = write ? "brain.head.profile" : "trash.slash",
      .iconTint = write ? blue : red,
      .title = "Memory Card",
      .subtitle = snapshot.mutationTitle,
      .badge = {snapshot.statusTitle, statusColor(phase.phase), "roridud.memory-card.status", "Memory status"},
      .sectionCaption = write ? "EXACT CONTENT TO SAVE" : "EXACT CONTENT TO FORGET",
      .content = snapshot.content,
      .contentIdentifier = "roridud.memory-card.exact-content",
      .contentAccessibilityLabel = snapshot.contentAccessibilityLabel,
      .contentHeight = 72,
      .fields = {field("DESTINATION", snapshot.destinationTitle, "destination", MemoryCardLineBreak::truncateTail, 250),
                 field("SCOPE", snapshot.scopeTitle, "scope", MemoryCardLineBreak::truncateMiddle, 0),
                 field("RETENTION \u00b7 INFORMATIONAL", snapshot.retentionTitle, "retention",
                       MemoryCardLineBreak::truncateMiddle, 250),
                 field("EGRESS", snapshot.egressTitle, "egress", MemoryCardLineBreak::truncateMiddle, 0)},
      .retentionNotice = snapshot.retentionNotice,
      .actions = std::move(actions),
  };
}

// Options keep the order of the card's candidates, so an option's index is also its candidate's
// index. The given selectedIndex is passed through without a range check; nullopt stands for no
// choice yet.
MemoryDestinationSelectionRenderSnapshot destinationSelectionSnapshot(const MemoryDestinationSelectionCard& card,
                                                                      std::optional<int> selectedIndex) {
  MemoryDestinationSelectionRenderSnapshot snapshot{
      .selectionID = card.selectionID,
      .exactContent = card.exactContent,
      .contentAccessibilityLabel = contentAccessibilityLabel(card.sensitivity),
      .scopeTitle = scopeTitle(card.scope),
      .retentionTitle = card.retention.humanReadable,
      .retentionNotice = "Provider controls actual retention; selection does not write.",
      .placeholderTitle = "Choose a destination\u2026",
      .options = {},
      .selectedIndex = selectedIndex,
      .safeAccessibilitySummary = {},
  };
  std::string discriminators;
  for (const MemoryDestinationCandidate& candidate : card.candidates) {
    MemoryDestinationSelectionRenderSnapshot::Option option;
    option.discriminator = memoryDestinationDiscriminator(candidate.destination.sourceID);
    option.displayName = candidate.destination.displayName;
    option.namespaceName = candidate.destination.namespaceName;
    // Only remoteWrite is announced as leaving the computer; every other egress value reads as
    // local, so a new remote kind would need its own case here.
    option.egressTitle = candidate.remoteEgress == MemoryRemoteEgress::remoteWrite
                             ? "Remote \u00b7 exact content leaves this computer"
                             : "Local \u00b7 stays on this computer";
    // The name the user gave the server comes first; the discriminator last, where it still tells two of one name
    // apart without being what the eye meets first.
    option.visibleTitle = option.displayName + " \u00b7 " + option.namespaceName + " \u00b7 " + option.egressTitle +
                          " \u00b7 " + option.discriminator;
    // The separator goes in front of every entry but the first: A and B give "A, B", a single A
    // stays "A", and no candidates leave the text empty.
    if (!discriminators.empty()) discriminators += ", ";
    discriminators += option.discriminator;
    snapshot.options.push_back(std::move(option));
  }
  // Built after the loop because it needs the option count and the joined discriminators. It names
  // neither the exact content nor the display names, and text added here should keep to that.
  snapshot.safeAccessibilitySummary = "Memory destination selection. No destination selected. " + snapshot.scopeTitle +
                                      " scope. " + std::to_string(snapshot.options.size()) +
                                      " eligible destinations. Destination identities " + discriminators +
                                      ". Selection does not write.";
  return snapshot;
}

MemoryDestinationSelectionLayout memoryDestinationSelectionLayout(const MemoryDestinationSelectionCard& card,
                                                                  const Uuid& presentationID) {
  // Always laid out with nothing chosen, which matches the popup starting on its placeholder.
  const MemoryDestinationSelectionRenderSnapshot snapshot = destinationSelectionSnapshot(card, std::nullopt);
  MemoryDestinationPopupLayout popup{
      .presentationID = presentationID,
      .identifier = "roridud.memory-card.destination.popup",
      .items = {snapshot.placeholderTitle},
      .selectedIndex = 0,
      .accessibilityLabel = "Memory destination",
      .accessibilityValue = "No destination selected",
      .accessibilityHelp = "Choose one destination. Each option names the destination and its namespace, states "
                           "whether exact content leaves this computer, and ends with a stable source identity.",
  };
  // The placeholder holds row 0, so candidates are shifted by one: candidate 0 is row 1 and
  // candidate 2 is row 3. Code that reads the popup must subtract one and treat row 0 as no
  // choice.
  for (const auto& option : snapshot.options) popup.items.push_back(option.visibleTitle);
  // Reuses the shared cancel button for its key, colours and identifier. Its stock label speaks of
  // a proposal, which does not exist before a destination is chosen, so label and help are
  // replaced.
  MemoryCardButtonLayout cancelButton = memoryCardButton("Cancel", presentationID, cancel, false);
  cancelButton.accessibilityLabel = "Cancel memory destination selection";
  // The shortcut is spelled out in this text, while the tooltip takes it from memoryCardChord; a
  // changed chord has to be updated here as well.
  cancelButton.accessibilityHelp =
      "Cancels without creating a Memory Card or contacting a provider. Shortcut \u2325\u2318\u238b.";
  return MemoryDestinationSelectionLayout{
      .shellIdentifier = "roridud.memory-card.destination-selection",
      .shellAccessibilityLabel = "Roridud Memory Destination",
      .shellAccessibilityValue = snapshot.safeAccessibilitySummary,
      .shellAccessibilityHelp =
          "Review exact memory content, scope, informational retention, and choose one destination.",
      .iconName = "point.3.connected.trianglepath.dotted",
      .title = "Memory Destination",
      .subtitle = "Choose before creating a save proposal",
      .badge = {"Destination required", statusColor(MemoryCardPhase::review), "roridud.memory-card.status",
                "Memory status"},
      .sectionCaption = "EXACT CONTENT TO SAVE",
      .content = snapshot.exactContent,
      .contentAccessibilityLabel = snapshot.contentAccessibilityLabel,
      .contentHeight = 62,
      .fields = {field("SCOPE", snapshot.scopeTitle, "selection-scope", MemoryCardLineBreak::truncateMiddle, 250),
                 field("RETENTION \u00b7 INFORMATIONAL", snapshot.retentionTitle, "selection-retention",
                       MemoryCardLineBreak::truncateMiddle, 0)},
      .destinationCaption = "DESTINATION \u00b7 EXPLICIT SELECTION REQUIRED",
      .popup = std::move(popup),
      .retentionNotice = snapshot.retentionNotice,
      .cancelButton = std::move(cancelButton),
  };
}

}  // namespace roridud
