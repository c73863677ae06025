#include "sync/SyncRuntimeController.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/SecretStore.hpp"
#include "sync/CorrectionSyncBridge.hpp"
#include "sync/FolderSyncTransport.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncRootKey.hpp"

namespace roridud::sync {

namespace {

using Case = SyncRuntimeError::Case;

// A bookmark is this label, the folder's device, inode and birth time (seconds, nanoseconds; 0 where the
// filesystem keeps none) in decimal, each on its own line, then the path's bytes (a path may hold any byte but
// NUL, a line feed included: it is last and not delimited). The birth time tells a folder made again at the same
// path apart even when the filesystem hands it the freed inode number.
constexpr std::string_view kBookmarkLabel = "roridud-folder-bookmark-v1";

std::string describeRuntimeError(Case errorCase, std::int32_t status) {
  switch (errorCase) {
    case Case::keychain: return "The sync-folder keyring reference failed with status " + std::to_string(status) + ".";
    case Case::notConfigured: return "E2EE folder sync is not configured.";
    case Case::invalidFolder: return "The selected sync folder is unavailable.";
    case Case::staleBookmark: return "The selected sync folder permission is stale.";
    case Case::pairingUnavailable: return "This sync root-key provider cannot pair another device.";
  }
  return {};
}

[[noreturn]] void invalidFolder() { throw SyncRuntimeError(Case::invalidFolder); }

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bornSeconds = 0;
  std::uint64_t bornNanoseconds = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The folder's identity without following a final link; nothing when it is missing or not a directory.
std::optional<FolderIdentity> directoryIdentity(const std::filesystem::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
      !S_ISDIR(status.stx_mode)) {
    return std::nullopt;
  }
  FolderIdentity identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, 0, 0};
  if ((status.stx_mask & STATX_BTIME) != 0) {
    identity.bornSeconds = static_cast<std::uint64_t>(status.stx_btime.tv_sec);
    identity.bornNanoseconds = status.stx_btime.tv_nsec;
  }
  return identity;
}

}  // namespace

SyncRuntimeError::SyncRuntimeError(Case errorCase, std::int32_t status)
    : case_(errorCase), status_(status), description_(describeRuntimeError(errorCase, status)) {}

// --- Bookmark ------------------------------------------------------------------------------------------------

Bytes makeSyncFolderBookmark(const std::filesystem::path& folder) {
  const std::string path = folder.string();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) invalidFolder();
  const auto identity = directoryIdentity(folder);
  if (!identity) invalidFolder();
  std::string text(kBookmarkLabel);
  for (const std::uint64_t field : {identity->device, identity->inode, identity->bornSeconds, identity->bornNanoseconds}) {
    text += "\n" + std::to_string(field);
  }
  text += "\n" + path;
  return {text.begin(), text.end()};
}

ResolvedSyncFolder resolveSyncFolderBookmark(ByteView bookmark) {
  const std::string_view text(reinterpret_cast<const char*>(bookmark.data()), bookmark.size());
  std::string_view rest = text;
  std::string_view label;
  std::uint64_t numbers[4] = {};
  for (int i = 0; i < 5; ++i) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) invalidFolder();
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (i == 0) {
      label = field;
    } else if (const auto value = decimal(field)) {
      numbers[i - 1] = *value;
    } else {
      invalidFolder();
    }
  }
  if (label != kBookmarkLabel || rest.empty() || rest.front() != '/') invalidFolder();
  ResolvedSyncFolder resolved{std::filesystem::path(std::string(rest)), false};
  const auto identity = directoryIdentity(resolved.path);
  if (!identity) invalidFolder();
  resolved.stale = !(*identity == FolderIdentity{numbers[0], numbers[1], numbers[2], numbers[3]});
  return resolved;
}

// --- Bookmark store ------------------------------------------------------------------------------------------

std::optional<Bytes> KeychainSyncFolderBookmarkStore::load() {
  SecretReadResult result = secrets_.read(kService, kAccount);
  if (result.status == secret_status::itemNotFound) return std::nullopt;
  if (result.status != secret_status::success) throw SyncRuntimeError::keychain(result.status);
  if (!result.data) throw SyncRuntimeError::keychain(0);
  const ByteView view = result.data->view();
  return Bytes(view.begin(), view.end());
}

void KeychainSyncFolderBookmarkStore::save(ByteView bookmark) {
  if (bookmark.empty() || bookmark.size() > maximumBookmarkBytes) invalidFolder();
  // The secret store has no update in place: the old item goes, then the new one is added, and when the add fails
  // the old one is put back, so that a failed choice keeps the folder chosen before.
  const std::optional<Bytes> previous = load();
  const std::int32_t removed = secrets_.remove(kService, kAccount);
  if (removed != secret_status::success && removed != secret_status::itemNotFound) {
    throw SyncRuntimeError::keychain(removed);
  }
  const std::int32_t added = secrets_.add(kService, kAccount, bookmark, SecretItemAttributes{});
  if (added == secret_status::success) return;
  if (previous) (void)secrets_.add(kService, kAccount, *previous, SecretItemAttributes{});
  throw SyncRuntimeError::keychain(added);
}

