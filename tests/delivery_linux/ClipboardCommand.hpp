#pragma once

#include <cstdio>
#include <string>

namespace roridud {

// What a command (an X client such as xclip) printed on its standard output, run with `display`.
inline std::string clipboardCommandOutput(const std::string& display, const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(("DISPLAY=" + display + " " + command).c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

}  // namespace roridud
