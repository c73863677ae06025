// The review command as a user runs it: it starts (or reaches) the real server once, and what it prints, pasted
// into the two files, is what the program loads and finds ready.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MCPClientTestSupport.hpp"
#include "MCPHTTPTestSupport.hpp"
#include "base/async/SystemClock.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/source/MCPReviewEntryCommand.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"

namespace roridud {
namespace {

using nlohmann::json;

PersonalContextSourceLoader::HTTPTransportFactory http() {
  return PersonalContextSourceLoader::streamableHTTP(std::make_shared<testing::FixedTokenProvider>(std::nullopt),
                                                     testing::mcpHttpClient());
}

// The printed entries pasted into the two files under `home`, and both files loaded as the program loads them.
void pasteAndLoad(const std::filesystem::path& home, const json& printed) {
  const std::filesystem::path folder = home / ".config/roridud";
  std::filesystem::create_directories(folder);
  const auto write = [&](const char* name, const char* list, const json& entry) {
    std::ofstream(folder / name) << json{{"version", 1}, {list, {entry}}}.dump(2);
    ::chmod((folder / name).c_str(), 0600);
  };
  write("mcp-connections.json", "connections", printed.at("mcp-connections.json"));
  write("context-sources.json", "sources", printed.at("context-sources.json"));
  const auto manager = MCPConnectionManager::load(folder / "mcp-connections.json");
  ASSERT_EQ(manager->recordsByID().size(), 1U);
  const auto sources = PersonalContextSourceLoader::load(OwnerID("owner"), folder / "context-sources.json",
                                                         SystemClock::shared(), http());
  ASSERT_EQ(sources.size(), 1U);
}

std::string nodePath() { return std::filesystem::canonical("/usr/bin/node").string(); }

// The reference server over stdio, started through the one-file launcher as the user's page shows: its identity is
// the name and version it reports, the one tool with both schemas is granted on generation 1, and every tool is
// listed with its digests.
TEST(MCPReviewEntryCommand, ReviewsTheReferenceServerAsItRunsAndPrintsEntriesTheProgramLoads) {
  ASSERT_NO_FATAL_FAILURE(testing::requireEverythingServer());
  std::string output, error;
  ASSERT_EQ(MCPReviewEntryCommand::run({"--source-id", "mcp.everything", "--search-tool", "get-structured-content",
                                        "--cwd", testing::mcpEverythingFolder(), nodePath(),
                                        "--preserve-symlinks-main", testing::testServerScript("everything.cjs")},
                                       http(), output, error),
            0)
      << error;
  const json printed = json::parse(output);
  const json& record = printed.at("mcp-connections.json");
  EXPECT_TRUE(record.at("server_identity").get<std::string>().starts_with("mcp-servers/everything:"));
  EXPECT_EQ(printed.at("server_generation"), 1);
  ASSERT_EQ(record.at("grants").size(), 1U);
  EXPECT_EQ(record.at("grants")[0].at("server_generation"), 1);
  EXPECT_EQ(record.at("grants")[0].at("input_schema_digest"),
            printed.at("tools").at("get-structured-content").at("input_schema_digest"));
  EXPECT_TRUE(printed.at("tools").contains("echo"));
  EXPECT_EQ(printed.at("tools").at("echo").at("output_schema_digest"), nullptr) << "echo declares no output";
  testing::TemporaryDirectory home;
  ASSERT_NO_FATAL_FAILURE(pasteAndLoad(home.path(), printed));

  // A tool without an output schema cannot be reviewed; the refusal names the ones that can.
  EXPECT_EQ(MCPReviewEntryCommand::run({"--source-id", "mcp.everything", "--search-tool", "echo", "--cwd",
                                        testing::mcpEverythingFolder(), nodePath(), "--preserve-symlinks-main",
                                        testing::testServerScript("everything.cjs")},
                                       http(), output, error),
            1);
  EXPECT_NE(error.find("(those it lists: get-structured-content)"), std::string::npos) << error;
}

// Our SDK server: over Streamable HTTP it is named by scheme, host and port and granted on the generation its first
// session is; over stdio it is granted the memory write with its reconcile. An identity the user expected but the
// server does not report is refused, and so is a server that does not start, with what it wrote.
TEST(MCPReviewEntryCommand, ReviewsOurServerOverEitherTransportAndSaysWhyAServerCannotBeReviewed) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::NodeHTTPServer server(testing::testServerScript("server.cjs"), testing::mcpSDKFolder(), {"--http=json"});
  std::string output, error;
  ASSERT_EQ(MCPReviewEntryCommand::run({"--source-id", "mcp.notes", "--search-tool", "context.search.v1",
                                        "--endpoint", server.endpoint()},
                                       http(), output, error),
            0)
      << error;
  json printed = json::parse(output);
  const std::string endpoint = server.endpoint();
  EXPECT_EQ(printed.at("mcp-connections.json").at("server_identity"),
            "http:127.0.0.1:" + endpoint.substr(17, endpoint.size() - 17 - 4));
  EXPECT_EQ(printed.at("mcp-connections.json").at("grants")[0].at("server_generation"),
            printed.at("server_generation"));
  testing::TemporaryDirectory home;
  ASSERT_NO_FATAL_FAILURE(pasteAndLoad(home.path(), printed));

  const std::vector<std::string> stdio = {"--cwd", testing::mcpSDKFolder(), nodePath(), "--preserve-symlinks-main",
                                          testing::testServerScript("server.cjs")};
  std::vector<std::string> memory = {"--source-id", "mcp.memory", "--write-tool", "memory.write.v1",
                                     "--reconcile-tool", "memory.reconcile.v1"};
  memory.insert(memory.end(), stdio.begin(), stdio.end());
  ASSERT_EQ(MCPReviewEntryCommand::run(memory, http(), output, error), 0) << error;
  printed = json::parse(output);
  EXPECT_EQ(printed.at("mcp-connections.json").at("server_identity"), "roridud-test-server:1.0.0");
  const json& grant = printed.at("mcp-connections.json").at("grants")[0];
  EXPECT_EQ(grant.at("role"), "memory.write.v1");
  EXPECT_EQ(grant.at("companion_capabilities")[0].at("capability_name"), "memory.reconcile.v1");
  EXPECT_EQ(printed.at("context-sources.json").at("write_tool"), "memory.write.v1");

  std::vector<std::string> expected = {"--source-id", "mcp.memory", "--server-identity", "Memory Service"};
  expected.insert(expected.end(), stdio.begin(), stdio.end());
  EXPECT_EQ(MCPReviewEntryCommand::run(expected, http(), output, error), 1);
  EXPECT_EQ(error, "roridud: the server reports itself as \"roridud-test-server:1.0.0\", not \"Memory Service\"\n");

  // Without the option node follows the script's private copy to its deleted name and ends at once.
  EXPECT_EQ(MCPReviewEntryCommand::run({"--source-id", "mcp.memory", "--cwd", testing::mcpSDKFolder(), nodePath(),
                                        testing::testServerScript("server.cjs")},
                                       http(), output, error),
            1);
  EXPECT_NE(error.find("its standard error began:\n"), std::string::npos) << error;
  EXPECT_NE(error.find("(deleted)"), std::string::npos) << error;
  EXPECT_NE(error.find("start node with --preserve-symlinks-main before the script"), std::string::npos) << error;
}

}  // namespace
}  // namespace roridud
