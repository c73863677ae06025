#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace roridud {

// The one mapping from the folders the application was designed around to this system's folders.
// Every name below these folders stays exact. Values are read from the environment on each call, so tests
// point HOME and the XDG variables at a temporary folder before constructing anything.
class AppPaths {
 public:
  // $HOME; falls back to the password database when HOME is unset or empty.
  static std::filesystem::path home();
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
    std::filesystem::path folder;
    unsigned mode = 0;  // its permission bits
  };
  // The first existing folder on the way from "/" to the configuration, data, state and cache folders that its
  // group or everyone may write and that is not sticky: whoever may write it may rename what lies below and put
  // their own in its place, whatever the leaf folders' own modes (as ssh's StrictModes reasons). Nothing when
  // every such folder is the owner's to change alone.
  [[nodiscard]] static std::optional<ExposedFolder> exposedFolder();
  // The user's words for it: the folder, its mode and the command that closes it.
  [[nodiscard]] static std::string describe(const ExposedFolder& exposed);
};

}  // namespace roridud
