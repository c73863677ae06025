#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/Bytes.hpp"

namespace roridud {

// An owner-only append-only text file that rotates to one older generation (name + ".1") when the next entry
// would take it past its bound. Each append opens, checks, writes and closes again, so no descriptor is held
// between lines; nothing is synced. A directory or file of the user's with the wrong mode is repaired; a
// symbolic link, a hard-linked file or another user's file is never written.
// Threading: any thread; `lock_` serializes this sink's appends within the process.
class SecureLogSink {
 public:
  SecureLogSink(std::filesystem::path directoryURL, std::string fileName, std::int64_t maximumBytes);

  // True when every byte reached the file. Empty data, or data longer than the bound, is refused untouched.
  [[nodiscard]] bool append(ByteView data);

  [[nodiscard]] const std::filesystem::path& directoryURL() const noexcept { return directoryURL_; }
  [[nodiscard]] const std::string& fileName() const noexcept { return fileName_; }
  [[nodiscard]] std::int64_t maximumBytes() const noexcept { return maximumBytes_; }

 private:
  [[nodiscard]] int openDirectory() const;
  [[nodiscard]] int openLog(int directory) const;
  [[nodiscard]] bool rotate(int directory) const;

  const std::filesystem::path directoryURL_;
  const std::string fileName_;
  const std::int64_t maximumBytes_;
  std::mutex lock_;  // serializes this sink's appends within the process
};

}  // namespace roridud
