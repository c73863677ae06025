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
  // The cap on `timeout`, in seconds. Only tests of something other than the time budget raise it, so that a
  // loaded machine's slow process start cannot turn their outcome into a time-out.
  double maximumTimeout = 2.0;
  std::uint64_t maximumResidentBytes = 536'870'912;

  // The running program as its own helper; none when its file cannot be named (gone or replaced on disk).
  [[nodiscard]] static std::optional<ClipboardSnapshotHelperConfiguration> production();
};

}  // namespace roridud
