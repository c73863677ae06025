#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "memoryreview/MemoryCardPhase.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"

// The Memory Card's content as values a panel draws: every view in order with its texts, colours, identifiers and
// accessibility texts. Built anew for every presentation; pure, any thread.
namespace roridud {

enum class MemoryCardLineBreak { truncateTail, truncateMiddle };

struct MemoryCardStatusBadgeLayout {
  std::string text;
  MemoryCardColor color;             // text; the background is this colour at alpha 0.1
  std::string identifier;            // "roridud.memory-card.status"
  std::string accessibilityLabel;    // "Memory status"; the value is the text
  friend bool operator==(const MemoryCardStatusBadgeLayout&, const MemoryCardStatusBadgeLayout&) = default;
};

struct MemoryCardMetadataFieldLayout {
  std::string title;
  std::string value;
  std::string identifier;            // "roridud.memory-card.metadata." + the field's own identifier
  std::string accessibilityLabel;    // the title, lower case and capitalized word by word
  MemoryCardLineBreak lineBreak = MemoryCardLineBreak::truncateMiddle;
  double width = 0;                  // fixed width, or 0 to fill the rest of the row
  friend bool operator==(const MemoryCardMetadataFieldLayout&, const MemoryCardMetadataFieldLayout&) = default;
};

struct MemoryCardButtonLayout {
  MemoryCardUIAction action = MemoryCardUIAction::close;
  Uuid presentationID{Uuid::ByteArray{}};  // a press counts only for this presentation
  bool primary = false;
  std::string title;
  std::string identifier;            // "roridud.memory-card.action." + the action's case name
  std::string accessibilityLabel;
  std::string accessibilityHelp;
  std::string keyEquivalent;         // "\r", "\x1b" or "r", with Alt+Super
  std::string toolTip;               // the title and the chord's glyphs
  MemoryCardColor tint;
  MemoryCardColor background;
  double minimumWidth = 0;
  friend bool operator==(const MemoryCardButtonLayout&, const MemoryCardButtonLayout&) = default;
};

// [secondary, primary], one of them, or the spinner while an operation is in flight.
struct MemoryCardActionRowLayout {
  std::vector<MemoryCardButtonLayout> buttons;
  std::optional<std::string> spinnerAccessibilityLabel;
  friend bool operator==(const MemoryCardActionRowLayout&, const MemoryCardActionRowLayout&) = default;
};

struct MemoryCardReviewLayout {
  std::string shellIdentifier;       // "roridud.memory-card.content"
  std::string shellAccessibilityLabel;
  std::string shellAccessibilityValue;  // the safe summary: never the content
  std::string shellAccessibilityHelp;
  std::string iconName;              // an icon shipped with the program
  MemoryCardColor iconTint;
  std::string title;
  std::string subtitle;
  MemoryCardStatusBadgeLayout badge;
  std::string sectionCaption;
  std::string content;
  std::string contentIdentifier;     // "roridud.memory-card.exact-content"
  std::string contentAccessibilityLabel;
  double contentHeight = 0;
  std::vector<MemoryCardMetadataFieldLayout> fields;  // destination, scope, retention, egress
  std::string retentionNotice;
  MemoryCardActionRowLayout actions;
  friend bool operator==(const MemoryCardReviewLayout&, const MemoryCardReviewLayout&) = default;
};

// Every text the destination choice shows.
struct MemoryDestinationSelectionRenderSnapshot {
  struct Option {
    std::string discriminator;
    std::string displayName;
    std::string namespaceName;
    std::string egressTitle;
    std::string visibleTitle;
    friend bool operator==(const Option&, const Option&) = default;
  };
  Uuid selectionID{Uuid::ByteArray{}};
  std::string exactContent;
  std::string contentAccessibilityLabel;
  std::string scopeTitle;
  std::string retentionTitle;
  std::string retentionNotice;
  std::string placeholderTitle;
  std::vector<Option> options;
  std::optional<int> selectedIndex;
  std::string safeAccessibilitySummary;
  friend bool operator==(const MemoryDestinationSelectionRenderSnapshot&,
                         const MemoryDestinationSelectionRenderSnapshot&) = default;
};
[[nodiscard]] MemoryDestinationSelectionRenderSnapshot destinationSelectionSnapshot(
    const MemoryDestinationSelectionCard& card, std::optional<int> selectedIndex);

// The destination pop-up: item 0 the placeholder (selected), then one item per candidate in card order.
struct MemoryDestinationPopupLayout {
  Uuid presentationID{Uuid::ByteArray{}};
  std::string identifier;            // "roridud.memory-card.destination.popup"
  std::vector<std::string> items;
  int selectedIndex = 0;
  std::string accessibilityLabel;
  std::string accessibilityValue;
  std::string accessibilityHelp;
  friend bool operator==(const MemoryDestinationPopupLayout&, const MemoryDestinationPopupLayout&) = default;
};

struct MemoryDestinationSelectionLayout {
  std::string shellIdentifier;       // "roridud.memory-card.destination-selection"
  std::string shellAccessibilityLabel;
  std::string shellAccessibilityValue;
  std::string shellAccessibilityHelp;
  std::string iconName;
  std::string title;
  std::string subtitle;
  MemoryCardStatusBadgeLayout badge;
  std::string sectionCaption;
  std::string content;
  std::string contentAccessibilityLabel;
  double contentHeight = 0;
  std::vector<MemoryCardMetadataFieldLayout> fields;  // scope, retention
  std::string destinationCaption;
  MemoryDestinationPopupLayout popup;
  std::string retentionNotice;
  MemoryCardButtonLayout cancelButton;
  friend bool operator==(const MemoryDestinationSelectionLayout&, const MemoryDestinationSelectionLayout&) = default;
};
[[nodiscard]] MemoryDestinationSelectionLayout memoryDestinationSelectionLayout(
    const MemoryDestinationSelectionCard& card, const Uuid& presentationID);

inline constexpr double memoryCardContentWidth = 548;
inline constexpr double memoryCardContentHeight = 330;

[[nodiscard]] MemoryCardColor memoryCardActionColor(MemoryCardUIAction action);
[[nodiscard]] MemoryCardButtonLayout memoryCardButton(std::string title, const Uuid& presentationID,
                                                      MemoryCardUIAction action, bool primary);
[[nodiscard]] MemoryCardReviewLayout memoryCardReviewLayout(const MemoryCard& card,
                                                            const MemoryCardInternalPhase& phase,
                                                            const Uuid& presentationID);

}  // namespace roridud
