#pragma once

// The trace an observer run writes under its work directory, read while the program may still be writing it.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace roridud::e2e {

// The lines of every evidence directory's trace under `work`, as the program has written them so far.
inline std::vector<std::string> observerTraceLines(const std::filesystem::path& work) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    if (!entry.path().filename().string().starts_with("observer-evidence-")) continue;
    std::ifstream in(entry.path() / "app-events.ndjson");
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace roridud::e2e
