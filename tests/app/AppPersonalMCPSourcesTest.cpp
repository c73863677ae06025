// The owner's MCP servers as the program checks them (AppPersonalMCPSources over the real servers, reviewed in a
// home of the test's own): a server that says its tools changed is searched no more and checked at once, an HTTP
// server, whose notices never reach us, is checked again when the interval has passed, a cold start that loses its
// child says why, and the quit does not wait for an HTTP server that never answers.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MCPClientTestSupport.hpp"
#include "MCPHTTPTestSupport.hpp"
#include "ReviewedNotesServer.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/SystemClock.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/MCPReviewEntryCommand.hpp"
#include "support/Eventually.hpp"
#include "support/NodeHTTPServer.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What the sources wrote to the program's log.
class Log {
 public:
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view line) {
      const std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    };
  }
  [[nodiscard]] std::size_t count(const std::string& part) const {
    const std::lock_guard guard(mutex_);
    std::size_t found = 0;
    for (const std::string& line : lines_) found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
  }
  [[nodiscard]] std::string text() const {
    const std::lock_guard guard(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr const char* kDrifted = "的连接未就绪：quarantined（schema_digest_drift）";

// One check asked for, and its answer.
std::optional<PersonalMCPHealthSummary> checked(AppPersonalMCPSources& sources) {
  auto answered = std::make_shared<std::promise<std::optional<PersonalMCPHealthSummary>>>();
  std::future<std::optional<PersonalMCPHealthSummary>> answer = answered->get_future();
  sources.checkHealth([answered](std::optional<PersonalMCPHealthSummary> summary) { answered->set_value(summary); });
  if (answer.wait_for(testing::processBudget) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The printed entries of `roridud --mcp-digest ARGUMENTS`, pasted into the two files under `home`.
void reviewAndPaste(const fs::path& home, const std::vector<std::string>& arguments) {
  std::string output, error;
  ASSERT_EQ(MCPReviewEntryCommand::run(arguments,
                                       PersonalContextSourceLoader::streamableHTTP(
                                           std::make_shared<testing::FixedTokenProvider>(std::nullopt),
                                           testing::mcpHttpClient()),
                                       output, error),
            0)
      << error;
  const Json printed = Json::parse(output);
  const fs::path folder = home / ".config/roridud";
  fs::create_directories(folder);
  const auto write = [&](const char* name, const char* list, const Json& entry) {
    std::ofstream(folder / name) << Json{{"version", 1}, {list, {entry}}}.dump(2);
    ::chmod((folder / name).c_str(), 0600);
  };
  write("mcp-connections.json", "connections", printed.at("mcp-connections.json"));
  write("context-sources.json", "sources", printed.at("context-sources.json"));
}

TEST(AppPersonalMCPSources, AServerThatSaysItsToolsChangedIsNotSearchedAndIsCheckedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::TemporaryDirectory home;
  const testing::ReviewedNotesServer notes(home.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  Log log;
  AppPersonalMCPSources sources({OwnerID("owner"), home.path(), true, SystemClock::shared(), nullptr, nullptr,
                                 log.writer()});
  const auto summary = checked(sources);
  ASSERT_TRUE(summary.has_value()) << log.text();
  ASSERT_EQ(summary->healthyCount, 1) << log.text();
  ASSERT_EQ(sources.searchableSources(), std::vector<std::string>{"mcp.notes"});

  // An update of the server: its search tool takes another input, and it says so. Nobody asks for a check.
  const auto source = std::dynamic_pointer_cast<MCPContextSource>(sources.sources().front());
  const auto* stdio = dynamic_cast<const MCPStdioJSONRPCTransport*>(source->transport().get());
  ASSERT_NE(stdio, nullptr);
  ASSERT_EQ(::kill(stdio->currentProcessID(), SIGUSR2), 0);
  ASSERT_TRUE(testing::eventually([&] { return log.count(kDrifted) == 1; })) << log.text();
  EXPECT_TRUE(sources.searchableSources().empty());
  EXPECT_EQ(log.count("的工具列表已变更"), 1U) << log.text();
}

// A server the owner set "enabled": false in its review is not one of the sources a question asks (its place goes to
// the others), is never started or checked, and the log says it was switched off, not that it changed.
TEST(AppPersonalMCPSources, AServerSwitchedOffInItsReviewIsLeftOutAndSaidToBeOff) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::TemporaryDirectory home;
  const testing::ReviewedNotesServer notes(home.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  const fs::path reviews = home.path() / ".config/roridud/mcp-connections.json";
  Json document = Json::parse(std::ifstream(reviews));
  document.at("connections").at(0)["enabled"] = false;
  std::ofstream(reviews, std::ios::trunc) << document.dump(2);
  Log log;
  AppPersonalMCPSources sources({OwnerID("owner"), home.path(), true, SystemClock::shared(), nullptr, nullptr,
                                 log.writer()});
  EXPECT_TRUE(sources.sources().empty());
  EXPECT_EQ(sources.sourceCount(), 0);
  const auto summary = checked(sources);
  ASSERT_TRUE(summary.has_value()) << log.text();
  EXPECT_EQ(summary->configuredCount, 0) << log.text();
  EXPECT_EQ(log.count("个人 MCP 上下文来源 mcp.notes（"), 1U) << log.text();
  EXPECT_EQ(log.count("已停用（mcp-connections.json 中 \"enabled\": false）"), 1U) << log.text();
  EXPECT_EQ(log.count("requires review"), 0U) << log.text();
}

// The first server child whose running program the check looks at ends right then, as a server failing at once
// does.
std::atomic<bool> endTheNextChildLookedAt = false;
int openEndingTheChildLookedAt(const char* path, int flags, mode_t mode) {
  const std::string_view asked(path);
  if (asked.starts_with("/proc/") && asked.ends_with("/exe") && endTheNextChildLookedAt.exchange(false)) {
    const pid_t child = static_cast<pid_t>(std::stol(std::string(asked.substr(6, asked.size() - 10))));
    ::kill(child, SIGKILL);
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  }
  return realSystemCalls().open(path, flags, mode);
}

// A cold start that loses its child says why in the log, which the probe after it, finding nothing running,
// cannot.
TEST(AppPersonalMCPSources, AColdStartThatLosesItsChildSaysHowTheChildEnded) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::TemporaryDirectory home;
  const testing::ReviewedNotesServer notes(home.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  // In force before the sources' threads start and until they have stopped.
  SystemCalls calls = realSystemCalls();
  calls.open = &openEndingTheChildLookedAt;
  const ScopedSystemCalls scoped(calls);
  endTheNextChildLookedAt = true;
  Log log;
  {
    AppPersonalMCPSources sources({OwnerID("owner"), home.path(), true, SystemClock::shared(), nullptr, nullptr,
                                   log.writer()});
    const auto summary = checked(sources);
    ASSERT_TRUE(summary.has_value()) << log.text();
    EXPECT_EQ(summary->healthyCount, 0) << log.text();
    sources.stop();
  }
  EXPECT_EQ(log.count("的冷启动失败：MCP stdio child launch identity was not proven (childIdentityChanged). The "
                      "server had ended (signal 9)."),
            1U)
      << log.text();
}

// The interval is on a clock of the test's own: it passes when the test says so.
TEST(AppPersonalMCPSources, AnHTTPServerIsCheckedAgainOnceTheIntervalHasPassed) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::NodeHTTPServer server(testing::testServerScript("server.cjs"), testing::mcpSDKFolder(), {"--http=json"});
  testing::TemporaryDirectory home;
  ASSERT_NO_FATAL_FAILURE(reviewAndPaste(home.path(), {"--source-id", "mcp.notes", "--search-tool",
                                                       "context.search.v1", "--endpoint", server.endpoint()}));
  ManualClock clock(SystemClock::shared().wallNow());
  Log log;
  AppPersonalMCPSources sources({OwnerID("owner"), home.path(), true, clock, nullptr, testing::mcpHttpClient(),
                                 log.writer()});
  const auto summary = checked(sources);
  ASSERT_TRUE(summary.has_value()) << log.text();
  ASSERT_EQ(summary->healthyCount, 1) << log.text();

  ASSERT_EQ(::kill(server.pid(), SIGUSR2), 0);
  // The check's wait for the interval, once it is armed.
  ASSERT_TRUE(testing::eventually([&] { return clock.pendingTimerCount() == 1; })) << log.text();
  EXPECT_EQ(sources.searchableSources(), std::vector<std::string>{"mcp.notes"}) << "nothing checked it yet";
  clock.advance(AppPersonalMCPSources::kRecheckInterval);
  ASSERT_TRUE(testing::eventually([&] { return log.count(kDrifted) == 1; })) << log.text();
  EXPECT_TRUE(sources.searchableSources().empty());
}

// Accepts connections on loopback and never answers; counts them.
class SilentServer {
 public:
  SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        const std::lock_guard guard(mutex_);
        held_.emplace_back(accepted);
      }
    });
  }
  ~SilentServer() {
    stopping_ = true;
    thread_.join();
  }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  [[nodiscard]] std::size_t connections() const {
    const std::lock_guard guard(mutex_);
    return held_.size();
  }

 private:
  UniqueDescriptor listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<UniqueDescriptor> held_;
  std::thread thread_;
};

