#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/Bytes.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud::qa {

// A QA document that appears at its name whole, never torn. The one write fills an unnamed file of the owner-only
// folder and syncs it before any name shows it, so a process killed at any instant leaves at the name either what
// the claim left there or the complete document.
// Two claims:
// - `claim` only requires the name to be free; the write links the document to it and refuses a name taken
//   meanwhile, so nothing is ever replaced (an export that writes at once).
// - `claimEmpty` creates the name at once as an empty owner-only file and holds it open, as a campaign's result is
//   claimed from its load to its finish, so an outside runner sees the claim all along. The write replaces that
//   claim by a rename only while it is still the file made (same file, one link, exactly 0600, still empty);
//   anything else a runner did to it refuses the write and leaves the claim as it found it.
// Threading: shared by reference, any thread; `lock_` makes the single write hold across threads.
class WrittenOnceFile {
 public:
  // Throws SecureLocalFileFailure: the folder's own errors, `invalidPath` for an unfit name, `writeFailed` when
  // anything (a file, a link, a folder) holds the name already.
  [[nodiscard]] static std::shared_ptr<WrittenOnceFile> claim(const std::filesystem::path& url);
  // As `claim`, and the empty owner-only file is made at the name now (`writeFailed` when it cannot be).
  [[nodiscard]] static std::shared_ptr<WrittenOnceFile> claimEmpty(const std::filesystem::path& url);

  WrittenOnceFile(std::filesystem::path url, UniqueDescriptor directory, UniqueDescriptor claimed) noexcept;

  [[nodiscard]] const std::filesystem::path& url() const noexcept { return url_; }

  // The one write. Data past the bound (or a negative bound) is `tooLarge` and leaves the claim open; a second
  // call, a failed write or sync, a name taken since `claim`, or a claimed file no longer the one made is
  // `writeFailed`, and nothing is left at the name by this call.
  void writeOnce(ByteView data, std::int64_t maximumBytes);

 private:
  const std::filesystem::path url_;
  std::mutex lock_;
  UniqueDescriptor directory_;  // guarded by lock_; closed once written
  UniqueDescriptor claimed_;    // guarded by lock_; the empty file `claimEmpty` made, invalid for `claim`
  bool completed_ = false;      // guarded by lock_
};

}  // namespace roridud::qa
