#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/SecureClaimedFile.hpp"
#include "base/SecureLocalFileError.hpp"
#include "base/SecureSequentialReader.hpp"
#include "base/SecureSequentialWriter.hpp"

namespace roridud {

// The one way the application keeps private files. Every path is walked from "/" one component at a time
// without following symbolic links, then worked relative to directory descriptors, so a link swapped in
// anywhere on the path is refused rather than followed. Files must be the effective user's, regular, singly
// linked and mode 0600; every size is bounded; writes are atomic (temporary name, fsync, rename, directory
// fsync) or appends under a whole-file lock; reads refuse a file that changes underneath them.
// Every failure is thrown as `SecureLocalFileFailure`.
// Threading: stateless; any thread.
class SecureLocalFile {
 public:
  SecureLocalFile() = delete;

  // What `openDirectory` demands of the last directory of the path.
  enum class LeafDirectoryPolicy {
    unchecked,         // a directory, nothing more
    requireOwnerOnly,  // the user's, mode 0700, else insecureDirectory
    repairOwnerOnly,   // the user's; another mode is set to 0700
  };

  struct Coordinate {
    std::filesystem::path parent;
    std::string name;
  };

  // Path checks.
  [[nodiscard]] static bool containsDotTraversal(std::string_view path);
  [[nodiscard]] static bool validLeafName(std::string_view name);
  // An absolute path without "." or ".." components, with repeated and trailing separators removed.
  [[nodiscard]] static std::filesystem::path canonicalFileURL(const std::filesystem::path& url);
  [[nodiscard]] static Coordinate coordinate(const std::filesystem::path& url);

  // A directory descriptor the caller closes.
  [[nodiscard]] static int openDirectory(const std::filesystem::path& url, bool create, LeafDirectoryPolicy leafPolicy);
  // A file descriptor the caller closes; the parent directory is walked but not checked.
  [[nodiscard]] static int openFileDescriptor(const std::filesystem::path& url, int flags);
  // openat that never waits for a peer: a FIFO or device where a file should be opens (or fails) at once, so
  // the caller's type check refuses it instead of hanging. The descriptor comes back without O_NONBLOCK unless
  // `flags` asked for it. Retries EINTR; -1 with errno on failure. Every open of a private file, here and in the
  // QA runner's written-once files, goes through it (and through the system-call table tests fault).
  [[nodiscard]] static int openNoWait(int directory, const char* name, int flags, mode_t mode = 0) noexcept;

  [[nodiscard]] static Bytes read(const std::filesystem::path& url, std::int64_t maximumBytes);
  [[nodiscard]] static Bytes read(std::string_view fileName, int directory, std::int64_t maximumBytes);
  // Reads `fileName` from an owner-only directory.
  [[nodiscard]] static Bytes read(std::string_view fileName, const std::filesystem::path& inDirectory,
                                  std::int64_t maximumBytes);

  static void validateOwnerOnlyFile(const std::filesystem::path& url);
  static void hardenOwnerOnlyFile(const std::filesystem::path& url);

  // The producer writes through the bounded writer; its own exceptions pass through unchanged. Temporaries
  // that an earlier writer of the same file left behind when it died are removed first.
  static void atomicWrite(const std::filesystem::path& url, std::int64_t maximumBytes,
                          const std::function<void(SecureSequentialWriter&)>& producer);
  static void atomicWrite(ByteView data, const std::filesystem::path& url, std::int64_t maximumBytes);

  // Appends `data`, preceded by `headerIfEmpty` when the file is empty; the bound limits the whole file.
  static void append(ByteView data, ByteView headerIfEmpty, const std::filesystem::path& url, std::int64_t maximumBytes);

  // Visible names ending with `suffix`, sorted; examines at most four times `maximumEntries` entries.
  [[nodiscard]] static std::vector<std::string> listFileNames(const std::filesystem::path& url, std::string_view suffix,
                                                              int maximumEntries);
  // The same, in a directory already open (and checked) at `directory`, which stays open.
  [[nodiscard]] static std::vector<std::string> listFileNames(int directory, std::string_view suffix,
                                                              int maximumEntries);
  // The `maximumNames` first, in sorted order, of the visible names ending with `suffix` in a directory already
  // open at `directory` (which stays open), leaving out subdirectories. The whole directory is read, however
  // large, and only those names are kept; a directory named like a file never hides the files after it.
  [[nodiscard]] static std::vector<std::string> firstFileNames(int directory, std::string_view suffix,
                                                               int maximumNames);
  // Every name but "." and "..", hidden ones and subdirectories included, sorted.
  [[nodiscard]] static std::vector<std::string> listAllFileNames(const std::filesystem::path& url, int maximumEntries);

  [[nodiscard]] static std::shared_ptr<SecureClaimedFile> claimExclusiveFile(const std::filesystem::path& url);

  // Opens, creating it when missing, the owner-only file `name` in the owner-only directory `directoryURL`
  // (created when missing), for the caller to lock; the caller closes the descriptor. The name must still
  // denote the opened file after the open, so that a file swapped in meanwhile is never locked in its place.
  // Throws insecureDirectory for an unfit directory, insecureFile for an unfit file.
  [[nodiscard]] static int openOwnerOnlyLockFile(const std::filesystem::path& directoryURL, const char* name);

  // Creates the directory (and missing parents) owner-only, or repairs its mode.
  static void prepareOwnerOnlyDirectory(const std::filesystem::path& url);
  // Best effort and silent.
  static void removeFile(std::string_view name, const std::filesystem::path& inDirectory) noexcept;
  // Unlinks every temporary an atomic write of a file named "*<suffix>" left in the owner-only directory when its
  // writer died (a writer still at work holds its lock and keeps it). Best effort and silent, as at a store's
  // opening: a writer killed mid-write otherwise leaves its temporary until that same file is written again.
  static void removeStaleTemporaries(const std::filesystem::path& inDirectory, std::string_view suffix) noexcept;

 private:
  // Unlinks ".<name>.<uuid>.tmp" files in `directory` whose writer no longer holds their lock (every name that
  // `ours` takes, at most `limit` of them). Best effort.
  static void removeStaleTemporaries(int directory, const std::function<bool(std::string_view)>& ours,
                                     std::size_t limit) noexcept;
};

}  // namespace roridud
