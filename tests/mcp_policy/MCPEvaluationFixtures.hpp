#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"
#include "support/ScopedEnvironment.hpp"
#include "MCPPolicyTestSupport.hpp"

namespace roridud::testing {

// The oracle's two valid records: "notes-stdio" (one search grant) and "memory-http" (a memory write grant
// with a delete and a reconcile companion).
inline MCPConnectionRecord oracleRecord(const char* transport) {
  static const nlohmann::json records = mcpOracle()["records"];
  return MCPConnectionRecord::fromJson(records[transport]);
}

// What a live server that is exactly its review reports.
inline MCPConnectionObservation observationOf(const MCPConnectionRecord& record) {
  MCPConnectionObservation observation;
  static_cast<MCPSinkBinding&>(observation) = record.sinkBinding();
  observation.connectionID = record.connectionID;
  observation.adapter = record.adapter;
  observation.sinkIdentityDigest = record.sinkIdentityDigest;
  observation.serverGeneration = record.grants.empty() ? 0 : record.grants.front().serverGeneration;
  for (const auto& grant : record.grants) {
    for (const auto& capability : grant.capabilities()) {
      observation.capabilities[capability.capabilityName] = {capability.inputSchemaDigest,
                                                             capability.outputSchemaDigest, capability.effectClass,
                                                             capability.permitsRemoteEgress};
    }
  }
  return observation;
}

inline std::shared_ptr<const MCPConnectionManager> managerOf(std::vector<MCPConnectionRecord> records) {
  return std::make_shared<const MCPConnectionManager>(MCPConnectionsDocument{1, std::move(records)});
}

// A real stdio server on disk: by default a script that echoes its input, with a configuration file beside it
// and the arguments "--stdio config.json"; reviewed with the digest command into a user-installed record
// without grants.
class StdioServerTree {
 public:
  explicit StdioServerTree(std::string_view program = "#!/bin/sh\nexec cat\n",
                           std::vector<std::string> arguments = {"--stdio", "config.json"})
      : arguments_(std::move(arguments)) {
    std::filesystem::create_directories(cwd());
    writeFile(this->program(), program, 0755);
    writeFile(cwd() + "/config.json", "{\"root\":\"/srv/notes\"}\n");
  }
  std::string cwd() const { return (std::filesystem::canonical(folder_.path()) / "srv").string(); }
  std::string program() const { return cwd() + "/notes-server"; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  MCPStdioLaunchCoordinates coordinates() const { return {program(), arguments(), cwd()}; }
  MCPStdioConfiguration configuration() const { return *MCPStdioConfiguration::make(program(), arguments(), cwd()); }

  MCPConnectionRecord reviewedRecord() const {
    std::vector<std::string> command = {"--server-identity", "Notes Server", "--cwd", cwd(), program()};
    for (const auto& argument : arguments()) command.push_back(argument);
    std::string printed, error;
    EXPECT_EQ(MCPReviewDigestCommand::run(command, printed, error), 0) << error;
    nlohmann::json record = nlohmann::json::parse(printed);
    record["connection_id"] = "notes-local";
    record["source_id"] = "mcp.notes-local";
    record["adapter"] = "2025-11-25";
    record["trust_basis"] = "user_installed";
    record["enabled"] = true;
    record["revocation_generation"] = 2;
    record["grants"] = nlohmann::json::array();
    return MCPConnectionRecord::fromJson(record);
  }

 private:
  TemporaryDirectory folder_;
  std::vector<std::string> arguments_;
};

}  // namespace roridud::testing
