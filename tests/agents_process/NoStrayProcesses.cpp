#include <gtest/gtest.h>

#include <dirent.h>

#include <charconv>
#include <string>
#include <string_view>

#include "ChildScripts.hpp"
#include "agents/process/ProviderProcessContainment.hpp"

namespace roridud {
namespace {

// At the end of the suite nothing the tests started may still run: no member of a process group they created
// and no process that left its group, unless it is a zombie (ended, waiting for its parent).
class NoStrayProcesses : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& launched = testing::LaunchedProcesses::shared();
    const std::lock_guard guard(launched.lock);
    DIR* processes = ::opendir("/proc");
    ASSERT_NE(processes, nullptr);
    while (const dirent* entry = ::readdir(processes)) {
      const std::string_view name(entry->d_name);
      pid_t pid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
      const auto observation = ProviderProcessContainment::currentProcessObservation(pid);
      if (!observation || observation->state == ProviderProcessContainment::zombieState) continue;
      EXPECT_FALSE(launched.groups.contains(observation->identity.processGroupID) || launched.escaped.contains(pid))
          << "process " << pid << " of group " << observation->identity.processGroupID << " is still running";
    }
    ::closedir(processes);
  }
};

[[maybe_unused]] ::testing::Environment* const noStrays = ::testing::AddGlobalTestEnvironment(new NoStrayProcesses);

}  // namespace
}  // namespace roridud
