#pragma once

#include <QColor>

namespace roridud {

// Every colour of the island, sRGB.
struct AgentIslandTheme {
  AgentIslandTheme() = delete;

  static const QColor& silhouette();
  static const QColor& elevatedRow();
  static const QColor& interactionRow();
  static const QColor& primaryText();
  static const QColor& secondaryText();
  static const QColor& tertiaryText();
  // Replaces `tertiaryText` in high-contrast mode: the secondary colour itself.
  static const QColor& highContrastTertiaryText();
  static const QColor& divider();
  static const QColor& highContrastDivider();
  static const QColor& activeBlue();
  static const QColor& questionCyan();
  static const QColor& approvalAmber();
  static const QColor& completionGreen();
  static const QColor& failureRed();
  static const QColor& cancelledGray();
  static const QColor& pinkSpark();
  static const QColor& pressedOverlay();
};

}  // namespace roridud
