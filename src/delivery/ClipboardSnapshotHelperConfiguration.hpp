#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// How the application starts the clipboard snapshot helper and how tightly it polices it.
// Threading: a value.
struct ClipboardSnapshotHelperConfiguration {
  // The helper's program file name, installed beside `roridud`.
  static constexpr std::string_view kHelperProgramName = "roridud-clipboard-snapshot-helper";

  // The helper program; in production `kHelperProgramName` in the running program's own folder.
  std::string executableURL;
  // Whether the helper must be provably installed with this program: in the running program's own folder, with
  // its owner, in a folder nobody else may write.
  bool requiresSignedBundle = true;
  double timeout = 0.65;  // seconds
  // The cap on `timeout`, in seconds. Only tests of something other than the time budget raise it, so that a
  // loaded machine's slow process start cannot turn their outcome into a time-out.
  double maximumTimeout = 2.0;
  std::uint64_t maximumResidentBytes = 536'870'912;
  // How long the helper itself waits on the clipboard's owner for any one answer, in seconds: only a guard for
  // a helper nobody ends, since `timeout` ends it far sooner. Tests whose own budget is longer raise it with it.
  double ownerPatience = 10.0;

  // The helper beside the running program; none when the program's file cannot be named (gone or replaced on
  // disk).
  [[nodiscard]] static std::optional<ClipboardSnapshotHelperConfiguration> production();
};

}  // namespace roridud
