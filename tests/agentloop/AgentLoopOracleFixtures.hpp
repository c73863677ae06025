#pragma once

// The independent oracle (tools/agent-loop-oracle, run with the system's python3) and the values of ours built
// from its JSON, shared by the agent loop's test files.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentLoopValuesFromJSON.hpp"
#include "base/Json.hpp"

namespace roridud::agent_loop_test {

// The oracle computes every canonical text and digest with Python's json and hashlib; nothing here checks our
// digests with our own code. Its output for `arguments` ("" for the fixtures, "streams" for the event streams).
inline json::Value runOracle(const std::string& arguments) {
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_AGENT_LOOP_ORACLE + " " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[65536];
  for (std::size_t read; pipe && (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, read);
  }
  return json::parse(output);
}

inline const json::Value& oracleFixtures() {
  static const json::Value fixtures = runOracle("").at("fixtures");
  return fixtures;
}

inline const json::Value& oracleStreamDocument() {
  static const json::Value document = runOracle("streams");
  return document;
}

inline const json::Value& oracleStreams() { return oracleStreamDocument().at("streams"); }
inline const json::Value& oracleShadowStreams() { return oracleStreamDocument().at("shadow_streams"); }

template <class Visit>
inline int forEachFixture(std::string_view kind, Visit visit) {
  int count = 0;
  for (const auto& fixture : oracleFixtures()) {
    if (fixture.at("kind") == kind) {
      visit(fixture);
      ++count;
    }
  }
  return count;
}

}  // namespace roridud::agent_loop_test
