/*
 * Gives the island's views their palette as shared, read-only colours. A macro turns each name and
 * value into an accessor that builds its colour on the first call and then returns a reference to
 * that same object, valid until static destruction at exit.
 */
#include "island/view/AgentIslandTheme.hpp"

namespace roridud {

namespace {

// Components are fractions from 0 to 1, not bytes; an omitted alpha means opaque, while 0.08 gives
// a faint wash.
QColor srgb(double red, double green, double blue, double alpha = 1.0) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                          static_cast<float>(alpha));
}

}  // namespace

// Initialising on first use lets one colour be defined through another accessor, as the
// high-contrast tertiary text is, whatever the order of definitions.
#define RORIDUD_ISLAND_COLOUR(name, ...)       \
  const QColor& AgentIslandTheme::name() {     \
    static const QColor colour = __VA_ARGS__;  \
    return colour;                             \
  }

RORIDUD_ISLAND_COLOUR(silhouette, srgb(0.02, 0.027, 0.047))
RORIDUD_ISLAND_COLOUR(elevatedRow, srgb(0.051, 0.067, 0.098))
RORIDUD_ISLAND_COLOUR(interactionRow, srgb(0.067, 0.09, 0.133))
RORIDUD_ISLAND_COLOUR(primaryText, srgb(0.949, 0.957, 0.973))
RORIDUD_ISLAND_COLOUR(secondaryText, srgb(0.631, 0.659, 0.71))
RORIDUD_ISLAND_COLOUR(tertiaryText, srgb(0.47, 0.505, 0.57))
RORIDUD_ISLAND_COLOUR(highContrastTertiaryText, secondaryText())
RORIDUD_ISLAND_COLOUR(divider, srgb(1, 1, 1, 0.08))
RORIDUD_ISLAND_COLOUR(highContrastDivider, srgb(1, 1, 1, 0.24))
RORIDUD_ISLAND_COLOUR(activeBlue, srgb(0.306, 0.553, 1.0))
RORIDUD_ISLAND_COLOUR(questionCyan, srgb(0.259, 0.843, 0.91))
RORIDUD_ISLAND_COLOUR(approvalAmber, srgb(0.961, 0.655, 0.259))
RORIDUD_ISLAND_COLOUR(completionGreen, srgb(0.282, 0.82, 0.482))
RORIDUD_ISLAND_COLOUR(failureRed, srgb(1.0, 0.365, 0.424))
RORIDUD_ISLAND_COLOUR(cancelledGray, srgb(0.486, 0.518, 0.573))
RORIDUD_ISLAND_COLOUR(pinkSpark, srgb(1.0, 0.694, 0.835))
RORIDUD_ISLAND_COLOUR(pressedOverlay, srgb(1, 1, 1, 0.08))

#undef RORIDUD_ISLAND_COLOUR

}  // namespace roridud
