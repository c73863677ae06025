#pragma once

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProcessBudget.hpp"

// What the tests of the providers that run one child per operation share: a collector for what the transport's
// threads hand over, and the proof that nothing a test started still runs. Including this header makes the test
// program the subreaper of every orphan its children leave, and checks at its end that none of them runs.

namespace roridud::testing {

inline constexpr std::chrono::seconds providerChildBound = processBudget;

// Collects what a callback thread hands over and lets a test wait for a condition on it. Its sink shares it, so
// that a report arriving after the test is harmless.
template <class T>
class Collected : public std::enable_shared_from_this<Collected<T>> {
 public:
  void add(T value) {
    {
      const std::lock_guard guard(lock_);
      values_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::function<void(const T&)> sink() {
    return [self = this->shared_from_this()](const T& value) { self->add(value); };
  }
  // True once `ready` holds for what was collected, within the bound.
  bool waitFor(const std::function<bool(const std::vector<T>&)>& ready,
               std::chrono::seconds bound = providerChildBound) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, bound, [&] { return ready(values_); });
  }
  [[nodiscard]] std::vector<T> values() {
    const std::lock_guard guard(lock_);
    return values_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// The processes whose parent is this one and that are not zombies, but those in `except`, as "pid (name)" each,
// separated by spaces; empty when there are none. Being the subreaper makes every orphan of the programs the
// tests start a child of this process, so nothing they leave behind escapes the look.
inline std::string runningDescendants(const std::set<pid_t>& except = {}) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return "(/proc could not be read)";
  std::string running;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream(line.substr(close + 2)) >> state >> parent;
    if (parent != ::getpid() || state == 'Z' || except.contains(pid)) continue;
    if (!running.empty()) running += ' ';
    running += std::string(name) + ' ' + line.substr(open, close - open + 1);
  }
  ::closedir(processes);
  return running;
}

inline bool descendantRuns(const std::set<pid_t>& except) { return !runningDescendants(except).empty(); }

// True once nothing the process started (children and the orphans it adopts as their subreaper), but the
// processes in `except`, still runs. A bound of zero looks once, without waiting: right after the program said a
// child is stopped or retired, which it may say only once nothing of that child runs.
inline bool noDescendantRuns(std::chrono::seconds bound = processBudget,
                             const std::set<pid_t>& except = {}) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (descendantRuns(except)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NoProviderChildLeft : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    EXPECT_TRUE(noDescendantRuns()) << "a program the tests started still runs: " << runningDescendants();
  }
};

[[maybe_unused]] inline ::testing::Environment* const noProviderChildLeft =
    ::testing::AddGlobalTestEnvironment(new NoProviderChildLeft);

}  // namespace roridud::testing