void KeychainSyncFolderBookmarkStore::clear() {
  const std::int32_t status = secrets_.remove(kService, kAccount);
  if (status != secret_status::success && status != secret_status::itemNotFound) {
    throw SyncRuntimeError::keychain(status);
  }
}

// --- Controller ----------------------------------------------------------------------------------------------

SyncRuntimeController::SyncRuntimeController(OwnerID ownerID, std::string deviceID, SecureLocalStore& store,
                                             SyncFolderBookmarkPersisting& bookmarks,
                                             SyncRootKeyProviding& rootKeyProvider,
                                             CorrectionLearningEngine* corrections)
    : ownerID_(std::move(ownerID)),
      deviceID_(std::move(deviceID)),
      store_(store),
      bookmarks_(bookmarks),
      rootKeyProvider_(rootKeyProvider),
      corrections_(corrections) {}

SyncFolderConfiguration SyncRuntimeController::configuration() const {
  try {
    return bookmarks_.load() ? SyncFolderConfiguration::configured : SyncFolderConfiguration::notConfigured;
  } catch (...) {
    return SyncFolderConfiguration::unknown;
  }
}

bool SyncRuntimeController::isConfigured() const { return configuration() == SyncFolderConfiguration::configured; }

SyncReport SyncRuntimeController::synchronize() {
  const std::lock_guard guard(lock_);
  const auto bookmark = bookmarks_.load();
  if (!bookmark) throw SyncRuntimeError(Case::notConfigured);
  const ResolvedSyncFolder folder = resolveSyncFolderBookmark(*bookmark);
  // A stale bookmark stays stored: only a new choice of the folder replaces it.
  if (folder.stale) throw SyncRuntimeError(Case::staleBookmark);

  SyncEngine engine(ownerID_, deviceID_, store_, rootKeyProvider_);
  std::optional<FolderSyncTransport> transport;
  try {
    transport.emplace(folder.path, FolderSyncTransport::maximumDirectoryEntries);
  } catch (...) {
    invalidFolder();
  }
  // The outbox holds at most maximumPendingEnvelopes rows: corrections are exported only into the room it has,
  // and what waits is pushed first, so a backlog learned before a folder was chosen goes out a push at a time
  // instead of refusing the export, and with it the whole pass, for good.
  std::optional<CorrectionSyncBridge> bridge;
  if (corrections_ != nullptr) bridge.emplace(*corrections_, engine);
  std::int64_t pushed = 0;
  std::int64_t pushFailures = 0;
  std::size_t waiting = 0;
  bool recordBoundMet = false;
  for (int round = 0;; ++round) {
    if (bridge) {
      std::size_t room = maximumPendingEnvelopes - std::min(engine.pendingEnvelopes(), maximumPendingEnvelopes);
      const SyncExportCount upserts = bridge->exportPromotedUpserts(room);
      room -= upserts.enqueued;
      const SyncExportCount tombstones = bridge->exportTombstones(0, room);
      waiting = upserts.waiting + tombstones.waiting;
      recordBoundMet = upserts.recordBoundMet || tombstones.recordBoundMet;
    }
    // The last round's export is pushed by the exchange itself.
    if (round == publishingRounds) break;
    // What waits goes out whole before the next export, a push of 100 rows at a time: an export (and its one save
    // of the merged state) per outbox-full instead of one per push.
    bool stalled = false;
    do {
      const SyncReport pushRound = engine.push(*transport);
      pushed += pushRound.pushed;
      pushFailures += pushRound.transportFailures;
      stalled = pushRound.pushed == 0 || pushRound.transportFailures > 0;
    } while (!stalled && engine.pendingEnvelopes() > 0);
    if (stalled || waiting == 0) break;
  }
  SyncReport report = engine.synchronize(*transport, 100, 8);
  report.pushed += pushed;
  report.transportFailures += pushFailures;
  report.waitingToPublish = static_cast<std::int64_t>(waiting);
  report.mergedEntryBoundMet = report.mergedEntryBoundMet || recordBoundMet;
  if (bridge) {
    (void)bridge->importTombstones();
    (void)bridge->importPromotedUpserts();
  }
  return report;
}

void SyncRuntimeController::chooseFolder(const std::filesystem::path& folder) {
  const Bytes bookmark = makeSyncFolderBookmark(folder);
  try {
    const FolderSyncTransport proof(folder, FolderSyncTransport::maximumDirectoryEntries);
  } catch (...) {
    invalidFolder();
  }
  bookmarks_.save(bookmark);
}

void SyncRuntimeController::clearFolder() { bookmarks_.clear(); }

void SyncRuntimeController::importPairingCode(std::string_view pasted) {
  auto* managing = dynamic_cast<SyncRootKeyManaging*>(&rootKeyProvider_);
  if (managing == nullptr) throw SyncRuntimeError(Case::pairingUnavailable);
  managing->importPairingCode(pasted);
}

}  // namespace roridud::sync
