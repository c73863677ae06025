// docs/user/mcp.md followed as a user follows it, on the real program, in a fresh home: its shell blocks run as
// written (the SDK installed from npm's cache, the page's notes server copied beside it from tools/mcp-test-server,
// each server reviewed by the program's own `--mcp-digest`, the token stored in the desktop's keyring), the entries
// they print pasted into the page's two files, then the program started. It finds both servers ready: the notes
// server over stdio and our SDK server (the same script, which here wants the page's token) over Streamable HTTP.
// A memory is saved into the HTTP server through the Memory Card's choice of destination, a held question's search
// asks both and each answers with its note, as the page says, and once the notes server's file and the HTTP
// server's tool change, the tray's check refuses each and the next search finds neither. The tray's rows read as
// the page's table says for all and none ready, and a search that skipped a late server names it in the log.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MemoryReviewRoad.hpp"
#include "PersonalMCPRoad.hpp"
#include "ProgramRoad.hpp"
#include "support/AtspiFind.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/MarkdownShellBlocks.hpp"
#include "support/NodeHTTPServer.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::e2e {
namespace {

constexpr const char* kServerToken = "mcp-page-token-7Qx2";
constexpr const char* kRememberOnTheServer = "记住我下周三去上海出差";
constexpr const char* kFactForTheServer = "下周三去上海出差";

// The quoted texts of the page's table row that starts with `row`: what the tray shows then.
std::vector<std::string> trayTextsOfRow(const std::string& page, const std::string& row) {
  std::vector<std::string> texts;
  const std::size_t at = page.find("\n| " + row);
  if (at == std::string::npos) return texts;
  const std::string line = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
  for (std::size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open)) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    texts.push_back(line.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return texts;
}

// What each shell block of the page is for, told by what it runs.
enum class Step { install, review, token, permissions };

std::optional<Step> stepOf(const std::string& commands) {
  if (commands.find("--mcp-digest") != std::string::npos) return Step::review;
  if (commands.find("npm install") != std::string::npos) return Step::install;
  if (commands.find("secret-tool store") != std::string::npos) return Step::token;
  if (commands.find("chmod 600") != std::string::npos) return Step::permissions;
  return std::nullopt;
}

// What the program shows an assistive tool, one object a line, for a failure to say what it did find.
std::string accessibleTree(pid_t pid) {
  std::string tree;
  (void)testing::atspiFindInApplication(pid, [&](AtspiAccessible* node) {
    tree += testing::atspiText(atspi_accessible_get_role_name(node, nullptr)) + " [" +
            testing::atspiText(atspi_accessible_get_name(node, nullptr)) + "]\n";
    return false;
  });
  return tree;
}

class PersonalMCPPageRoadTest : public PersonalMCPRoad<ProgramRoadsTest> {
 protected:
  // Runs `commands` as a user pastes them into bash in the folder they built Roridud in (a folder of the test's
  // own whose build/default/src/app/program/roridud is the program under test), in the program's environment and
  // `extra`, fed `input`; what it printed on standard output, after it ended with status 0.
  std::string runAsWritten(const std::string& commands, const Environment& extra, const std::string& input = {}) {
    const fs::path block = checkout_.path() / "block.sh";
    const fs::path printed = checkout_.path() / "block.out";
    std::ofstream(block) << commands;
    Environment environment = roadEnvironment();
    for (const auto& [name, value] : extra) environment[name] = value;
    testing::ChildProgram shell({"/bin/bash", "-c",
                                 "cd '" + checkout_.path().string() + "' && exec bash -e '" + block.string() + "' > '" +
                                     printed.string() + "'"},
                                environment, input);
    const auto status = shell.waitForExit(testing::processBudget);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << commands << "\n" << shell.errorOutput();
    std::ifstream file(printed);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // The `turn`th held request (counted from 1), a question, and the evidence of the `search`th search.
  std::vector<std::string> searchedAt(std::size_t turn, std::size_t search) {
    const std::size_t endedBefore = turnsEnded();
    [&] { ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold, turn)); }();
    std::optional<std::vector<std::string>> evidence;
    if (!HasFatalFailure()) evidence = awaitEvidenceOfSearch(search, endedBefore);
    EXPECT_TRUE(evidence.has_value()) << programLog() << "the gateway's records:\n" << gatewayRounds();
    return evidence.value_or(std::vector<std::string>{});
  }

  // How many sources of the `search`th search (counted from 1) found something: the same note from both servers
  // comes back as one piece of evidence.
  std::size_t sourcesThatFound(std::size_t search) {
    const std::vector<json::Value> outputs = contextSearchOutputs(*gateway_);
    if (search == 0 || outputs.size() < search) return 0;
    std::size_t found = 0;
    for (const json::Value& source : outputs[search - 1].value("source_availability", json::Value::array())) {
      if (source.value("result_count", 0) > 0) ++found;
    }
    return found;
  }

