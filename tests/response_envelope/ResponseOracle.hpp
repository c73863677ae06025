/*
 * Runs the Python oracle script, parses the JSON it prints and serves its fixtures by kind and
 * name, so that tests compare our digests with values computed by independent code.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/Json.hpp"

namespace roridud::testing {

// The fixtures of tools/response-oracle (Python's json and hashlib): every digest a test compares with ours.
inline const json::Value& responseOracleFixtures() {
  // The function-local static runs the script on first use and keeps the result for the whole
  // process; if parsing throws, it stays uninitialized and the next call runs the script again.
  static const json::Value fixtures = [] {
    const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_RESPONSE_ORACLE;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (std::size_t read; pipe && (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, read);
    return json::parse(output).at("fixtures");
  }();
  return fixtures;
}

inline const json::Value& responseOracleFixture(std::string_view kind, std::string_view name) {
  for (const auto& fixture : responseOracleFixtures()) {
    if (fixture.at("kind") == kind && fixture.at("name") == name) return fixture;
  }
  // A misspelled kind or name ends the test here instead of handing it an empty fixture.
  throw std::runtime_error("no oracle fixture " + std::string(kind) + "/" + std::string(name));
}

inline AgentLoopTerminalReceiptProof oracleProof(std::string_view name) {
  return AgentLoopTerminalReceiptProof::fromJSON(responseOracleFixture("terminal_proof", name).at("proof"));
}

}  // namespace roridud::testing
