#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/Bytes.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud::qa {

// A QA document that appears at its name whole or not at all. Claiming it opens the owner-only folder and
// requires the name to be free; the one write fills an unnamed file of that folder, syncs it and only then links
// it to the name, so a process killed at any instant leaves either nothing there or the complete document, and
// a later run is not refused over a torn one. A name taken meanwhile refuses the link: nothing is ever replaced.
// Threading: shared by reference, any thread; `lock_` makes the single write hold across threads.
class WrittenOnceFile {
 public:
  // Throws SecureLocalFileFailure: the folder's own errors, `invalidPath` for an unfit name, `writeFailed` when
  // anything (a file, a link, a folder) holds the name already.
  [[nodiscard]] static std::shared_ptr<WrittenOnceFile> claim(const std::filesystem::path& url);

  WrittenOnceFile(std::filesystem::path url, UniqueDescriptor directory) noexcept;

  [[nodiscard]] const std::filesystem::path& url() const noexcept { return url_; }

  // The one write. Data past the bound (or a negative bound) is `tooLarge` and leaves the claim open; a second
  // call, a failed write or sync, or a name taken since the claim is `writeFailed`, and nothing is left at the name
  // by this call.
  void writeOnce(ByteView data, std::int64_t maximumBytes);

 private:
  const std::filesystem::path url_;
  std::mutex lock_;
  UniqueDescriptor directory_;  // guarded by lock_; closed once written
  bool completed_ = false;      // guarded by lock_
};

}  // namespace roridud::qa
