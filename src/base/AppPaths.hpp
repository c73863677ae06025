#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// The one mapping from the folders the application was designed around to this system's folders.
// Every name below these folders stays exact. Values are read from the environment on each call, so tests
// point HOME and the XDG variables at a temporary folder before constructing anything.
class AppPaths {
 public:
  // $HOME; falls back to the password database when HOME is unset or empty.
  static std::filesystem::path home();
  // This process's user as a command takes it (chown): the login name, or the uid when it has none.
  static std::string userName();
  // "Library/Application Support/Roridud": $XDG_DATA_HOME/roridud, default ~/.local/share/roridud.
  static std::filesystem::path applicationSupport();
  // "Library/Logs/Roridud": $XDG_STATE_HOME/roridud/logs, default ~/.local/state/roridud/logs.
  static std::filesystem::path logs();
  // "Library/Caches/Roridud": $XDG_CACHE_HOME/roridud, default ~/.cache/roridud.
  static std::filesystem::path caches();
  // ".config/roridud" under the home folder, as other tools expect it there.
  static std::filesystem::path configuration();
  // ".local/state/agent-voice" under the home folder, shared with other agent tools.
  static std::filesystem::path agentVoiceState();

  // A folder that others may change although what the program keeps lies below it.
  struct ExposedFolder {
    enum class Why {
      writable,         // its group or everyone may write it, and it is not sticky
      othersOwn,        // another user (not root) owns it
      othersMayCreate,  // sticky but writable by others, and the next folder down is not made yet
    };
    std::filesystem::path folder;
    unsigned mode = 0;  // its permission bits
    Why why = Why::writable;
    uid_t owner = 0;
    // With `othersMayCreate`: the folder not made yet, which another user could make first and own.
    std::filesystem::path missing = {};
  };
  // The first folder on the way from "/" to the configuration, data, state and cache folders that another user
  // could use to put their own in place of what the program keeps, as ssh's StrictModes reasons: one its group or
  // everyone may write and that is not sticky (whoever may write it may rename what lies below), one another user
  // owns (who may change its mode), or a sticky one others may write whose next folder down is missing (a sticky
  // HOME of 1777 lets another user make ~/.config or ~/.local before the first start). Nothing when every such
  // folder is root's or the user's and no other user can change it.
  [[nodiscard]] static std::optional<ExposedFolder> exposedFolder();
  // The user's words for it: the folder, its mode or owner, and the command that closes it. Each folder is written
  // through `name` when given (the log keeps what it marks as it is).
  [[nodiscard]] static std::string describe(const ExposedFolder& exposed,
                                            const std::function<std::string(std::string_view)>& name = {});
};

}  // namespace roridud
