// Where the application runs the coding agents from: the user's usual places first, then the newest version that
// scripts/install-agents installed, never a half-finished install or a folder without the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/AppRuntimeEnvironment.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

void writeProgram(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::filesystem::path pinned(const std::filesystem::path& agents, const std::string& folder,
                             const std::string& command) {
  return agents / folder / "node_modules" / ".bin" / command;
}

TEST(AgentProgramsTest, TheUsualPlaceComesFirstThenTheNewestPinnedVersion) {
  testing::TemporaryDirectory root;
  const std::filesystem::path home = root.path() / "home";
  const std::filesystem::path agents = root.path() / "agents";
  const std::filesystem::path usual = home / ".local" / "bin" / "claude";

  // Nothing installed: the usual place, where the provider then finds nothing and says so.
  EXPECT_EQ(AppRuntimeEnvironment::claudeExecutable(home, agents), usual);

  // 2.1.328 is newer than 2.1.9 though it sorts before it; a half-finished install, a folder without the program
  // and another command's folder lose.
  writeProgram(pinned(agents, "claude-2.1.9", "claude"));
  writeProgram(pinned(agents, "claude-2.1.328", "claude"));
  writeProgram(pinned(agents, "claude-2.1.328.partial.77", "claude"));
  std::filesystem::create_directories(agents / "claude-10.0.0");
  writeProgram(pinned(agents, "codex-9.9.9", "claude"));
  EXPECT_EQ(AppRuntimeEnvironment::claudeExecutable(home, agents), pinned(agents, "claude-2.1.328", "claude"));
  EXPECT_EQ(AppRuntimeEnvironment::claudeExecutable(home, std::nullopt), usual);

  writeProgram(usual);
  EXPECT_EQ(AppRuntimeEnvironment::claudeExecutable(home, agents), usual);

  writeProgram(home / ".local" / "bin" / "codex");
  writeProgram(pinned(agents, "codex-0.169.0", "codex"));
  EXPECT_EQ(AppRuntimeEnvironment::codexExecutable(home, agents), home / ".local" / "bin" / "codex");

  // The configured program comes first when it is absolute and executable; otherwise the usual places.
  const std::filesystem::path configured = home / "tools" / "my-codex";
  writeProgram(configured);
  EXPECT_EQ(AppRuntimeEnvironment::codexExecutable(home, agents, configured.string()), configured);
  EXPECT_EQ(AppRuntimeEnvironment::codexExecutable(home, agents, "tools/my-codex"), home / ".local" / "bin" / "codex");
  EXPECT_EQ(AppRuntimeEnvironment::codexExecutable(home, agents, (home / "missing").string()),
            home / ".local" / "bin" / "codex");
}

TEST(AgentProgramsTest, TheInstallFolderIsTheOneTheInstallScriptNames) {
  testing::ScopedEnvironment environment;
  environment.set("RORIDUD_AGENTS_DIR", "/opt/agents");
  EXPECT_EQ(AppRuntimeEnvironment::defaultAgentsFolder(), "/opt/agents");
  environment.unset("RORIDUD_AGENTS_DIR");
  environment.set("XDG_CACHE_HOME", "/var/cache/me");
  EXPECT_EQ(AppRuntimeEnvironment::defaultAgentsFolder(), "/var/cache/me/roridud/agents");
  environment.unset("XDG_CACHE_HOME");
  environment.set("HOME", "/home/me");
  EXPECT_EQ(AppRuntimeEnvironment::defaultAgentsFolder(), "/home/me/.cache/roridud/agents");
}

}  // namespace
}  // namespace roridud
