#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/Bytes.hpp"
#include "base/Error.hpp"
#include "bounded/core/BoundedRecordingPersistence.hpp"

namespace roridud {

class LocalStoreKeyProviding;
namespace crypto {
class RandomSource;
}

// Failures of the segment store. They carry no text of their own: a caller sees the case alone.
enum class BoundedRecordingEncryptedSegmentStoreError {
  invalidKeyLength,
  invalidSegmentIdentity,
  invalidPCM,
  segmentNotStaged,
  segmentIdentityCollision,
  encryptionFailed,
  durableWriteFailed,
  // The disk would not take the segment (ENOSPC, EDQUOT): it is full.
  diskFull,
  authenticatedReadbackFailed,
};
std::string_view describe(BoundedRecordingEncryptedSegmentStoreError error);
using BoundedRecordingEncryptedSegmentStoreFailure = Error<BoundedRecordingEncryptedSegmentStoreError>;

// Keeps a bounded recording's audio only as encrypted segment files ("VLMREC01": a big-endian length-prefixed
// JSON header, then AES-256-GCM frames of 1 MiB of PCM, each bound to the owner, the segment, the header bytes
// and its own index). A segment's PCM is staged in memory, then sealed into an owner-only file under a temporary
// name, synced, renamed into place, the folder synced, and the file read back, authenticated and compared byte
// for byte with the staged PCM before a proof is handed out. A file already in place is verified, never rewritten.
// Threading: any thread; one mutex runs stage and persist one at a time.
class BoundedRecordingEncryptedSegmentStore {
 public:
  static constexpr std::string_view fileMagic = "VLMREC01";
  static constexpr std::string_view containerKind = "framed-aesgcm-v1";
  static constexpr std::int64_t frameByteCount = 1'048'576;
  static constexpr std::int64_t maximumStagedPCM = 33'554'432;
  static constexpr std::int64_t maximumHeaderBytes = 1'024;
  static constexpr std::int64_t maximumContainerBytes = 50'331'648;
  static constexpr std::int64_t frameOverhead = 28;
  static constexpr std::string_view fileSuffix = ".vlmrec";
  static constexpr std::string_view keySaltLabel = "moxie.lantern-quiver.pith.k9zwxqy";
  static constexpr std::string_view durableCommitPrefix = "recording-";

  // Throws invalidSegmentIdentity for an owner scope that is blank or longer than 256 bytes once trimmed (the
  // key provider is then not asked), the provider's own failures unchanged, and the file layer's failures of
  // creating or repairing the owner-only root folder unchanged. `random` draws the frames' nonces.
  BoundedRecordingEncryptedSegmentStore(std::string_view ownerScope, std::filesystem::path rootURL,
                                        LocalStoreKeyProviding& keyProvider,
                                        crypto::RandomSource* random = nullptr);
  ~BoundedRecordingEncryptedSegmentStore();
  BoundedRecordingEncryptedSegmentStore(const BoundedRecordingEncryptedSegmentStore&) = delete;
  BoundedRecordingEncryptedSegmentStore& operator=(const BoundedRecordingEncryptedSegmentStore&) = delete;

  // Holds the segment's PCM until it is persisted. The same bytes again are accepted; other bytes for a staged
  // segment are a collision and the first PCM stays.
  void stage(ByteView pcm, const BoundedSessionArbiter::RecordingSegment& segment);
  // Makes the staged segment durable and proves it. Any failure keeps the PCM staged, so the request can be
  // retried.
  [[nodiscard]] BoundedRecordingSegmentDurabilityProof persist(const BoundedRecordingSegmentPersistenceRequest& request);
  // Wipes and drops the segment's staged PCM (nothing when none is staged): a persistence that failed is not
  // retried by a recording, and its audio is not kept in the clear for the rest of the process.
  void discard(const BoundedSessionArbiter::RecordingSegment& segment) noexcept;
  [[nodiscard]] bool holdsStaged(const BoundedSessionArbiter::RecordingSegment& segment);

  // The file a segment of this owner is kept in (its name is a digest: no identifier shows on disk).
  [[nodiscard]] std::filesystem::path fileURL(const BoundedSessionArbiter::RecordingSegment& segment) const;
  [[nodiscard]] const std::string& ownerScope() const noexcept { return ownerScope_; }

 private:
  struct SegmentKey {
    std::string sessionID;
    std::string segmentID;
    std::uint32_t ordinal = 0;
    std::uint64_t authorityGeneration = 0;
    friend auto operator<=>(const SegmentKey&, const SegmentKey&) = default;
  };
  struct VerifiedContainer {
    std::string ciphertextSHA256;
    std::int64_t encryptedByteCount = 0;
    std::int64_t plaintextByteCount = 0;
  };
  struct Sealer;

  [[nodiscard]] static SegmentKey segmentKey(const BoundedSessionArbiter::RecordingSegment& segment);
  [[nodiscard]] std::filesystem::path fileURL(const SegmentKey& key) const;
  [[nodiscard]] std::string associatedData(const SegmentKey& key) const;
  void seal(ByteView pcm, const SegmentKey& key, const std::filesystem::path& url);
  [[nodiscard]] VerifiedContainer verify(const std::filesystem::path& url, const SegmentKey& expected,
                                         ByteView exactPCM);

  const std::string ownerScope_;
  const std::filesystem::path rootURL_;
  std::unique_ptr<Sealer> sealer_;
  std::mutex mutex_;
  std::map<SegmentKey, Bytes> stagedPCM_;
};

}  // namespace roridud