  // Whether a source of the `search`th search (counted from 1) missed the hub's deadline, counted as its evidence
  // is (over the agent requests that carried a search's output back), so that both speak of the same search.
  bool missedTheDeadline(std::size_t search) {
    const std::vector<json::Value> outputs = contextSearchOutputs(*gateway_);
    if (search == 0 || outputs.size() < search) return false;
    for (const json::Value& source : outputs[search - 1].value("source_availability", json::Value::array())) {
      if (source.value("state", "") == "timed_out") return true;
    }
    return false;
  }

  testing::TemporaryDirectory checkout_;
};

TEST_F(PersonalMCPPageRoadTest, TheMCPPageReviewsBothServersAndTheProgramSearchesSavesAndRefusesThemAsItSays) {
  ASSERT_NO_FATAL_FAILURE(roridud::testing::requireSDK());
  const std::string page = testing::readMarkdownPage(testing::checkoutPath("docs/user/mcp.md"));
  std::vector<std::pair<Step, std::string>> steps;
  for (const std::string& commands : testing::markdownShellBlocks(page)) {
    const auto step = stepOf(commands);
    ASSERT_TRUE(step.has_value()) << "docs/user/mcp.md shows a shell block this road does not know:\n" << commands;
    steps.emplace_back(*step, commands);
  }
  const std::vector<Step> expected{Step::install, Step::review, Step::token, Step::review, Step::permissions};
  ASSERT_EQ(steps.size(), expected.size()) << "the page's steps changed";
  for (std::size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(steps[i].first, expected[i]) << steps[i].second;

  fs::create_directories(checkout_.path() / "build/default/src/app/program");
  fs::create_symlink(RORIDUD_EXECUTABLE, checkout_.path() / "build/default/src/app/program/roridud");
  fs::create_directories(checkout_.path() / "tools/mcp-test-server");
  fs::create_symlink(roridud::testing::testServerScript("server.cjs"),
                     checkout_.path() / "tools/mcp-test-server/server.cjs");
  // Our server, as a service the user reaches over HTTP: it keeps its commits in a file and wants the token.
  const fs::path state = gatewayFiles_.path() / "memory-state.json";
  roridud::testing::NodeHTTPServer memory(roridud::testing::testServerScript("server.cjs"),
                                          roridud::testing::mcpSDKFolder(),
                                          {"--http=json", "--data-class=fact", "--state=" + state.string(),
                                           std::string("--bearer=") + kServerToken});
  // npm answers from the machine's own cache (scripts/install-agents filled it), never from the network.
  const char* realHome = std::getenv("HOME");
  ASSERT_NE(realHome, nullptr);
  const Environment extra{{"MCP_URL", memory.endpoint()},
                          {"npm_config_cache", std::string(realHome) + "/.npm"},
                          {"npm_config_offline", "true"},
                          {"npm_config_update_notifier", "false"}};

  std::vector<json::Value> reviews;
  for (const auto& [step, commands] : steps) {
    if (step == Step::permissions) {
      // Pasted as the page says: each printed entry into its list of the page's two files.
      json::Value connections;
      json::Value sources;
      for (const testing::MarkdownBlock& block : testing::markdownBlocksIn(page, "json")) {
        json::Value file = json::parse(block.text);
        (file.contains("connections") ? connections : sources) = std::move(file);
      }
      ASSERT_TRUE(connections.contains("connections") && sources.contains("sources")) << "the page's two files";
      for (const json::Value& review : reviews) {
        connections["connections"].push_back(review.at("mcp-connections.json"));
        sources["sources"].push_back(review.at("context-sources.json"));
      }
      const fs::path folder = home_.path() / ".config/roridud";
      fs::create_directories(folder);
      std::ofstream(folder / "mcp-connections.json") << connections.dump(2);
      std::ofstream(folder / "context-sources.json") << sources.dump(2);
    }
    const std::string printed = runAsWritten(commands, extra, step == Step::token ? std::string(kServerToken) : "");
    ASSERT_FALSE(HasFailure());
    if (step == Step::review) reviews.push_back(json::parse(printed));
  }
  ASSERT_EQ(reviews.size(), 2U);
  EXPECT_EQ(reviews[0].at("mcp-connections.json").at("server_identity"), "roridud-test-server:1.0.0");
  const std::string endpoint = memory.endpoint();
  EXPECT_EQ(reviews[1].at("mcp-connections.json").at("server_identity"),
            "http:127.0.0.1:" + endpoint.substr(17, endpoint.size() - 17 - 4));

  // The program, over a gateway whose agent remembers the first held request and searches at every later one.
  watchTheTray();
  gateway_ = desktop().startGateway(
      gatewayFiles_.path(),
      rememberThenAskScenario(kRememberOnTheServer, testing::kReleaseTrainQuestion,
                              memoryRoadScripts(kRememberOnTheServer, kFactForTheServer, testing::kReleaseTrainQuestion,
                                                "when does the release train leave", kAnswer)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                       R"(,"allow_remote_personal_context_egress":true)"));
  for (const char* source : {"mcp.notes（Notes）", "mcp.memory（Memory Service）"}) {
    ASSERT_TRUE(program_->waitForLine(std::string("个人 MCP 上下文来源 ") + source + " 已确认为审阅过的连接",
                                      testing::processBudget))
        << programLog();
  }
  // The tray says both are ready, in the words of the page's table.
  const std::vector<std::string> allReady = trayTextsOfRow(page, "all");
  ASSERT_EQ(allReady.size(), 2U) << "the page's table of the tray's rows";
  for (const std::string& text : allReady) EXPECT_TRUE(trayOpensShowing(text)) << text << "\n" << programLog();
  editor_ = startEditor("line");

  // Remembered: the card asks where, the server is chosen, and the save writes it there once.
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold));
  testing::AtspiObject choice;
  ASSERT_TRUE(eventually([&] {
    // The destination pop-up, inside the choice the card shows.
    const testing::AtspiObject shown = testing::atspiFindInApplication(program_->pid(), [](AtspiAccessible* node) {
      return testing::atspiText(atspi_accessible_get_name(node, nullptr)) == "Roridud Memory Destination";
    });
    if (!shown) return false;
    choice = testing::atspiFind(shown.get(), [](AtspiAccessible* node) {
      return atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_LIST ||
             atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_COMBO_BOX;
    });
    return choice.get() != nullptr && testing::atspiCentre(choice.get()).has_value();
  })) << programLog() << accessibleTree(program_->pid());
  const auto popup = testing::atspiCentre(choice.get());
  ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), popup->first, popup->second));
  std::optional<std::pair<int, int>> server;
  ASSERT_TRUE(eventually([&] {
    const testing::AtspiObject item = testing::atspiFindInApplication(program_->pid(), [](AtspiAccessible* node) {
      // The server's entry in the destination list starts with the name the review gave it.
      return testing::atspiText(atspi_accessible_get_name(node, nullptr)).starts_with("Memory Service · ");
    });
    return item.get() != nullptr && (server = testing::atspiCentre(item.get())).has_value();
  })) << programLog() << accessibleTree(program_->pid());
  ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), server->first, server->second));
  ASSERT_TRUE(program_->waitForLine("memory review event memory.review_visible", testing::processBudget))
      << programLog();
  pressTheCardsSaveChord(desktop().display());
  ASSERT_TRUE(eventually([&] {
    std::ifstream file(state);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return !text.empty() && json::parse(text).at("writes").size() == 1;
  })) << programLog();
  std::ifstream kept(state);
  const json::Value writes = json::parse(std::string((std::istreambuf_iterator<char>(kept)),
                                                     std::istreambuf_iterator<char>()))
                                 .at("writes");
  EXPECT_EQ(writes.begin()->get<int>(), 1) << "written once";

  // Asked: both servers are searched, and each answers with its note (one piece of evidence). The hub gives every
  // search 150 ms: on a loaded machine one may miss it, which its output says ("timed_out"), and the question is
  // asked again.
  std::size_t turn = 2;
  for (std::size_t search = 1;; ++search, ++turn) {
    const std::vector<std::string> evidence = searchedAt(turn, search);
    ASSERT_FALSE(HasFailure());
    if (evidence == std::vector<std::string>{testing::kReleaseTrainNote} && sourcesThatFound(search) == 2) break;
    ASSERT_TRUE(missedTheDeadline(search)) << "search " << search << " found " << evidence.size()
                                           << " without missing its deadline\n"
                                           << contextSearchOutput(*gateway_).value_or(json::Value()).dump() << "\n"
                                           << programLog();
    // As the page says, the log names the server the answer went without (the gateway sees only opaque names).
    EXPECT_TRUE(program_->waitForLine("未在检索时限内回答：本次回答没有用到它的内容", testing::processBudget))
        << programLog();
    ASSERT_LT(search, 5U) << programLog();
  }

  // The notes server's file is edited and the HTTP server's search tool changes; the tray's check refuses both.
  std::ofstream(home_.path() / "mcp/notes/server.cjs", std::ios::app) << "// edited\n";
  ASSERT_EQ(::kill(memory.pid(), SIGUSR2), 0);
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  EXPECT_TRUE(program_->waitForLine("个人 MCP 上下文来源 mcp.notes（Notes） 不可用：MCP reviewed launch identity "
                                    "requires review.",
                                    testing::processBudget))
      << programLog();
  EXPECT_TRUE(program_->waitForLine(
      "个人 MCP 上下文来源 mcp.memory（Memory Service） 的连接未就绪：quarantined（schema_digest_drift）",
      testing::processBudget))
      << programLog();
  for (const std::string& text : trayTextsOfRow(page, "none")) {
    EXPECT_TRUE(trayOpensShowing(text)) << text << "\n" << programLog();
  }
  EXPECT_EQ(searchedAt(turn + 1, turn), std::vector<std::string>{}) << "neither server is searched";
}

}  // namespace
}  // namespace roridud::e2e
