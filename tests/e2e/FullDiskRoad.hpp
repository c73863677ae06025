#pragma once

// The real program with its home on a small filesystem of the test's own, which the test fills and frees while the
// program runs: a tmpfs mounted over the test's home in a mount namespace of its own. A holder process keeps the
// namespace, and with it the filesystem, across the program's restarts; this process reaches the home through the
// holder's root. The holder is root of a user namespace of its own (what lets an unprivileged user mount it); the
// program enters the holder's namespaces and a user namespace inside them that maps the test's user back to itself,
// so that it runs as that user and the session bus, which reads its peers' credentials, knows it as that user.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ProgramRoad.hpp"

namespace roridud::e2e {

// A gateway for `launches` starts of the program (a connection each, served concurrently), each answering its
// commits with `finals` in turn (the last one again after those), and holding questions answered with `agent`'s
// scripts.
inline json::Value finalsInTurn(const std::vector<std::string>& finals, std::size_t launches = 1,
                                const std::optional<json::Value>& agent = std::nullopt) {
  json::Value scenario = gatewayScenario(transcriptFinal(finals.back(), 0.92), agent);
  json::Value& rules = scenario["connections"][0]["rules"];
  const json::Value last = rules.back();
  rules.erase(rules.size() - 1);
  for (std::size_t i = 0; i + 1 < finals.size(); ++i) {
    rules.push_back(json::Value{{"on", "turn.commit"},
                                {"times", 1},
                                {"do", json::Value::array({json::Value{{"send", transcriptFinal(finals[i], 0.92)}}})}});
  }
  rules.push_back(last);
  for (std::size_t i = 1; i < launches; ++i) scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  return scenario;
}

class FullDiskRoadTest : public ProgramRoadsTest {
 protected:
  // Room for the program's store, logs and kept results, small enough to fill at once.
  static constexpr std::uintmax_t kDiskBytes = 16ULL << 20;

  void SetUp() override {
    ProgramRoadsTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string mount = "/bin/mount -t tmpfs -o size=" + std::to_string(kDiskBytes) +
                              ",mode=0700 roridud-small-disk \"$0\" && echo mounted >&2 && exec /bin/sleep infinity";
    holder_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/unshare", "--map-root-user", "--mount", "/bin/sh", "-c", mount,
                                 home_.path().string()},
        Environment{});
    ASSERT_TRUE(holder_->waitForLine("mounted", testing::processBudget))
        << "the small disk could not be mounted: " << holder_->errorOutput();
    ASSERT_EQ(fs::space(reachable(home_.path())).capacity, kDiskBytes);
    // No fork on the way: the program's process is the one started, as its tray item's owner says.
    launchThrough_ = {"/usr/bin/nsenter", "--target=" + std::to_string(holder_->pid()), "--user", "--mount",
                      "--preserve-credentials", "--", "/usr/bin/unshare", "--user",
                      "--map-user=" + std::to_string(::getuid()), "--map-group=" + std::to_string(::getgid()), "--"};
  }

  void TearDown() override {
    ProgramRoadsTest::TearDown();
    if (holder_) {
      holder_->signal(SIGTERM);
      (void)holder_->waitForExit(testing::processBudget);
    }
  }

  [[nodiscard]] fs::path reachable(const fs::path& path) const override {
    return fs::path("/proc") / std::to_string(holder_->pid()) / "root" / path.relative_path();
  }

  // The home's folder as this process reaches it.
  [[nodiscard]] fs::path disk() const { return reachable(home_.path()); }

  [[nodiscard]] std::uintmax_t freeBytes() const { return fs::space(disk()).available; }

  // Fills the disk with one file until at most `leaving` bytes (rounded up to the filesystem's page) are free.
  ::testing::AssertionResult fillDisk(std::uintmax_t leaving = 0) {
    const int file = ::open((disk() / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) return ::testing::AssertionFailure() << "the filler could not be opened: " << std::strerror(errno);
    const std::string block(1 << 16, 'f');
    int error = 0;
    for (std::uintmax_t free = freeBytes(); free > leaving && error == 0; free = freeBytes()) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uintmax_t>(block.size(), free - leaving));
      if (::write(file, block.data(), size) < 0) error = errno;
    }
    ::close(file);
    const std::uintmax_t left = freeBytes();
    if ((error != 0 && error != ENOSPC) || left > leaving + 4096) {
      return ::testing::AssertionFailure() << "the disk keeps " << left << " bytes free ("
                                           << (error != 0 ? std::strerror(error) : "no error") << ")";
    }
    return ::testing::AssertionSuccess();
  }

  // Gives the filler's room back, as a user who deleted a large file would.
  void freeDisk() {
    std::error_code ignored;
    fs::remove(disk() / kFiller, ignored);
  }

  // The lines of the program's log files (".log") on the disk that do not begin with their time stamp: a line an
  // interrupted append left without its end, and the next one appended to it.
  [[nodiscard]] std::vector<std::string> tornLogLines() const {
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [^\n]*$)");
    std::vector<std::string> torn;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(disk() / ".local/state/roridud/logs", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != ".log") continue;
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, stamped)) torn.push_back(it->path().filename().string() + ": " + line);
      }
    }
    return torn;
  }

  // The log files' whole text on the disk.
  [[nodiscard]] std::string logOnDisk() const {
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(disk() / ".local/state/roridud/logs", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != ".log") continue;
      std::ostringstream in;
      in << std::ifstream(it->path()).rdbuf();
      text += in.str();
    }
    return text;
  }

  // The program started, its tray watched, on a disk that keeps 64 KiB free once the configuration's folder exists
  // (the user's is there): too little for its store to open.
  void startOnAFullDisk(const fixtures::FakeGatewayProcess& gateway) {
    ASSERT_NO_FATAL_FAILURE(watchTheTray());
    fs::create_directories(disk() / ".config/roridud");
    ASSERT_TRUE(fillDisk(64 << 10));
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
  }

  // Once space returned: the `turn`th dictation (counted from 1) is typed after `before` into the field of `editor`
  // and is durable (the log says "本次交付不可持久" no more than the `notDurable` times it said it before); then the
  // program, restarted on the gateway's next stream, shows `kept` among its recent results, and the log has no torn
  // line.
  void dictateDurablyAndRestart(const fixtures::FakeGatewayProcess& gateway, pid_t editor, const std::string& before,
                                const std::string& text, std::size_t turn, std::size_t notDurable,
                                std::string_view kept) {
    ASSERT_NO_FATAL_FAILURE(dictateOnce(gateway, Press::tap, turn));
    EXPECT_EQ(desktop().focusedText(editor, before + text), before + text) << programLog();
    EXPECT_EQ(occurrences("本次交付不可持久"), notDurable) << "the dictation was not durable: " << programLog();
    ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway, 2));
    const auto [item, menu] = trayMenu();
    EXPECT_TRUE(awaitTraySays(item, menu, kept));
    EXPECT_EQ(tornLogLines(), std::vector<std::string>{});
  }

 private:
  static constexpr const char* kFiller = "filler";
  std::unique_ptr<testing::ChildProgram> holder_;
};

}  // namespace roridud::e2e
