#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// A rectangle in the desktop's global coordinates with y growing upward, as the island's geometry is stated.
struct IslandRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const IslandRect&, const IslandRect&) = default;
};

// Where the island panel sits on a screen for each of its sizes, and how long a resize between two sizes takes.
struct AgentIslandGeometry {
  enum class Surface { compact, overview, detail, question, approval, review, reviewContext };

  [[nodiscard]] static double baseHeight(Surface surface);

  // Centred horizontally and hanging from the top edge of `screen`, grown downward by the surface's height plus
  // the band that `topOcclusionInset` hides; the zero rectangle for an empty screen.
  [[nodiscard]] static IslandRect frame(Surface surface, const IslandRect& screen, double topOcclusionInset);

  struct Transition {
    // Seconds of the animated resize: shrinking is quicker, except that leaving an interaction or the review
    // for the compact line keeps the full duration.
    [[nodiscard]] static double spatialDriverDuration(Surface from, Surface to);
  };

  friend bool operator==(const AgentIslandGeometry&, const AgentIslandGeometry&) = default;
};

template <>
struct RawValues<AgentIslandGeometry::Surface> {
  static constexpr std::string_view typeName = "AgentIslandGeometry.Surface";
  static constexpr std::pair<AgentIslandGeometry::Surface, std::string_view> entries[] = {
      {AgentIslandGeometry::Surface::compact, "compact"},   {AgentIslandGeometry::Surface::overview, "overview"},
      {AgentIslandGeometry::Surface::detail, "detail"},     {AgentIslandGeometry::Surface::question, "question"},
      {AgentIslandGeometry::Surface::approval, "approval"}, {AgentIslandGeometry::Surface::review, "review"},
      {AgentIslandGeometry::Surface::reviewContext, "reviewContext"},
  };
};

}  // namespace roridud
