#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace roridud::testing {

// The fixtures of tools/agent-session-oracle (Python's json, base64 and hashlib): every hashed form of the agent
// session model a test compares with ours, byte for byte.
inline const json::Value& agentSessionOracle() {
  static const json::Value fixtures = [] {
    const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_AGENT_SESSION_ORACLE;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (std::size_t read; pipe && (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, read);
    return json::parse(output);
  }();
  return fixtures;
}

}  // namespace roridud::testing
