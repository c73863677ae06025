#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace roridud::testing {

// The standard output of the agent loop's independent python3 oracle run with `mode` (tools/agent-loop-oracle).
inline std::string oracleOutput(std::string_view oraclePath, std::string_view mode) {
  const std::string command = "/usr/bin/python3 " + std::string(oraclePath) + " " + std::string(mode);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[65536];
  for (std::size_t read; pipe && (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, read);
  return output;
}

}  // namespace roridud::testing
