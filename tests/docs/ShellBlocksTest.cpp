#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "base/SecretBytes.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "shell/AppConfig.hpp"
#include "speech/tts/FishAudioStreamer.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/MarkdownShellBlocks.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// How CI runs each shell block of the user's pages.
enum class Road {
  // The README's two commands: CI runs `scripts/test` itself (.ci/run); `scripts/run` builds the optimised
  // program from scratch, which no test can afford, and its last step starts the program the program tests start.
  theCommands,
  // Stores the speech service's key in a fresh keyring, where the program's own reader must find it.
  speechKey,
  // Writes the configuration into a fresh HOME, which the program must then load.
  installer,
  // Writes the sessions document into a fresh HOME, which the program's reader must accept there and then.
  sessions,
};

struct ShownBlock {
  const char* page;
  const char* commands;
  Road road;
};

// Every shell block of README.md and docs/user/, as the page shows it. docs/user/mcp.md's blocks need live MCP
// servers: tests/e2e/PersonalMCPPageRoadTest runs each of them as written and fails on one it does not know;
// docs/user/gateway.md's start the test gateway the program dictates through, which tests/app's
// RoridudGatewayPageTest does, failing on steps it does not know.
const ShownBlock kShownBlocks[] = {
    {"README.md", "scripts/run\n", Road::theCommands},
    {"README.md", "scripts/test\n", Road::theCommands},
    {"docs/user/questions.md",
     "secret-tool store --label=\"Roridud speech service\" xdg:schema org.roridud.GenericPassword service "
     "agent-voice-fish account \"$USER\"\n",
     Road::speechKey},
    {"docs/user/configuration.md",
     "printf '%s\\n' \"$GATEWAY_TOKEN\" | scripts/install-config --gateway-url https://gateway.example.com "
     "--token-stdin\n",
     Road::installer},
    {"docs/user/coding-agents.md",
     "SESSION_ID=\"$SESSION_ID\" PROJECT=\"$PROJECT\" python3 -c '\n"
     "import json, os, tempfile, time\n"
     "folder = os.path.expanduser(\"~/.local/state/agent-voice\")\n"
     "os.makedirs(folder, mode=0o700, exist_ok=True)\n"
     "now = time.time()\n"
     "session = {\"source\": \"codex\", \"session_id\": os.environ[\"SESSION_ID\"], \"cwd\": os.path.realpath(os.environ[\"PROJECT\"]),\n"
     "           \"project_title\": os.path.basename(os.path.realpath(os.environ[\"PROJECT\"])), \"status\": \"idle\",\n"
     "           \"last_activity\": now, \"pending_request_id\": \"\", \"pending_action\": \"\"}\n"
     "handle, written = tempfile.mkstemp(dir=folder)\n"
     "with os.fdopen(handle, \"w\") as out:\n"
     "    json.dump({\"version\": 1, \"generated_at\": now, \"sessions\": [session]}, out)\n"
     "os.replace(written, os.path.join(folder, \"sessions.json\"))\n"
     "'\n",
     Road::sessions},
};

const char* blockOn(Road road) {
  for (const ShownBlock& shown : kShownBlocks) {
    if (shown.road == road) return shown.commands;
  }
  return "";
}

std::string loginName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// Runs `commands` as a user pastes them into bash, in the checkout (where the README's commands are typed), with
// `environment` added ("NAME='value' ..."), feeding `input`; its exit status and everything it wrote.
std::pair<int, std::string> runAsWritten(const fs::path& folder, const std::string& commands,
                                         const std::string& environment, const std::string& input) {
  const fs::path script = folder / "block.sh";
  const fs::path given = folder / "block.input";
  std::ofstream(script) << commands;
  std::ofstream(given) << input;
  const std::string command = std::string("cd '") + checkoutPath("") + "' && env " + environment +
                              " bash -e '" + script.string() + "' < '" + given.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> chunk{};
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A page that gains a shell block no road here runs fails, and so does a road whose block left its page; the
// README's test command is the one CI runs.
TEST(UserShellBlocks, EveryShellBlockOnTheUserPagesIsOneThisTestRuns) {
  std::vector<fs::path> pages{checkoutPath("README.md")};
  for (const auto& entry : fs::directory_iterator(checkoutPath("docs/user"))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".md" && name != "mcp.md" && name != "gateway.md") pages.push_back(entry.path());
  }
  std::vector<bool> found(std::size(kShownBlocks), false);
  for (const fs::path& page : pages) {
    const std::string relative = fs::relative(page, checkoutPath("")).string();
    for (const std::string& commands : markdownShellBlocks(readMarkdownPage(page))) {
      bool known = false;
      for (std::size_t i = 0; i < std::size(kShownBlocks); ++i) {
        if (relative == kShownBlocks[i].page && commands == kShownBlocks[i].commands) known = found[i] = true;
      }
      EXPECT_TRUE(known) << relative << " shows a shell block that no test runs:\n" << commands;
    }
  }
  for (std::size_t i = 0; i < std::size(kShownBlocks); ++i) {
    EXPECT_TRUE(found[i]) << kShownBlocks[i].page << " no longer shows:\n" << kShownBlocks[i].commands;
  }
  std::ifstream ci(checkoutPath(".ci/run"));
  const std::string script((std::istreambuf_iterator<char>(ci)), std::istreambuf_iterator<char>());
  EXPECT_NE(script.find(" scripts/test\n"), std::string::npos) << ".ci/run no longer runs the README's scripts/test";
}

