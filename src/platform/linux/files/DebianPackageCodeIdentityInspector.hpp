#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeIdentityInspector.hpp"

namespace roridud {

// Proves that a process runs a system text editor, with no code signatures to lean on: /proc/PID/exe must
// resolve to an allow-listed path that is a root-owned regular file, not writable by group or others, in
// root-owned directories that are not writable by group or others, still the very file the process runs, and
// listed by an installed Debian package whose recorded MD5 (the package database's md5sums) matches it. The
// running code must be packaged too: the environment the process started with names no variable that loads
// code into it (LD_PRELOAD and every other LD_ variable, GTK_MODULES, GIO_EXTRA_MODULES, QT_PLUGIN_PATH and the
// like), and every file mapped executable into it (/proc/PID/maps) is still that file, root-owned, not writable
// by group or others and listed by an installed package.
//
// The digest frames, after a fixed domain label: the resolved path; the process's uid, start time (clock ticks
// since boot) and the boot id; the executable's device, inode, size, mtime and SHA-256. The process identity is
// read before and after and must not change. File checks are cached by device, inode, size and mtime. A process
// once proven keeps its digest while it lives: while its pid, start time, running executable and starting
// environment are the same and it has mapped no code file that no look proved (the mappings are read afresh each
// time, their files are not walked again; a file unmapped and mapped again was proven before).
// Threading: any thread; `Impl::mutex` guards the cache.
class DebianPackageCodeIdentityInspector final : public CodeIdentityInspector {
 public:
  static constexpr const char* kDigestDomainLabel = "com.internal.roridud.generated-text-target.v1";

  // The system text editors the application trusts.
  [[nodiscard]] static std::vector<std::filesystem::path> systemEditors();

  // `additionalEditors` extends the allow-list for tests (the application passes none); every check still
  // applies to them. `packageDatabase` is dpkg's info directory.
  explicit DebianPackageCodeIdentityInspector(std::vector<std::filesystem::path> additionalEditors = {},
                                             std::filesystem::path packageDatabase = "/var/lib/dpkg/info");
  ~DebianPackageCodeIdentityInspector() override;
  DebianPackageCodeIdentityInspector(const DebianPackageCodeIdentityInspector&) = delete;
  DebianPackageCodeIdentityInspector& operator=(const DebianPackageCodeIdentityInspector&) = delete;

  bool isTrustedApplication(const std::optional<std::string>& bundleID) const override;
  std::optional<std::string> identityDigest(std::int32_t pid) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
