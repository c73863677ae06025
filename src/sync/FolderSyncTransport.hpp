#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/SyncEnvelope.hpp"

// Where sealed envelopes meet the other devices: one file per object in a folder the user shares by whatever
// means (a sync tool, a network share). The folder is untrusted: everything is reached through directory
// descriptors opened without following links and checked for owner, type, permissions and link count, and an
// object is installed atomically and never replaced.
namespace roridud::sync {

// A file in the objects folder that is not a usable object (a stray of the user's sync tool, a link, a file of the
// wrong mode or owner, an oversized one). It is skipped, not an error of the whole listing.
struct SyncStrayObject {
  std::string name;
  SyncError::Case reason = SyncError::Case::transportBoundaryViolation;
  friend bool operator==(const SyncStrayObject&, const SyncStrayObject&) = default;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  [[nodiscard]] virtual const std::string& transportID() const = 0;
  // Installs each object in order; the ones before a failing one stay. Throws SyncError.
  virtual void push(const std::vector<SyncTransportObject>& objects) = 0;
  // Installs each object on its own: one that fails does not keep the others out. Answers, for each object in
  // order, nothing once it is installed (durably, for a transport that can tell) or the error that kept it out.
  [[nodiscard]] virtual std::vector<std::exception_ptr> pushEach(const std::vector<SyncTransportObject>& objects) {
    std::vector<std::exception_ptr> outcomes;
    for (const SyncTransportObject& object : objects) {
      try {
        push({object});
        outcomes.emplace_back();
      } catch (...) {
        outcomes.push_back(std::current_exception());
      }
    }
    return outcomes;
  }
  // At most `limit` (clamped to 1 ... 500) objects not in `excluding`, newest first. Throws SyncError.
  [[nodiscard]] virtual std::vector<SyncTransportObject> pull(const std::set<std::string>& excluding,
                                                              std::int64_t limit) = 0;
  // As `pull`, and leaves out each object of `unchanged` (identifier to revision) while its file still has that
  // revision. A transport that knows no revisions leaves them all out.
  [[nodiscard]] virtual std::vector<SyncTransportObject> pullChanged(const std::set<std::string>& excluding,
                                                                     const std::map<std::string, std::string>& unchanged,
                                                                     std::int64_t limit) {
    std::set<std::string> all = excluding;
    for (const auto& entry : unchanged) all.insert(entry.first);
    return pull(all, limit);
  }
  // The strays skipped since the last call, each once.
  [[nodiscard]] virtual std::vector<SyncStrayObject> takeStrays() = 0;
  // Whether the last pull's listing met the transport's bound, so that it took in only the newest objects.
  [[nodiscard]] virtual bool lastListingMetEntryLimit() const = 0;
  // The identifiers of the objects the last pull's listing held.
  [[nodiscard]] virtual std::set<std::string> lastListedObjectIDs() const = 0;
};

// Threading: every push and pull runs whole under the transport's one mutex; any thread. Other processes and
// devices may write the same folder at once: exclusive creation, the no-replace rename, the read-back after an
// install and the file status compared around every read keep them apart. A pull lists the folder again only when
// its modification time moved since the last listing (an object that lands within the same tick of the clock is
// listed by the next transport, that is the next pass).
class FolderSyncTransport final : public SyncTransport {
 public:
  static constexpr std::string_view syncDirectoryName = "Roridud E2EE Sync";
  static constexpr std::string_view objectsDirectoryName = "objects-v1";
  static constexpr std::string_view objectSuffix = ".vlmsync";
  static constexpr std::int64_t maximumDirectoryEntries = 50'000;

  // Opens and checks the selected folder and creates (0700) or checks the two managed folders below it. Throws
  // SyncError::transportBoundaryViolation.
  FolderSyncTransport(const std::filesystem::path& selectedFolder, std::int64_t directoryEntryLimit);
  ~FolderSyncTransport() override;
  FolderSyncTransport(const FolderSyncTransport&) = delete;
  FolderSyncTransport& operator=(const FolderSyncTransport&) = delete;

  [[nodiscard]] const std::string& transportID() const override { return transportID_; }
  void push(const std::vector<SyncTransportObject>& objects) override;
  // Every object is written under a temporary name, flushed and renamed into place; then the folder is flushed
  // once for all of them, and only then does any count as installed: one flush per object and one for the folder,
  // where each object used to flush the folder as well.
  [[nodiscard]] std::vector<std::exception_ptr> pushEach(const std::vector<SyncTransportObject>& objects) override;
  [[nodiscard]] std::vector<SyncTransportObject> pull(const std::set<std::string>& excluding,
                                                      std::int64_t limit) override;
  // An object's revision is its file's size, modification and change times and inode: a copy still being written
  // into the folder, or completed since, has another one.
  [[nodiscard]] std::vector<SyncTransportObject> pullChanged(const std::set<std::string>& excluding,
                                                             const std::map<std::string, std::string>& unchanged,
                                                             std::int64_t limit) override;
  [[nodiscard]] std::vector<SyncStrayObject> takeStrays() override;
  [[nodiscard]] bool lastListingMetEntryLimit() const override;
  [[nodiscard]] std::set<std::string> lastListedObjectIDs() const override;

  // At most this many entries of the folder are read for one listing; beyond them it is not listed further.
  static constexpr std::int64_t mostEntriesRead = 10 * maximumDirectoryEntries;

  // 8 to 96 characters, each scalar a letter, mark or digit, "_" or "-".
  [[nodiscard]] static bool validObjectID(std::string_view identifier);
  struct ListedObject {
    std::string identifier;
    std::string name;
    // The file's modification time, in nanoseconds: the listing's "newest".
    std::int64_t modifiedAt = 0;
  };
  // The usable objects, newest first (equal times by identifier); strays are remembered, not thrown. A folder
  // with more entries than the entry limit (or than `mostEntriesRead`) is no failure: the newest objects within
  // the limit are listed and `lastListingMetEntryLimit` says so. Throws SyncError for the folder itself.
  [[nodiscard]] std::vector<ListedObject> objectNames();

 private:
  [[nodiscard]] std::optional<Bytes> readObject(const std::string& name, bool allowMissing) const;
  // Writes the object under a temporary name, flushes it and renames it to `name`, never replacing a file: true
  // when it put the file there, false when the same bytes were there already. The folder is not flushed.
  [[nodiscard]] bool placeAtomically(ByteView data, const std::string& name) const;
  // The objects in order, each answered as `pushEach` answers it; with `stopAtFailure` none after a failing one is
  // tried (and those are answered nothing).
  [[nodiscard]] std::vector<std::exception_ptr> install(const std::vector<SyncTransportObject>& objects,
                                                        bool stopAtFailure);
  void noteStray(const std::string& name, SyncError::Case reason);

  std::string transportID_ = "folder-v1";
  int objectDirectory_ = -1;
  std::int64_t directoryEntryLimit_;
  mutable std::mutex mutex_;
  std::set<std::string> strayNames_;      // every stray met by this transport; excluded from later listings
  std::vector<SyncStrayObject> strays_;  // not yet taken
  bool lastListingMetLimit_ = false;
  std::set<std::string> lastListed_;
  // The last listing, kept for the next pull while the folder's own modification time has not moved and this
  // transport pushed nothing: a pass pulls batch after batch, and a folder of tens of thousands of entries is
  // costly to list again for each.
  std::optional<std::vector<ListedObject>> listing_;
  std::int64_t listedFolderTime_ = 0;
};

}  // namespace roridud::sync