constexpr const char* kInsideKeyring = "RORIDUD_DOCS_KEYRING_SESSION";

// Inside a fresh keyring: the page's command, given the key on its standard input as secret-tool asks for it,
// stores it where the speech client's own reader finds it for this login.
TEST(UserShellBlocks, TheSpeechKeyCommandStoresTheKeyTheProgramReads) {
  if (std::getenv(kInsideKeyring) == nullptr) {
    TemporaryDirectory home;
    RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "UserShellBlocks.TheSpeechKeyCommandStoresTheKeyTheProgramReads",
                                             kInsideKeyring);
    return;
  }
  const fs::path home = std::getenv("HOME");
  const std::string key = "fish-key-0123456789abcdef";
  const auto [status, output] =
      runAsWritten(home, blockOn(Road::speechKey), "USER='" + loginName() + "'", key);
  ASSERT_EQ(status, 0) << output;

  fs::create_directories(home / "support");
  ::chmod((home / "support").c_str(), 0700);
  auto store = std::make_shared<LibsecretSecretStore>(home / "support/secret-store.lock");
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::optional<SecretBytes>> read;
  FishAudioStreamer::keychainKeyReader(store)(CancellationToken(), [&](std::optional<SecretBytes> bytes) {
    const std::lock_guard lock(mutex);
    read = std::move(bytes);
    arrived.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, processBudget, [&] { return read.has_value(); }))
      << "the speech client's key read never answered";
  ASSERT_TRUE(read->has_value()) << "the program finds no key where the page's command put it";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*read)->view().data()), (*read)->view().size()), key);
  lock.unlock();
  store->cancelForShutdown();
}

// In a fresh HOME: the page's installer command, with the token in the variable it names, writes a configuration
// that the program loads with that gateway and that token.
TEST(UserShellBlocks, TheInstallerCommandWritesAConfigurationTheProgramLoads) {
  TemporaryHome home;
  const std::string token = "q7Rz-Kp2_Vx9.Lm4~Tn8";
  const auto [status, output] =
      runAsWritten(home.path(), blockOn(Road::installer),
                   "HOME='" + home.path().string() + "' GATEWAY_TOKEN='" + token + "' RORIDUD_BIN='" +
                       RORIDUD_EXECUTABLE + "'",
                   "");
  ASSERT_EQ(status, 0) << output;
  const auto config = AppConfig::load(home.path() / ".config/roridud/config.json", AppConfig::kMaximumBytes);
  ASSERT_TRUE(config.has_value()) << output;
  EXPECT_EQ(config->gatewayURL, "https://gateway.example.com");
  EXPECT_EQ(config->token.view(), token);
}

// In a fresh HOME: the page's command writes, for the session and the folder it names, a document the program's
// reader accepts at once, owner-only, with that one session.
TEST(UserShellBlocks, TheSessionsCommandWritesADocumentTheProgramReadsNow) {
  TemporaryHome home;
  const fs::path project = home.path() / "src/roridud-demo";
  fs::create_directories(project);
  const std::string id = "019b6e2f-8c1a-7d40-9f2e-3b5c7a1d0e64";
  const auto [status, output] = runAsWritten(
      home.path(), blockOn(Road::sessions),
      "HOME='" + home.path().string() + "' SESSION_ID='" + id + "' PROJECT='" + project.string() + "'", "");
  ASSERT_EQ(status, 0) << output;
  const fs::path file = home.path() / ".local/state/agent-voice/sessions.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto sessions = AgentSessionRegistry::shared().loadValidated(AgentSessionRegistry::defaultMaximumAgeSeconds,
                                                                     Date::fromUnixSeconds(now));
  ASSERT_EQ(sessions.size(), 1u) << output;
  EXPECT_EQ(sessions.front().sessionID, id);
  EXPECT_EQ(sessions.front().cwd, fs::canonical(project).string());
  EXPECT_EQ(sessions.front().projectTitle, "roridud-demo");
}

}  // namespace
}  // namespace roridud
