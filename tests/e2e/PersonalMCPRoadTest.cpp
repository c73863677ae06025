// Road B with the owner's personal MCP server on the real `roridud` program (ProgramRoad.hpp): our server on the
// official SDK (tools/mcp-test-server, installed by scripts/install-agents) named in the owner's context sources
// file and reviewed, with its search granted, in the MCP connections file. The program starts it under the
// reviewed launch and finds it the reviewed connection; a held question whose agent searches reaches the server's
// "context.search.v1" tool through the hub, and the request after the search carries the server's note as
// evidence. A lock ends the connection's authority and the unlock observes it again: the next question's search
// reaches the same server. The tray's opening checks it again, and its personal MCP entry reads it connected. (The
// quit with the server running is a stage of ProgramQuitTest.) The same server in its Streamable HTTP mode on
// loopback is searched through the program's HTTP client.

#include <string>
#include <vector>

#include "PersonalMCPRoad.hpp"
#include "ProgramRoad.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "support/NodeHTTPServer.hpp"

namespace roridud::e2e {
namespace {

class PersonalMCPRoadTest : public PersonalMCPRoad<ProgramRoadsTest> {};

TEST_F(PersonalMCPRoadTest, AHeldQuestionsContextSearchReachesTheOwnersMCPServerAndComesBackAsEvidence) {
  ASSERT_NO_FATAL_FAILURE(roridud::testing::requireSDK());
  // A voice turn asks for facts, preferences and the like: the server keeps its notes as facts.
  const roridud::testing::ReviewedNotesServer notes(home_.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  trayHost_ = std::make_unique<StatusNotifierHost>(
      desktop().programEnvironment(home_.path(), runtime_.path()).at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(trayHost_->error(), "");
  ASSERT_NO_FATAL_FAILURE(startSearching());
  ASSERT_NO_FATAL_FAILURE(askAndExpectTheNote(1));

  // The lock ends the connection's authority; the unlock finds the same server on the same connection again.
  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("个人 MCP 上下文来源的搜索授权已在隐私边界撤销", testing::processBudget))
      << programLog();
  lockSession(false);
  ASSERT_TRUE(eventually([&] {
    const std::string log = programLog();
    const auto first = log.find(testing::kPersonalMCPServerReady);
    return first != std::string::npos && log.find(testing::kPersonalMCPServerReady, first + 1) != std::string::npos;
  })) << programLog();
  ASSERT_NO_FATAL_FAILURE(askAndExpectTheNote(2));

  // The tray's opening checks the server once more, and its personal MCP entry and health row say it is connected.
  const auto readyLines = [&] {
    const std::string log = programLog();
    std::size_t lines = 0;
    for (auto at = log.find(testing::kPersonalMCPServerReady); at != std::string::npos;
         at = log.find(testing::kPersonalMCPServerReady, at + 1)) {
      ++lines;
    }
    return lines;
  };
  const std::size_t readyBefore = readyLines();
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  ASSERT_TRUE(eventually([&] { return readyLines() > readyBefore; })) << programLog();
  const auto connected = trayHost_->awaitLayout(
      item, menu, [](const TrayMenuEntry& root) { return root.find("Personal MCP · 已连接 1 个来源") != nullptr; });
  EXPECT_TRUE(connected && connected->find("Personal MCP · 已连接 1 个来源") != nullptr) << programLog();
}

TEST_F(PersonalMCPRoadTest, AHeldQuestionsContextSearchReachesTheOwnersMCPServerOverStreamableHTTP) {
  ASSERT_NO_FATAL_FAILURE(roridud::testing::requireSDK());
  // The search tool's digests as the server shows them (the same tools over either transport).
  roridud::testing::TemporaryDirectory observing;
  const roridud::testing::ReviewedNotesServer stdio(observing.path(), "fact");
  MCPConnectionObservation seen;
  ASSERT_NO_FATAL_FAILURE(stdio.observe(seen));
  roridud::testing::NodeHTTPServer server(roridud::testing::testServerScript("server.cjs"),
                                          roridud::testing::mcpSDKFolder(), {"--http=json", "--data-class=fact"});
  const fs::path sources = PersonalContextSourceLoader::defaultPath(home_.path());
  fs::create_directories(sources.parent_path());
  std::ofstream(sources) << json::Value{
      {"version", 1},
      {"sources",
       {{{"source_id", "mcp.notes"}, {"display_name", "Notes"}, {"transport", "streamable_http"},
         {"read_capabilities", {"keyword_search"}}, {"trust_zone", "external_personal"}, {"data_classes", {"fact"}},
         {"retention_policy", "kept until deleted"}, {"search_tool", "context.search.v1"}, {"timeout_ms", 5000},
         {"endpoint", server.endpoint()}}}}}
                                .dump();
  fs::permissions(sources, fs::perms::owner_read | fs::perms::owner_write);
  // Reviewed by its endpoint; the transport names it by scheme, host and port, and its first session is the
  // connection's second generation.
  const std::string endpoint = server.endpoint();
  const std::string identity = "http:127.0.0.1:" + endpoint.substr(17, endpoint.size() - 17 - 4);
  std::string printed, error;
  ASSERT_EQ(MCPReviewDigestCommand::run({"--server-identity", identity, "--endpoint", endpoint}, printed, error), 0)
      << error;
  json::Value record = json::parse(printed);
  record.update({{"connection_id", "notes"}, {"source_id", "mcp.notes"}, {"adapter", "2025-11-25"},
                 {"trust_basis", "user_installed"}, {"enabled", true}, {"revocation_generation", 1},
                 {"grants", json::Value::array({roridud::testing::ReviewedNotesServer::searchGrant(
                                seen.capabilities.at("context.search.v1"), 2)})}});
  roridud::testing::ReviewedNotesServer::writeConnections(home_.path(), record);

  ASSERT_NO_FATAL_FAILURE(startSearching());
  ASSERT_NO_FATAL_FAILURE(askAndExpectTheNote(1));
}

}  // namespace
}  // namespace roridud::e2e
