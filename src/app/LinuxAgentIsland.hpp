#pragma once

#include <functional>
#include <memory>
#include <string>

#include "island/view/AgentIslandController.hpp"

namespace roridud {

// The Agent Island as the application puts it together on X: its focus lease is the EWMH active window, handed
// back through the window manager; Shift+Super+I is grabbed on the root window so that it reaches the island
// whatever application has the keyboard; workspace and active-window changes come from the root window. A grab
// another client holds is written to `log` once, and the island's own key handling still answers the shortcut.
// The panel is declared on every workspace before each map; it follows the desktop's reduce-motion and
// high-contrast settings (GSettings) as they change.
// `display` empty: $DISPLAY. Main thread only; the X listener is joined before the controller goes.
[[nodiscard]] std::unique_ptr<AgentIslandController> makeLinuxAgentIsland(std::function<void(const std::string&)> log,
                                                                         const std::string& display = {});
// The same island over `model`; a provider set in `chosen` stands in place of the desktop's.
[[nodiscard]] std::unique_ptr<AgentIslandController> makeLinuxAgentIsland(std::function<void(const std::string&)> log,
                                                                         AgentIslandModel model,
                                                                         AgentIslandController::Providers chosen,
                                                                         const std::string& display = {});

}  // namespace roridud
