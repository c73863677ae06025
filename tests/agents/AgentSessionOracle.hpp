#pragma once

#include "base/Json.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::testing {

// The fixtures of tools/agent-session-oracle (Python's json, base64 and hashlib): every hashed form of the agent
// session model a test compares with ours, byte for byte.
inline const json::Value& agentSessionOracle() {
  static const json::Value fixtures = json::parse(oracleOutput(RORIDUD_AGENT_SESSION_ORACLE, ""));
  return fixtures;
}

}  // namespace roridud::testing
