#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/Bytes.hpp"

namespace roridud {

// A file created exclusively and held open for exactly one write (QA result files claim their name at start
// and fill it at the end).
// Threading: shared by reference, any thread; `lock_` guards the descriptor and the completed flag, so the
// single write holds across threads.
class SecureClaimedFile {
 public:
  SecureClaimedFile(std::filesystem::path url, int descriptor) noexcept;
  ~SecureClaimedFile();
  SecureClaimedFile(const SecureClaimedFile&) = delete;
  SecureClaimedFile& operator=(const SecureClaimedFile&) = delete;

  [[nodiscard]] const std::filesystem::path& url() const noexcept { return url_; }

  // The one write: the whole data, then fsync, then close. A second call, or data past the bound, fails
  // (tooLarge for a bound that is negative or below the data's size, otherwise writeFailed).
  void writeOnce(ByteView data, std::int64_t maximumBytes);

  // Gives the claim up unwritten: the descriptor is closed and the claim completed, so the file stays behind
  // empty (an output another part of the program fills by its own road keeps its name claimed). Idempotent.
  void close() noexcept;

  // Writes every byte, retrying EINTR and continuing after short writes; false when a write fails or writes
  // nothing.
  [[nodiscard]] static bool writeAll(ByteView data, int descriptor) noexcept;

 private:
  const std::filesystem::path url_;
  std::mutex lock_;
  int descriptor_;
  bool completed_ = false;
};

}  // namespace roridud
