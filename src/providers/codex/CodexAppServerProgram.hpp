#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace roridud {

// Where the Codex app server is found and how it is started: the first executable of the path set in the
// configuration key "codex_path" (absolute only), ~/.local/bin/codex, /usr/local/bin/codex and /usr/bin/codex.
// The command search path is never consulted, so what runs is what the user installed or named.
struct CodexAppServerProgram {
  static constexpr double requestTimeoutSeconds = 12;
  static constexpr double initializationTimeoutSeconds = 4;
  static constexpr double nativeResolutionTimeoutSeconds = 4;

  [[nodiscard]] static std::vector<std::string> arguments() { return {"app-server", "--stdio"}; }
  [[nodiscard]] static std::vector<std::string> candidates(const std::string& home,
                                                           const std::optional<std::string>& configuredPath);
  // The first candidate that is an executable regular file; nothing when none is.
  [[nodiscard]] static std::optional<std::string> locate(const std::string& home,
                                                         const std::optional<std::string>& configuredPath);
  // Where the app server, which inherits this process's environment, keeps its sessions (the rollout files that
  // hold every text it is sent) and its databases: $CODEX_HOME when it is an absolute path, else ~/.codex.
  [[nodiscard]] static std::filesystem::path sessionHome();
};

}  // namespace roridud
