#include "base/AppPaths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace roridud {
namespace {

// XDG says a relative value is invalid and must be ignored.
std::filesystem::path xdgOr(const char* variable, const std::filesystem::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return fallback;
}

}  // namespace

std::filesystem::path AppPaths::home() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] != '\0') return std::filesystem::path(value);
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::filesystem::path("/");
}

std::filesystem::path AppPaths::applicationSupport() {
  return xdgOr("XDG_DATA_HOME", home() / ".local" / "share") / "roridud";
}

std::filesystem::path AppPaths::logs() {
  return xdgOr("XDG_STATE_HOME", home() / ".local" / "state") / "roridud" / "logs";
}

std::filesystem::path AppPaths::caches() { return xdgOr("XDG_CACHE_HOME", home() / ".cache") / "roridud"; }

std::filesystem::path AppPaths::configuration() { return home() / ".config" / "roridud"; }

std::filesystem::path AppPaths::agentVoiceState() { return home() / ".local" / "state" / "agent-voice"; }

std::optional<AppPaths::ExposedFolder> AppPaths::exposedFolder() {
  for (const std::filesystem::path& kept : {configuration(), applicationSupport(), logs(), caches()}) {
    // From the root down, so that the folder named is the one nearest the root: closing it may close the rest.
    std::vector<std::filesystem::path> chain;
    for (std::filesystem::path folder = kept.lexically_normal(); folder.has_relative_path();
         folder = folder.parent_path()) {
      chain.push_back(folder);
    }
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
      struct stat status{};
      // A folder not made yet is made owner-only when it is first needed.
      if (::lstat(folder->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) break;
      if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        return ExposedFolder{*folder, static_cast<unsigned>(status.st_mode & 07777)};
      }
    }
  }
  return std::nullopt;
}

std::string AppPaths::describe(const ExposedFolder& exposed) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", exposed.mode);
  return exposed.folder.string() + " 可被其他用户写入（" + mode + "），他们可替换 Roridud 的配置与数据；请运行 chmod go-w " +
         exposed.folder.string();
}

}  // namespace roridud
