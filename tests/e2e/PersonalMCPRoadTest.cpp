// Road B with the owner's personal MCP server on the real `roridud` program (ProgramRoad.hpp): our server on the
// official SDK (tools/mcp-test-server, installed by scripts/install-agents) named in the owner's context sources
// file and reviewed, with its search granted, in the MCP connections file. The program starts it under the
// reviewed launch and finds it the reviewed connection; a held question whose agent searches reaches the server's
// "context.search.v1" tool through the hub, and the request after the search carries the server's note as
// evidence. A lock ends the connection's authority and the unlock observes it again: the next question's search
// reaches the same server. (The quit with the server running is a stage of ProgramQuitTest.)

#include <string>
#include <vector>

#include "ProgramRoad.hpp"
#include "ReviewedNotesServer.hpp"

namespace roridud::e2e {
namespace {

const std::string kNote = "The release train leaves on Thursday.";

// The evidence texts of the `search`th context search (counted from 1), as the request after it carried them.
std::vector<std::string> evidenceOfSearch(const fixtures::FakeGatewayProcess& gateway, std::size_t search) {
  std::size_t seen = 0;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    std::vector<std::string> texts;
    bool found = false;
    const std::function<void(const json::Value&)> find = [&](const json::Value& value) {
      if (value.is_object()) {
        if (const auto output = value.find("output_json"); output != value.end() && output->is_string()) {
          found = true;
          for (const auto& evidence : json::parse(output->get<std::string>()).value("evidence", json::Value::array())) {
            texts.push_back(evidence.value("untrusted_text", ""));
          }
        }
        for (const auto& [key, child] : value.items()) find(child);
      } else if (value.is_array()) {
        for (const auto& child : value) find(child);
      }
    };
    find(frame);
    if (found && ++seen == search) return texts;
  }
  return {};
}

TEST_F(ProgramRoadsTest, AHeldQuestionsContextSearchReachesTheOwnersMCPServerAndComesBackAsEvidence) {
  ASSERT_NO_FATAL_FAILURE(roridud::testing::requireSDK());
  const std::string question = "When does the release train leave?";
  // A voice turn asks for facts, preferences and the like: the server keeps its notes as facts.
  const roridud::testing::ReviewedNotesServer notes(home_.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  const json::Value search{{"kind", "search"}, {"query", "when does the release train leave"}, {"text", kAnswer}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayScenario(transcriptFinal(question, 0.92), json::Value{{"scripts", {{question, search}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                       R"(,"allow_remote_personal_context_egress":true)"));
  ASSERT_TRUE(program_->waitForLine(testing::kPersonalMCPServerReady, testing::processBudget)) << programLog();
  const auto editor = startEditor("line");

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 1));
  ASSERT_TRUE(eventually([&] { return !evidenceOfSearch(*gateway, 1).empty(); })) << programLog();
  EXPECT_EQ(evidenceOfSearch(*gateway, 1), std::vector<std::string>{kNote});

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
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  ASSERT_TRUE(eventually([&] { return !evidenceOfSearch(*gateway, 2).empty(); })) << programLog();
  EXPECT_EQ(evidenceOfSearch(*gateway, 2), std::vector<std::string>{kNote});
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");

}

}  // namespace
}  // namespace roridud::e2e
