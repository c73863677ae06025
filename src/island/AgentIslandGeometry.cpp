/*
 * Works out the panel's frame and resize time from one table of base heights, holding no state, so
 * calls may come in any order.
 */
#include "island/AgentIslandGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace roridud {

double AgentIslandGeometry::baseHeight(Surface surface) {
  switch (surface) {
    case Surface::compact: return 36;
    case Surface::overview:
    case Surface::detail: return 161;
    case Surface::question:
    case Surface::approval: return 194;
    case Surface::review: return 224;
    case Surface::reviewContext: return 256;
  }
  return 0;
}

IslandRect AgentIslandGeometry::frame(Surface surface, const IslandRect& screen, double topOcclusionInset) {
  // Written as negated comparisons so that a NaN size also gives the zero rectangle.
  if (!(screen.width > 0) || !(screen.height > 0)) return {};
  const double cap = surface == Surface::compact ? 240 : 380;
  // A narrow screen keeps at least 8 points free on each side.
  const double width = std::min(std::max(screen.width - 16, 0.0), cap);
  const double inset = std::max(topOcclusionInset, 0.0);
  // Overview on a 1440 by 900 screen at the origin with inset 32 is 32 + 161 = 193 high and 380
  // wide, at x 530, y 707.
  const double height = std::min(screen.height, std::min(screen.height, inset) + baseHeight(surface));
  const double midX = screen.x + screen.width / 2;
  const double maxY = screen.y + screen.height;
  return IslandRect{std::round(midX - width / 2), std::round(maxY - height), width, height};
}

double AgentIslandGeometry::Transition::spatialDriverDuration(Surface from, Surface to) {
  const bool fromInteraction = from == Surface::question || from == Surface::approval || from == Surface::review ||
                               from == Surface::reviewContext;
  // Has to precede the height test, which would give 0.195 because compact is the lowest surface.
  if (to == Surface::compact && fromInteraction) return 0.22;
  if (baseHeight(to) < baseHeight(from)) return 0.195;
  return 0.22;
}

}  // namespace roridud
