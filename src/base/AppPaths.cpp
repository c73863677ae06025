#include "base/AppPaths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string AppPaths::userName() {
  const passwd* self = ::getpwuid(::geteuid());
  return self != nullptr && self->pw_name != nullptr ? self->pw_name : std::to_string(::geteuid());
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
  using Why = ExposedFolder::Why;
  for (const std::filesystem::path& kept : {configuration(), applicationSupport(), logs(), caches()}) {
    // From the root down, so that the folder named is the one nearest the root: closing it may close the rest.
    std::vector<std::filesystem::path> chain;
    for (std::filesystem::path folder = kept.lexically_normal(); folder.has_relative_path();
         folder = folder.parent_path()) {
      chain.push_back(folder);
    }
    std::optional<ExposedFolder> stickyAbove;
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
      struct stat status{};
      if (::lstat(folder->c_str(), &status) != 0) {
        // Not made yet: the program makes it owner-only when it first needs it, unless someone else can first.
        if (stickyAbove && errno == ENOENT) {
          stickyAbove->missing = *folder;
          return stickyAbove;
        }
        break;
      }
      if (!S_ISDIR(status.st_mode)) break;
      const ExposedFolder found{*folder, static_cast<unsigned>(status.st_mode & 07777), Why::writable, status.st_uid};
      if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        ExposedFolder owned = found;
        owned.why = Why::othersOwn;
        return owned;
      }
      const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (othersMayWrite && (status.st_mode & S_ISVTX) == 0) return found;
      stickyAbove.reset();
      if (othersMayWrite) {
        stickyAbove = found;
        stickyAbove->why = Why::othersMayCreate;
      }
    }
  }
  return std::nullopt;
}

std::string AppPaths::describe(const ExposedFolder& exposed,
                               const std::function<std::string(std::string_view)>& name) {
  const auto named = [&name](const std::filesystem::path& folder) { return name ? name(folder.string()) : folder.string(); };
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", exposed.mode);
  const std::string folder = named(exposed.folder);
  switch (exposed.why) {
    case ExposedFolder::Why::writable:
      break;
    case ExposedFolder::Why::othersOwn:
      return folder + " 属于另一个用户（uid " + std::to_string(exposed.owner) +
             "），他们可替换 Roridud 的配置与数据；请运行 sudo chown " + userName() + " " + folder;
    case ExposedFolder::Why::othersMayCreate:
      // A folder of the user's own should not be open to others at all; a shared one (a sticky /tmp) stays as it
      // is, and the folder the program needs is made before anyone else can.
      return folder + " 任何用户都可在其中新建文件夹（" + mode + "），他们可抢先建好 " + named(exposed.missing) +
             " 并替换 Roridud 的配置与数据；请运行 " +
             (exposed.owner == ::geteuid() ? "chmod go-w " + folder : "mkdir -m 700 " + named(exposed.missing));
  }
  return folder + " 可被其他用户写入（" + mode + "），他们可替换 Roridud 的配置与数据；请运行 chmod go-w " + folder;
}

}  // namespace roridud
