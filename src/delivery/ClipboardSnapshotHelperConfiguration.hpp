#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace roridud {

// How the application starts the clipboard snapshot helper and how tightly it polices it.
// Threading: a value.
struct ClipboardSnapshotHelperConfiguration {
  // The helper program; in production the running program itself, which takes the helper's road at entry.
  std::string executableURL;
  // Whether the helper must be provably our own program: the very file this process runs, or a root-owned
  // installed file that nobody else may write.
  bool requiresSignedBundle = true;
  double timeout = 0.65;  // seconds
  std::uint64_t maximumResidentBytes = 536'870'912;

  // The running program as its own helper; none when its file cannot be named (gone or replaced on disk).
  [[nodiscard]] static std::optional<ClipboardSnapshotHelperConfiguration> production();
};

}  // namespace roridud
