/*
 * Checks where CodexAppServerProgram looks for its executable: an absolute configured path first,
 * then .local/bin/codex in the given home, then two system folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers_codex/CodexHarness.hpp"

namespace roridud {
namespace {

TEST(CodexAppServerProgram, TheConfiguredPathThenTheUsersOwnBinComeFirstAndOnlyExecutablesCount) {
  testing::TemporaryFolder home;
  const std::filesystem::path local = home.path() / ".local/bin/codex";
  const std::filesystem::path configured = home.path() / "tools/codex";
  std::filesystem::create_directories(local.parent_path());
  std::filesystem::create_directories(configured.parent_path());

  testing::writeWhole(local, "#!/bin/sh\n");
  ::chmod(local.c_str(), 0600);
  // The result is compared with the local path and not with nullopt, because the machine running
  // the test may have a codex in a system folder.
  const std::optional<std::string> withoutLocal = CodexAppServerProgram::locate(home.path().string(), std::nullopt);
  EXPECT_NE(withoutLocal, local.string()) << "a file that is not executable was taken";

  ::chmod(local.c_str(), 0700);
  EXPECT_EQ(CodexAppServerProgram::locate(home.path().string(), std::nullopt), local.string());
  testing::writeWhole(configured, "#!/bin/sh\n");
  ::chmod(configured.c_str(), 0700);
  // Both files exist and are executable by now, so this result shows the precedence and not merely
  // that the configured file was found.
  EXPECT_EQ(CodexAppServerProgram::locate(home.path().string(), configured.string()), configured.string());
  // A relative configured path would depend on the working directory: it is not taken.
  EXPECT_EQ(CodexAppServerProgram::candidates(home.path().string(), "tools/codex"),
            (std::vector<std::string>{local.string(), "/usr/local/bin/codex", "/usr/bin/codex"}));
}

}  // namespace
}  // namespace roridud
