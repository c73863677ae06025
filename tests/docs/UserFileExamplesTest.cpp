#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "base/Json.hpp"
#include "shell/AppConfig.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/MarkdownShellBlocks.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// The user's pages, README.md first. docs/user/mcp.md's two files are filled by tests/e2e/PersonalMCPPageRoadTest
// from the page's own examples and loaded by the program it starts; docs/user/gateway.md's scenario is the one
// tests/app's RoridudGatewayPageTest starts the test gateway with.
std::vector<fs::path> userPages() {
  std::vector<fs::path> pages{checkoutPath("README.md")};
  for (const auto& entry : fs::directory_iterator(checkoutPath("docs/user"))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".md" && name != "mcp.md" && name != "gateway.md") pages.push_back(entry.path());
  }
  return pages;
}

std::string onlyJSONExample(const char* page) {
  const auto blocks = markdownBlocksIn(readMarkdownPage(checkoutPath(page)), "json");
  if (blocks.size() != 1) ADD_FAILURE() << page << " should show one complete example, shows " << blocks.size();
  return blocks.empty() ? std::string() : blocks.front().text;
}


// What a configuration says, as comparable text; the token only by its length.
std::string described(const AppConfig& config) {
  json::Value value = json::Value::object();
  value["gateway_url"] = config.gatewayURL;
  value["token_bytes"] = config.token.view().size();
  if (config.language) value["language"] = *config.language;
  if (config.dictionary) value["dictionary"] = *config.dictionary;
  if (config.allowRemotePersonalContextEgress) value["egress"] = *config.allowRemotePersonalContextEgress;
  if (config.dictationKey) value["dictation_key"] = *config.dictationKey;
  if (config.ttsURL) value["tts_url"] = *config.ttsURL;
  if (config.codexPath) value["codex_path"] = *config.codexPath;
  return json::write(value);
}

// Every example file a page shows is one that a test here loads through the program's own reader: a page that
// gains an example nobody loads fails, as does one whose example the program refuses.
TEST(UserFileExamples, EveryExampleOnTheUserPagesIsLoadedHere) {
  const std::set<std::string> loaded = {"configuration.md", "coding-agents.md"};
  for (const fs::path& page : userPages()) {
    const auto blocks = markdownBlocksIn(readMarkdownPage(page), "json");
    if (!blocks.empty()) {
      EXPECT_TRUE(loaded.contains(page.filename().string()))
          << page << " shows an example file on line " << blocks.front().line << " that no test loads";
    }
  }
}

// The configuration page's file is complete: Roridud accepts it, it sets every key the reader knows, and each key
// is one the reader uses (taking it out changes the configuration or refuses the file). The README's table names
// exactly these keys.
TEST(UserFileExamples, TheConfigurationExampleIsCompleteAndEveryKeyIsReadAsTheTableSays) {
  const std::string example = onlyJSONExample("docs/user/configuration.md");
  const auto decoded = AppConfig::decode(asBytes(example));
  ASSERT_TRUE(std::holds_alternative<AppConfig>(decoded))
      << describe(std::get<AppConfigRefusal>(decoded)) << "\n" << example;
  const AppConfig& config = std::get<AppConfig>(decoded);
  EXPECT_TRUE(config.language && config.dictionary && config.allowRemotePersonalContextEgress &&
              config.dictationKey && config.ttsURL && config.codexPath)
      << "the example leaves a key out: " << described(config);
  EXPECT_TRUE(config.speechServiceHost() && config.gatewayBaseURL());

  const json::Value document = json::parse(asBytes(example));
  std::set<std::string> keys;
  for (const auto& [key, value] : document.items()) {
    keys.insert(key);
    json::Value without = document;
    without.erase(key);
    const std::string text = json::write(without);
    const auto lessened = AppConfig::decode(asBytes(text));
    if (const auto* other = std::get_if<AppConfig>(&lessened)) {
      EXPECT_NE(described(*other), described(config)) << "\"" << key << "\" is not read";
    }
  }

  const std::string readme = readMarkdownPage(checkoutPath("README.md"));
  const auto table = readme.find("| key | type | default | what it does |");
  ASSERT_NE(table, std::string::npos) << "README.md has no configuration table";
  // The rows after the header and its rule, up to the first line that is not a row; a key is its first cell's
  // quoted name.
  std::set<std::string> tabled;
  std::size_t at = readme.find('\n', readme.find('\n', table) + 1) + 1;
  while (at < readme.size() && readme[at] == '|') {
    const std::size_t end = readme.find('\n', at);
    const std::string row = readme.substr(at, end - at);
    const std::string first = row.substr(1, row.find('|', 1) - 1);
    const std::size_t open = first.find('"');
    if (open != std::string::npos) tabled.insert(first.substr(open + 1, first.find('"', open + 1) - open - 1));
    at = end == std::string::npos ? readme.size() : end + 1;
  }
  EXPECT_EQ(tabled, keys) << "README.md's configuration table and the complete example differ";
}

// The coding agents page's sessions document is read by the program's reader as the agent tools would leave it.
TEST(UserFileExamples, TheSessionsExampleIsReadWholeWithEverySession) {
  TemporaryHome home;
  const std::string example = onlyJSONExample("docs/user/coding-agents.md");
  const fs::path file = home.path() / ".local/state/agent-voice/sessions.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << example;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const json::Value document = json::parse(asBytes(example));
  const double generatedAt = document.at("generated_at").get<double>();
  const auto sessions =
      AgentSessionRegistry::shared().loadValidated(AgentSessionRegistry::defaultMaximumAgeSeconds,
                                                  Date::fromUnixSeconds(generatedAt + 1));
  ASSERT_EQ(sessions.size(), document.at("sessions").size());
  for (const AgentSession& session : sessions) {
    EXPECT_FALSE(session.sessionID.empty() || session.cwd.empty() || session.projectTitle.empty());
  }
}

}  // namespace
}  // namespace roridud
