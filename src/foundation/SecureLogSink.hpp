#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/Bytes.hpp"

namespace roridud {

// An owner-only append-only text file that rotates to one older generation (name + ".1") when the next entry
// would take it past its bound. Each append opens, checks, writes and closes again, so no descriptor is held
// between lines; nothing is synced. A directory or file of the user's with the wrong mode is repaired; a
// symbolic link, a hard-linked file or another user's file is never written. An entry that cannot be written whole
// leaves nothing of itself; the next entry that can is preceded by the loss note, if the sink has one.
// Threading: any thread; `lock_` serializes this sink's appends within the process.
class SecureLogSink {
 public:
  // Makes the line that tells how many entries were lost since the last one written.
  using LossNote = std::function<std::string(std::uint64_t lostEntries)>;

  // `home`, when given, is a folder above the log folder that the sink makes the folders below but never makes
  // itself: a home that went away while the process ran (a test's temporary one) is not made again by a line.
  SecureLogSink(std::filesystem::path directoryURL, std::string fileName, std::int64_t maximumBytes,
                LossNote lossNote = {}, std::filesystem::path home = {});

  // True when every byte reached the file. Empty data, or data longer than the bound, is refused untouched.
  [[nodiscard]] bool append(ByteView data);

  [[nodiscard]] const std::filesystem::path& directoryURL() const noexcept { return directoryURL_; }
  [[nodiscard]] const std::string& fileName() const noexcept { return fileName_; }
  [[nodiscard]] std::int64_t maximumBytes() const noexcept { return maximumBytes_; }

 private:
  [[nodiscard]] int openDirectory() const;
  [[nodiscard]] int openLog(int directory) const;
  [[nodiscard]] bool rotate(int directory) const;
  [[nodiscard]] bool appendLocked(ByteView data);

  const std::filesystem::path directoryURL_;
  const std::string fileName_;
  const std::int64_t maximumBytes_;
  const LossNote lossNote_;
  const std::filesystem::path home_;
  std::mutex lock_;  // serializes this sink's appends within the process
  std::uint64_t lostEntries_ = 0;  // guarded by lock_
};

}  // namespace roridud
