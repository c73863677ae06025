#pragma once

// Every name, description and text a Qt test program has on the accessibility bus, as an assistive tool reads
// them: read by the same test program run again (a process of its own, because the program answers the bus from
// the main loop a reader in it would block).

#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/AtspiFind.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// In the reader run (the process id to read in the environment variable `variable`): prints one line per
// "name:", "description:" and "text:" of that application's objects on standard error, then "end of the
// application" (or "no such application") and ends the process. In any other run it returns 0 at once; call it
// from a namespace-scope initializer.
inline int readAccessibleTreeIfAsked(const char* variable) {
  const char* pid = std::getenv(variable);
  if (pid == nullptr) return 0;
  atspi_init();
  const std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) {
    if (depth > 24) return;
    std::cerr << "name:" << atspiText(atspi_accessible_get_name(node, nullptr)) << "\n";
    std::cerr << "description:" << atspiText(atspi_accessible_get_description(node, nullptr)) << "\n";
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
      std::cerr << "text:" << atspiText(atspi_text_get_text(text, 0, -1, nullptr)) << "\n";
      g_object_unref(text);
    }
    const gint count = atspi_accessible_get_child_count(node, nullptr);
    for (gint index = 0; index < count; ++index) {
      AtspiObject child(atspi_accessible_get_child_at_index(node, index, nullptr));
      if (child) walk(child.get(), depth + 1);
    }
  };
  AtspiObject desktop(atspi_get_desktop(0));
  bool found = false;
  const gint count = desktop ? atspi_accessible_get_child_count(desktop.get(), nullptr) : 0;
  for (gint index = 0; index < count; ++index) {
    AtspiObject application(atspi_accessible_get_child_at_index(desktop.get(), index, nullptr));
    if (!application || atspi_accessible_get_process_id(application.get(), nullptr) !=
                            static_cast<guint>(std::strtoul(pid, nullptr, 10))) {
      continue;
    }
    found = true;
    walk(application.get(), 0);
  }
  std::cerr << (found ? "end of the application\n" : "no such application\n");
  std::cerr.flush();
  std::_Exit(0);
}

// From the program itself: runs the reader on this process and returns its lines, nothing when it did not end.
// `waitUntil` waits for a condition while this process goes on answering the bus (the Qt tests' own wait, which
// pumps the event loop).
inline std::optional<std::vector<std::string>> accessibleTreeOfThisProcess(
    const char* variable, const std::function<bool(const std::function<bool()>&)>& waitUntil) {
  ChildProgram reader({"/proc/self/exe", "--gtest_filter=-*"}, {{variable, std::to_string(::getpid())}});
  if (!waitUntil([&] { return !reader.running(); })) return std::nullopt;
  std::vector<std::string> lines;
  const std::string output = reader.errorOutput();
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

}  // namespace roridud::testing
