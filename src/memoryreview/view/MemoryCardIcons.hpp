#pragma once

#include <string_view>

namespace roridud {

// The SVG document of a shipped icon, named as the card's layouts name their symbols ("brain.head.profile",
// "trash.slash", "point.3.connected.trianglepath.dotted", "chevron.up.chevron.down"); empty for another name.
// Drawn in black: the view tints it.
[[nodiscard]] std::string_view memoryCardIconSVG(std::string_view name);

}  // namespace roridud
