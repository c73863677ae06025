#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/async/Executor.hpp"
#include "base/async/PendingWork.hpp"
#include "foundation/OwnerID.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/model/ResponsePrivacyEpoch.hpp"
#include "response/store/LastResponseEncryptedFilePersistence.hpp"

namespace roridud {

enum class LastResponseBufferError { invalidClock, persistenceFailure };
std::string_view describe(LastResponseBufferError error);
using LastResponseBufferFailure = Error<LastResponseBufferError>;

// The counts and times to live (seconds) of the two classes; the defaults are the application's. A count below 1
// or a time to live that is not positive is not supported.
struct LastResponseBufferLimits {
  int maximumResponseCount = 2;
  int maximumArtifactCount = 2;
  double responseTimeToLive = 600;
  double artifactTimeToLive = 86'400;
};

// The few most recent answers of the local owner, to look at, copy, paste or hear again: at most a fixed number
// per class (artifacts and other responses), each class with its own time to live, never a secret answer, all
// under one owner and one response privacy epoch, and mirrored into the owner's encrypted file so that they
// survive a restart under the same epoch.
//
// With a `saver`, a stored answer (or an expiry) is kept in memory at once and its record written on the saver
// afterwards: the keyring's answer and the file's sync cost a first write half a second, and the write of a
// dictation into its target must not wait for them. A write that fails there only makes the buffer unhealthy.
// Without one, every write happens inside the call. Each record on the saver counts as `pending` work until it
// is written or has failed, so that the quit can wait for it before the keyring its key comes from goes.
// Threading: any thread. One mutex (`lock_`) guards the epoch, the entries, the health flag and the record's
// generation; the clock is read before it is taken. The saves' mutex is held across every write of the file,
// taken before `lock_` where both are held (the epoch's rotation), so the file is written in the order of the
// changes and a record queued before a rotation never lands after it.
class LastResponseBuffer {
 public:
  using Clock = std::function<Date()>;

  using Limits = LastResponseBufferLimits;

  // Loads the persisted record when a persistence is given; never throws and never writes. A missing file starts
  // empty and healthy; anything unusable in it starts empty and unhealthy and is left as it is.
  LastResponseBuffer(OwnerID ownerID, ResponsePrivacyEpoch privacyEpoch,
                     std::shared_ptr<LastResponseBufferPersisting> persistence, Limits limits = {},
                     Clock clock = systemNow, Executor* saver = nullptr,
                     std::shared_ptr<PendingWork> pending = nullptr);

  // False for a secret envelope (nothing changes). Otherwise the answer becomes the newest entry (replacing an
  // entry of the same response id) and the record is written (on the saver, when there is one). Throws
  // invalidClock, or persistenceFailure without a saver (the entries stay as they were).
  bool store(const ResponseEnvelope& envelope);
  // Newest first. Expired entries are dropped first, and the record rewritten (a failed write only makes the
  // buffer unhealthy; on the saver, when there is one). A clock that is not finite empties the buffer in memory and answers nothing.
  [[nodiscard]] std::vector<ResponseEnvelope> recent();
  [[nodiscard]] std::optional<ResponseEnvelope> response(std::string_view responseID);
  // A new epoch empties the buffer and writes an empty record under it. When that write fails the owner's file
  // is removed: it still holds the old epoch's answers, and the next launch starts at the epoch they were kept
  // under. Throws persistenceFailure after such a failure; the buffer stays empty under the new epoch.
  void rotatePrivacyEpoch(const ResponsePrivacyEpoch& epoch);

  [[nodiscard]] bool isHealthy() const;
  // The response ids of the entries the file does not hold because its last write failed (a full disk): held in
  // memory only until a record is written, which holds every entry. Each class drops its oldest first, so an
  // entry only memory holds, newer than any the file holds, never goes before one of those.
  [[nodiscard]] std::vector<std::string> inMemoryOnly() const;
  // Hands the record to the saver again when its last write failed; whether it did.
  bool saveAgainIfFailed();
  // Run on the saver after each write of the record there, whether it reached the file or not: what
  // `inMemoryOnly` answers may have changed. Set before the first store.
  void setSaveObserver(std::function<void()> observer);
  [[nodiscard]] ResponsePrivacyEpoch privacyEpoch() const;

  [[nodiscard]] static Date systemNow();

  struct Entry {
    ResponseEnvelope envelope;
    Date storedAt;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // The record document: {"schemaVersion":1,"ownerID":{"rawValue":...},"privacyEpoch":...,"entries":[...]}, each
  // entry {"envelope":{...},"storedAt":seconds since 2001}. Decoding fails (JsonException or a validation error)
  // on a missing key, a wrong type, an invalid epoch or envelope.
  struct Record {
    std::int64_t schemaVersion = 1;
    OwnerID ownerID;
    ResponsePrivacyEpoch privacyEpoch;
    std::vector<Entry> entries;
  };
  [[nodiscard]] static std::string encode(const Record& record);
  [[nodiscard]] static Record decode(ByteView bytes);

 private:
  [[nodiscard]] bool isArtifact(const Entry& entry) const noexcept;
  [[nodiscard]] std::vector<Entry> unexpired(const std::vector<Entry>& entries, Date now) const;
  [[nodiscard]] std::vector<Entry> trimmedPerClass(const std::vector<Entry>& entries) const;
  // Throws persistenceFailure (and marks the buffer unhealthy) when the record cannot be written.
  void persistLocked(const std::vector<Entry>& entries, const ResponsePrivacyEpoch& epoch);
  void loadLocked();
  // Hands the record of `entries_` under the current epoch to the saver; `lock_` held.
  void saveLaterLocked();

  // What the saver's jobs share with the buffer, which may be gone when they run.
  struct Saves {
    std::mutex writing;         // held across every write of the file
    std::uint64_t written = 0;  // the generation of the newest record written or attempted, under `writing`
    std::atomic<bool> failed{false};
    // The response ids the file holds, as of the last write that succeeded (or the load); under `onDiskLock`,
    // which is taken last, under either of the other two or neither.
    std::mutex onDiskLock;
    std::set<std::string> onDisk;
    std::function<void()> observer;  // under `writing`
  };
  // The entries' ids that only memory holds; `lock_` held.
  [[nodiscard]] std::set<std::string> inMemoryOnlyLocked(const std::vector<Entry>& entries) const;

  const std::shared_ptr<Saves> saves_ = std::make_shared<Saves>();
  Executor* const saver_;
  const std::shared_ptr<PendingWork> pending_;
  mutable std::mutex lock_;
  const OwnerID ownerID_;
  const std::shared_ptr<LastResponseBufferPersisting> persistence_;
  const Clock clock_;
  const Limits limits_;
  ResponsePrivacyEpoch privacyEpoch_;
  std::vector<Entry> entries_;
  bool healthy_ = true;
  std::uint64_t generation_ = 0;  // of the newest record handed to the saver or written
};

}  // namespace roridud
