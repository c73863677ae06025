#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "foundation/OwnerID.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud {
class CorrectionLearningEngine;
class SecretStore;
class SecureLocalStore;
}  // namespace roridud

// The one way the application uses folder sync: whether a folder is chosen, one whole pass when the user asks,
// choosing or forgetting the folder, and importing a pairing code. There is no default folder on this platform:
// the user chooses one. The chosen folder is remembered in the secret store as a bookmark: its absolute path with
// the device and inode it had when chosen, so that a folder replaced at the same path is not silently taken.
namespace roridud::sync {

class SyncRootKeyProviding;

class SyncRuntimeError : public std::exception {
 public:
  enum class Case { keychain, notConfigured, invalidFolder, staleBookmark, pairingUnavailable };
  explicit SyncRuntimeError(Case errorCase, std::int32_t status = 0);
  [[nodiscard]] static SyncRuntimeError keychain(std::int32_t status) { return SyncRuntimeError(Case::keychain, status); }
  [[nodiscard]] Case errorCase() const noexcept { return case_; }
  [[nodiscard]] std::int32_t status() const noexcept { return status_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const SyncRuntimeError& a, const SyncRuntimeError& b) noexcept {
    return a.case_ == b.case_ && (a.case_ != Case::keychain || a.status_ == b.status_);
  }

 private:
  Case case_;
  std::int32_t status_ = 0;
  std::string description_;
};

class SyncFolderBookmarkPersisting {
 public:
  virtual ~SyncFolderBookmarkPersisting() = default;
  // Throw SyncRuntimeError.
  [[nodiscard]] virtual std::optional<Bytes> load() = 0;
  virtual void save(ByteView bookmark) = 0;
  virtual void clear() = 0;
};

// One item of the secret store (service "com.internal.roridud.e2ee-sync", account "folder-bookmark.v1").
// Threading: any thread; the secret store serializes its own calls.
class KeychainSyncFolderBookmarkStore final : public SyncFolderBookmarkPersisting {
 public:
  static constexpr const char* kService = "com.internal.roridud.e2ee-sync";
  static constexpr const char* kAccount = "folder-bookmark.v1";
  static constexpr std::size_t maximumBookmarkBytes = 1'048'576;

  explicit KeychainSyncFolderBookmarkStore(SecretStore& secrets) : secrets_(secrets) {}
  [[nodiscard]] std::optional<Bytes> load() override;
  // invalidFolder for an empty bookmark or one over 1 MiB, before anything is touched.
  void save(ByteView bookmark) override;
  void clear() override;

 private:
  SecretStore& secrets_;
};

// The folder a bookmark names and whether it is still the folder that was chosen.
struct ResolvedSyncFolder {
  std::filesystem::path path;
  bool stale = false;
};

// A bookmark of `folder` (an absolute path to an existing directory; invalidFolder otherwise).
[[nodiscard]] Bytes makeSyncFolderBookmark(const std::filesystem::path& folder);
// invalidFolder for bytes that are not a bookmark, or whose folder is missing or no longer a directory.
[[nodiscard]] ResolvedSyncFolder resolveSyncFolderBookmark(ByteView bookmark);

// What is known of the folder choice. A secret store that cannot be read (a keyring still locked at start) is
// `unknown`, never `notConfigured`: only a proven absence may lead the application to offer a new choice.
enum class SyncFolderConfiguration { configured, notConfigured, unknown };

// Threading: `synchronize` runs whole under the controller's mutex (passes never overlap); the other calls touch
// only the secret store and take no lock. Call `synchronize` off the main thread: it does file and store work.
class SyncRuntimeController {
 public:
  // `corrections` may be null: sync then runs without correction learning. Every reference must outlive this.
  SyncRuntimeController(OwnerID ownerID, std::string deviceID, SecureLocalStore& store,
                        SyncFolderBookmarkPersisting& bookmarks, SyncRootKeyProviding& rootKeyProvider,
                        CorrectionLearningEngine* corrections);

  [[nodiscard]] bool isConfigured() const;
  [[nodiscard]] SyncFolderConfiguration configuration() const;
  // One pass: the folder from its bookmark, the corrections published, the folder exchanged, what other devices
  // published handed to correction learning. Throws SyncRuntimeError, the engine's errors, the bridge's errors.
  // A backlog larger than the outbox goes out in rounds, each exporting what the outbox has room for and pushing
  // the outbox empty, at most `publishingRounds` of them before the exchange; what is left is counted in the
  // report's pendingOutbox and waitingToPublish.
  SyncReport synchronize();
  static constexpr int publishingRounds = 20;
  // Proves the folder usable (its sync tree made or checked) and remembers it. Throws SyncRuntimeError.
  void chooseFolder(const std::filesystem::path& folder);
  // Forgets the folder; the root key, the local data and the folder's objects stay.
  void clearFolder();
  // Throws SyncPairingKeyError, or SyncRuntimeError::pairingUnavailable when the provider cannot pair.
  void importPairingCode(std::string_view pasted);

 private:
  OwnerID ownerID_;
  std::string deviceID_;
  SecureLocalStore& store_;
  SyncFolderBookmarkPersisting& bookmarks_;
  SyncRootKeyProviding& rootKeyProvider_;
  CorrectionLearningEngine* corrections_;
  std::mutex lock_;
};

}  // namespace roridud::sync
