#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "ClaudeFixture.hpp"

namespace roridud::testing {

namespace {

// Whether some process whose parent is this one is not a zombie. Being the subreaper makes every orphan of the
// programs the tests start a child of this process, so nothing they leave behind escapes the look.
bool descendantRuns(const std::set<pid_t>& except) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return true;
  bool running = false;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream(line.substr(close + 2)) >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && !except.contains(pid)) running = true;
  }
  ::closedir(processes);
  return running;
}

class NoClaudeLeft : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { EXPECT_TRUE(noDescendantRuns()) << "a program the tests started still runs"; }
};

[[maybe_unused]] ::testing::Environment* const noClaudeLeft = ::testing::AddGlobalTestEnvironment(new NoClaudeLeft);

}  // namespace

bool noDescendantRuns(std::chrono::seconds bound, const std::set<pid_t>& except) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (descendantRuns(except)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace roridud::testing
