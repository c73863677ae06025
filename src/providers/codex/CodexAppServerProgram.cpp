/*
 * Builds an ordered list of places where the app server may be installed, picks the first one that
 * can be run, and works out the server's session directory. The file system and the environment
 * are read on each call and nothing is cached, so an install or removal shows at the next call.
 */
#include "providers/codex/CodexAppServerProgram.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/AppPaths.hpp"

namespace roridud {

std::vector<std::string> CodexAppServerProgram::candidates(const std::string& home,
                                                           const std::optional<std::string>& configuredPath) {
  std::vector<std::string> paths;
  if (configuredPath && std::filesystem::path(*configuredPath).is_absolute()) paths.push_back(*configuredPath);
  if (std::filesystem::path(home).is_absolute()) paths.push_back((std::filesystem::path(home) / ".local/bin/codex").string());
  paths.emplace_back("/usr/local/bin/codex");
  paths.emplace_back("/usr/bin/codex");
  return paths;
}

std::optional<std::string> CodexAppServerProgram::locate(const std::string& home,
                                                         const std::optional<std::string>& configuredPath) {
  for (const std::string& path : candidates(home, configuredPath)) {
    struct stat status {};
    // `stat` follows symbolic links, so a link to a regular file passes. The type test is needed
    // because a directory can pass `X_OK` as well.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::filesystem::path CodexAppServerProgram::sessionHome() {
  const char* given = std::getenv("CODEX_HOME");
  if (given != nullptr && given[0] == '/') return std::filesystem::path(given);
  return AppPaths::home() / ".codex";
}

}  // namespace roridud