// The check's handshake waits on a server that never answers; the quit cancels it instead of waiting out its
// attempts (three within 2.5 s, each on a connection of its own): the server saw the first and no other.
TEST(AppPersonalMCPSources, TheQuitCancelsACheckWaitingOnAnHTTPServerThatNeverAnswers) {
  SilentServer server;
  testing::TemporaryDirectory home;
  const fs::path file = PersonalContextSourceLoader::defaultPath(home.path());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << Json{{"version", 1},
                              {"sources",
                               {{{"source_id", "mcp.silent"},
                                 {"display_name", "Silent"},
                                 {"transport", "streamable_http"},
                                 {"read_capabilities", {"keyword_search"}},
                                 {"trust_zone", "external_personal"},
                                 {"data_classes", {"fact"}},
                                 {"retention_policy", "kept until deleted"},
                                 {"search_tool", "search"},
                                 {"endpoint", server.endpoint()}}}}}
                             .dump();
  ::chmod(file.c_str(), 0600);
  Log log;
  AppPersonalMCPSources sources({OwnerID("owner"), home.path(), true, SystemClock::shared(), nullptr,
                                 testing::mcpHttpClient(), log.writer()});
  ASSERT_EQ(sources.sources().size(), 1U) << log.text();
  sources.checkHealth(nullptr);
  ASSERT_TRUE(testing::eventually([&] { return server.connections() == 1; })) << log.text();
  sources.stop();
  EXPECT_EQ(server.connections(), 1U) << "the quit waited for the handshake's next attempt";
}

}  // namespace
}  // namespace roridud
