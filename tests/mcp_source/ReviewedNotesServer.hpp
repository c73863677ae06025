#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MCPClientTestSupport.hpp"
#include "base/async/SystemClock.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"

namespace roridud::testing {

// What the program says once the server below, observed live, is the reviewed connection and may be searched.
inline const std::string kPersonalMCPServerReady =
    "个人 MCP 上下文来源 mcp.notes（Notes） 已确认为审阅过的连接，可被搜索";

// A question the server's search answers, and the one note it finds for it.
inline const std::string kReleaseTrainQuestion = "When does the release train leave?";
inline const std::string kReleaseTrainNote = "The release train leaves on Thursday.";

// Our server on the official SDK (tools/mcp-test-server), its notes served under `dataClass`, named "mcp.notes"
// in the owner's context sources file under `home` and reviewed as connection "notes" the way a user reviews one
// (the digest command): the program's text in a folder of its own, run in the SDK's folder.
class ReviewedNotesServer {
 public:
  // `arguments` are the server's own beyond the data class; without `timeoutMilliseconds` the entry leaves the
  // per-call budget at its default.
  explicit ReviewedNotesServer(const std::filesystem::path& home, std::string dataClass = "notes",
                               std::vector<std::string> arguments = {},
                               std::optional<int> timeoutMilliseconds = 5000)
      : home_(home) {
    program_ = std::filesystem::canonical(programFolder_.path()).string() + "/server";
    std::ofstream(program_, std::ios::binary) << nodeServerScript("server.cjs");
    ::chmod(program_.c_str(), 0755);
    if (dataClass != "notes") arguments_.push_back("--data-class=" + dataClass);
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
    const auto file = this->file();
    std::filesystem::create_directories(file.parent_path());
    nlohmann::json source = {{"source_id", "mcp.notes"},
                             {"display_name", "Notes"},
                             {"transport", "stdio"},
                             {"read_capabilities", {"keyword_search"}},
                             {"trust_zone", "external_personal"},
                             {"data_classes", {dataClass}},
                             {"retention_policy", "kept until deleted"},
                             {"search_tool", "context.search.v1"},
                             {"executable", program_},
                             {"arguments", arguments_},
                             {"cwd", mcpSDKFolder()}};
    if (timeoutMilliseconds) source["timeout_ms"] = *timeoutMilliseconds;
    std::ofstream(file) << nlohmann::json{{"version", 1}, {"sources", {source}}}.dump();
    ::chmod(file.c_str(), 0600);
  }

  [[nodiscard]] std::filesystem::path file() const { return PersonalContextSourceLoader::defaultPath(home_); }

  // The connection's record as the user reviews it, with the given grants.
  [[nodiscard]] nlohmann::json record(nlohmann::json grants) const {
    std::vector<std::string> command = {"--server-identity", "roridud-test-server:1.0.0", "--cwd", mcpSDKFolder(),
                                        program_};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    std::string printed, error;
    EXPECT_EQ(MCPReviewDigestCommand::run(command, printed, error), 0) << error;
    nlohmann::json record = nlohmann::json::parse(printed);
    record["connection_id"] = "notes";
    record["source_id"] = "mcp.notes";
    record["adapter"] = "2025-11-25";
    record["trust_basis"] = "user_installed";
    record["enabled"] = true;
    record["revocation_generation"] = 1;
    record["grants"] = std::move(grants);
    return record;
  }
  [[nodiscard]] std::shared_ptr<const MCPConnectionManager> manager(nlohmann::json grants) const {
    return std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record(std::move(grants)))}});
  }

  // The search grant of the tool as it was observed, on the connection generation it was observed on.
  [[nodiscard]] static nlohmann::json searchGrant(const MCPObservedCapability& search, std::uint64_t generation) {
    return {{"grant_id", "notes-search"},
            {"role", "context.search.v1"},
            {"primitive", "tool"},
            {"capability_name", "context.search.v1"},
            {"input_schema_digest", search.inputSchemaDigest},
            {"output_schema_digest", search.outputSchemaDigest},
            {"effect_class", "read"},
            {"namespaces", {"notes"}},
            {"scopes", {"personal"}},
            {"permits_remote_egress", false},
            {"revocation_generation", 1},
            {"server_generation", generation}};
  }

  // The server as it is, observed once through a source of the test's own (its own start of the server, ended
  // when this returns).
  void observe(MCPConnectionObservation& observation) const {
    const auto loaded = PersonalContextSourceLoader::load(OwnerID("owner"), file(), SystemClock::shared());
    ASSERT_EQ(loaded.size(), 1U);
    const auto source = std::dynamic_pointer_cast<MCPContextSource>(loaded.front());
    auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get());
    ASSERT_NE(stdio, nullptr);
    const MCPStdioConfiguration& launch = stdio->configuration();
    // Held while its admission is used: a manager that goes ends the launches it admitted.
    const auto reviewed = manager(nlohmann::json::array());
    stdio->armLaunchAdmission(
        reviewed->issueStdioLaunchAdmission("mcp.notes", {launch.executable, launch.arguments, launch.cwd}).admission);
    auto pong = await(stdio->request("ping", JSONValue::object({}), 30'000));
    ASSERT_TRUE(pong.hasValue()) << failureText(pong);
    auto observed = await(source->liveConnectionObservation("notes"));
    ASSERT_TRUE(observed.hasValue()) << failureText(observed);
    observation = std::move(observed).value();
    ASSERT_TRUE(observation.capabilities.contains("context.search.v1"));
  }

  // The owner's review of the server as it is, in the MCP connections file under the home, the search granted on
  // the tools and connection generation observed.
  void writeReviewWithTheSearchGranted() const {
    MCPConnectionObservation observation;
    ASSERT_NO_FATAL_FAILURE(observe(observation));
    writeConnections(home_, record(nlohmann::json::array({searchGrant(observation.capabilities.at("context.search.v1"),
                                                                      observation.serverGeneration)})));
  }

  // The server's program replaced on disk, as an update or an intruder would: another file (the same code and a
  // line more) under the reviewed path, so the review no longer digests what that path would launch.
  void replaceProgramOnDisk() const {
    const std::string replacement = program_ + ".new";
    std::ofstream(replacement, std::ios::binary) << nodeServerScript("server.cjs") << "\n// replaced\n";
    ::chmod(replacement.c_str(), 0755);
    std::filesystem::rename(replacement, program_);
  }

  // `home`'s MCP connections file, holding the one `record`.
  static void writeConnections(const std::filesystem::path& home, nlohmann::json record) {
    const nlohmann::json document{{"version", 1}, {"connections", {std::move(record)}}};
    const std::filesystem::path connections = home / ".config/roridud/mcp-connections.json";
    std::filesystem::create_directories(connections.parent_path());
    std::ofstream(connections) << document.dump();
    std::filesystem::permissions(connections, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  std::filesystem::path home_;
  TemporaryDirectory programFolder_;
  std::string program_;
  std::vector<std::string> arguments_;
};

}  // namespace roridud::testing
