/*
 * Keeps PCM segments in memory until they are persisted, then writes each as an encrypted
 * container file and reads it back before answering with a durability proof. The path is stage,
 * then persist, which seals a new file only when none exists and verifies the file in either case.
 * The staged bytes are the reference for that verification, so they are wiped only after it
 * succeeds. One mutex guards the staged map, and persist holds it through its file work. A
 * container is the magic, a four-byte header length, a JSON header and then separately encrypted
 * frames, each bound to the segment's identity, the header and its own position.
 */
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SecretBytes.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "base/SymmetricKey.hpp"
#include "base/Text.hpp"
#include "base/UniqueDescriptor.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace roridud {

namespace {

using StoreError = BoundedRecordingEncryptedSegmentStoreError;
using Store = BoundedRecordingEncryptedSegmentStore;

// Part of both the hashed file names and the associated data. With another value, existing files
// would no longer be found under their names and their frames would no longer open.
constexpr char kSeparator = '\x1F';
constexpr std::size_t kMaximumOwnerScopeBytes = 256;
constexpr std::size_t kMaximumIdentifierBytes = 128;

[[noreturn]] void fail(StoreError error) { throw BoundedRecordingEncryptedSegmentStoreFailure(error); }

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) text.push_back(kSeparator);
    text.append(part);
    first = false;
  }
  return text;
}

// Rounds up, so a partial last frame counts as one: exactly one frame's worth of bytes gives 1,
// and a single byte more gives 2.
std::int64_t frameCountOf(std::int64_t plaintextByteCount) {
  return (plaintextByteCount + Store::frameByteCount - 1) / Store::frameByteCount;
}

// The bytes of frame `index` of a PCM of `plaintextByteCount` bytes: [offset, offset + length).
std::pair<std::int64_t, std::int64_t> frameRange(std::int64_t index, std::int64_t plaintextByteCount) {
  // Each frame is full length except possibly the last, which takes what is left. The index must
  // be below `frameCountOf` of the same count, or the length would be zero or negative.
  const std::int64_t offset = index * Store::frameByteCount;
  return {offset, std::min(Store::frameByteCount, plaintextByteCount - offset)};
}

// Encryption leaves the length of the data unchanged, so each frame adds just its fixed overhead
// of nonce and tag. The 4 is the header length prefix.
std::int64_t containerByteCount(std::int64_t headerBytes, std::int64_t plaintextByteCount, std::int64_t frameCount) {
  return static_cast<std::int64_t>(Store::fileMagic.size()) + 4 + headerBytes + plaintextByteCount +
         Store::frameOverhead * frameCount;
}

// Ties a frame to the segment identity in `base`, to the exact header bytes and to its position. A
// frame that is moved, taken from another segment or placed under an edited header therefore fails
// to open.
std::string frameAssociatedData(std::string_view base, std::string_view headerBytes, std::int64_t index) {
  std::string data;
  data.reserve(base.size() + headerBytes.size() + 32);
  data.append(base).push_back(kSeparator);
  data.append(headerBytes).push_back(kSeparator);
  data.append("frame-").append(std::to_string(index));
  return data;
}

}  // namespace

std::string_view describe(BoundedRecordingEncryptedSegmentStoreError error) {
  switch (error) {
    case StoreError::invalidKeyLength: return "BoundedRecordingEncryptedSegmentStoreError.invalidKeyLength";
    case StoreError::invalidSegmentIdentity: return "BoundedRecordingEncryptedSegmentStoreError.invalidSegmentIdentity";
    case StoreError::invalidPCM: return "BoundedRecordingEncryptedSegmentStoreError.invalidPCM";
    case StoreError::segmentNotStaged: return "BoundedRecordingEncryptedSegmentStoreError.segmentNotStaged";
    case StoreError::segmentIdentityCollision:
      return "BoundedRecordingEncryptedSegmentStoreError.segmentIdentityCollision";
    case StoreError::encryptionFailed: return "BoundedRecordingEncryptedSegmentStoreError.encryptionFailed";
    case StoreError::durableWriteFailed: return "BoundedRecordingEncryptedSegmentStoreError.durableWriteFailed";
    case StoreError::diskFull: return "BoundedRecordingEncryptedSegmentStoreError.diskFull";
    case StoreError::authenticatedReadbackFailed:
      return "BoundedRecordingEncryptedSegmentStoreError.authenticatedReadbackFailed";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "BoundedRecordingEncryptedSegmentStoreError";
}

// The derived key made ready once, with the source of the frames' nonces.
struct Store::Sealer {
  // The key is expanded once here and reused for every frame. `random` is a reference, so a source
  // passed to the constructor must outlive the store.
  crypto::aesGcm::PreparedKey key;
  crypto::RandomSource& random;
};

Store::BoundedRecordingEncryptedSegmentStore(std::string_view ownerScope, std::filesystem::path rootURL,
                                             LocalStoreKeyProviding& keyProvider, crypto::RandomSource* random)
    : ownerScope_(text::trimmed(ownerScope)), rootURL_(std::move(rootURL)) {
  // The limit counts bytes after trimming. The trimmed scope feeds the key, the file names and the
  // associated data, so scopes that differ only in surrounding whitespace reach the same files.
  if (ownerScope_.empty() || ownerScope_.size() > kMaximumOwnerScopeBytes) fail(StoreError::invalidSegmentIdentity);
  // The provider's key wipes itself, and the derived key is written straight into wiped storage.
  const crypto::SymmetricKey material = keyProvider.loadOrCreateKey();
  if (material.bytes().size() != crypto::SymmetricKey::size) fail(StoreError::invalidKeyLength);
  // The owner scope is an input to the derivation, so two scopes that share the provider's key
  // still encrypt under different keys.
  const crypto::SymmetricKey derived =
      crypto::SymmetricKey::derived(material.bytes(), asBytes(keySaltLabel), asBytes(ownerScope_));
  sealer_ = std::make_unique<Sealer>(
      Sealer{crypto::aesGcm::PreparedKey(derived), random != nullptr ? *random : crypto::systemRandomSource()});
  // Runs after the scope and key checks, so a constructor refused by those leaves the directory
  // untouched.
  SecureLocalFile::prepareOwnerOnlyDirectory(rootURL_);
  // A writer killed mid-persist (a process that died) left its encrypted temporary; nobody else ever removes it.
  SecureLocalFile::removeStaleTemporaries(rootURL_, fileSuffix);
}

Store::~BoundedRecordingEncryptedSegmentStore() = default;

// The single gate for identities: the staging, persistence and path functions that take a segment
// go through it. Identifiers must be 1 to 128 bytes long and the generation must not be zero. Any
// ordinal is accepted, including 0.
Store::SegmentKey Store::segmentKey(const BoundedSessionArbiter::RecordingSegment& segment) {
  const auto& session = segment.sessionID.rawValue;
  const auto& segmentID = segment.segmentID.rawValue;
  if (session.empty() || session.size() > kMaximumIdentifierBytes || segmentID.empty() ||
      segmentID.size() > kMaximumIdentifierBytes || segment.authorityGeneration == 0) {
    fail(StoreError::invalidSegmentIdentity);
  }
  return {session, segmentID, segment.ordinal, segment.authorityGeneration};
}

std::filesystem::path Store::fileURL(const BoundedSessionArbiter::RecordingSegment& segment) const {
  return fileURL(segmentKey(segment));
}

// The name is a hash of the scope and the whole key, so identifiers of any content give a valid
// file name and do not appear in the directory. The same key gives the same path each time, which
// is how persist finds a container written earlier.
std::filesystem::path Store::fileURL(const SegmentKey& key) const {
  const std::string ordinal = std::to_string(key.ordinal);
  const std::string generation = std::to_string(key.authorityGeneration);
  return rootURL_ / (crypto::sha256Hex(joined({ownerScope_, key.sessionID, key.segmentID, ordinal, generation})) +
                     std::string(fileSuffix));
}

// Unlike the file name, this also includes the contract version, so a container sealed under
// another version would be found at the same path but would not open.
std::string Store::associatedData(const SegmentKey& key) const {
  const std::string ordinal = std::to_string(key.ordinal);
  const std::string generation = std::to_string(key.authorityGeneration);
  return joined({BoundedRecordingPersistenceContract::canonicalVersion, ownerScope_, key.sessionID, key.segmentID,
                 ordinal, generation});
}

// Copies the PCM, so the caller may release its buffer on return. Empty input, an odd number of
// bytes and anything above the staging limit are refused before the lock is taken.
void Store::stage(ByteView pcm, const BoundedSessionArbiter::RecordingSegment& segment) {
  const SegmentKey key = segmentKey(segment);
  if (pcm.empty() || pcm.size() % 2 != 0 || static_cast<std::int64_t>(pcm.size()) > maximumStagedPCM) {
    fail(StoreError::invalidPCM);
  }
  const std::lock_guard lock(mutex_);
  // Staging the same bytes again is a harmless repeat. Different bytes under the same key are
  // refused and the first copy stays, so a segment's audio cannot change before it is persisted.
  if (const auto staged = stagedPCM_.find(key); staged != stagedPCM_.end()) {
    if (!std::equal(staged->second.begin(), staged->second.end(), pcm.begin(), pcm.end())) {
      fail(StoreError::segmentIdentityCollision);
    }
    return;
  }
  stagedPCM_.emplace(key, Bytes(pcm.begin(), pcm.end()));
}

void Store::discard(const BoundedSessionArbiter::RecordingSegment& segment) noexcept {
  try {
    const SegmentKey key = segmentKey(segment);
    const std::lock_guard lock(mutex_);
    if (const auto staged = stagedPCM_.find(key); staged != stagedPCM_.end()) {
      // Wiped before the erase, because freeing memory does not clear it.
      wipeMemory(staged->second.data(), staged->second.size());
      stagedPCM_.erase(staged);
    }
  } catch (...) {
    // An identity no segment can have was never staged.
  }
}

// Throws for an invalid identity instead of answering false, unlike `discard`, which ignores one.
bool Store::holdsStaged(const BoundedSessionArbiter::RecordingSegment& segment) {
  const SegmentKey key = segmentKey(segment);
  const std::lock_guard lock(mutex_);
  return stagedPCM_.contains(key);
}

BoundedRecordingSegmentDurabilityProof Store::persist(const BoundedRecordingSegmentPersistenceRequest& request) {
  const SegmentKey key = segmentKey(request.segment);
  // A request whose generation differs from its segment's is answered as not staged, before the
  // map or the disk is consulted.
  if (request.authorityGeneration != request.segment.authorityGeneration) fail(StoreError::segmentNotStaged);
  // Held until return, so the staged bytes cannot be discarded while they are sealed and compared.
  // Other calls that need the map wait for the file work to finish.
  const std::lock_guard lock(mutex_);
  const auto staged = stagedPCM_.find(key);
  if (staged == stagedPCM_.end()) fail(StoreError::segmentNotStaged);
  const std::filesystem::path url = fileURL(key);

  bool present = true;
  try {
    SecureLocalFile::validateOwnerOnlyFile(url);
  } catch (const SecureLocalFileFailure& failure) {
    // Only a missing file leads to a write. A file that exists but fails validation, or cannot be
    // examined, stops the call, so it is not replaced.
    if (failure.code() != SecureLocalFileError::notFound) fail(StoreError::authenticatedReadbackFailed);
    present = false;
  } catch (...) {
    fail(StoreError::authenticatedReadbackFailed);
  }
  // An existing container is kept as it is and only verified. If a process ended after writing but
  // before it had its proof, staging the same PCM and persisting again gives a proof for that
  // first file.
  if (!present) seal(staged->second, key, url);
  // When this or the sealing throws, the PCM is still staged, so the caller can try again or
  // discard it.
  const VerifiedContainer verified = verify(url, key, staged->second);
  wipeMemory(staged->second.data(), staged->second.size());
  stagedPCM_.erase(staged);

  BoundedRecordingSegmentDurabilityProof proof;
  proof.applicationID = request.applicationID;
  proof.authorityGeneration = request.authorityGeneration;
  proof.segment = request.segment;
  proof.contractVersion = std::string(BoundedRecordingPersistenceContract::canonicalVersion);
  proof.ciphertextSHA256 = verified.ciphertextSHA256;
  proof.encryptedByteCount = verified.encryptedByteCount;
  // Uses the first 48 of the 64 hex digits of the container's digest. A repeated persist that
  // finds the same file therefore returns the same commit identifier.
  proof.durableCommitID = std::string(durableCommitPrefix) + verified.ciphertextSHA256.substr(0, 48);
  proof.captureSealed = true;
  proof.fileAndParentDirectorySynced = true;
  proof.authenticatedReadbackVerified = verified.plaintextByteCount > 0;
  proof.plaintextMediaPersisted = false;
  return proof;
}

namespace {

// Every field written here is compared in `verify`, so a field added or changed on one side needs
// the same change on the other. The written bytes are also part of each frame's associated data,
// and `verify` takes them from the file as read rather than encoding them again.
std::string encodedHeader(const std::string& sessionID, const std::string& segmentID, std::uint32_t ordinal,
                          std::uint64_t authorityGeneration, std::int64_t plaintextByteCount) {
  json::Value header = json::Value::object();
  header["version"] = std::string(BoundedRecordingPersistenceContract::canonicalVersion);
  header["container"] = std::string(Store::containerKind);
  header["sessionID"] = sessionID;
  header["segmentID"] = segmentID;
  header["ordinal"] = ordinal;
  header["authorityGeneration"] = authorityGeneration;
  header["plaintextByteCount"] = plaintextByteCount;
  header["frameByteCount"] = Store::frameByteCount;
  header["frameCount"] = frameCountOf(plaintextByteCount);
  return json::write(header, {.escapeSlashes = false});
}

}  // namespace

// Expects validated input: a key from `segmentKey` and PCM that passed `stage`. The caller holds
// the lock.
void Store::seal(ByteView pcm, const SegmentKey& key, const std::filesystem::path& url) {
  const auto plaintextByteCount = static_cast<std::int64_t>(pcm.size());
  std::string header;
  try {
    header = encodedHeader(key.sessionID, key.segmentID, key.ordinal, key.authorityGeneration, plaintextByteCount);
  } catch (...) {
    fail(StoreError::encryptionFailed);
  }
  const std::int64_t frameCount = frameCountOf(plaintextByteCount);
  const auto headerBytes = static_cast<std::int64_t>(header.size());
  // Both limits are checked before any file is opened. `verify` applies the same ones, so a
  // container that passes here is not later refused for its size.
  if (headerBytes > maximumHeaderBytes ||
      containerByteCount(headerBytes, plaintextByteCount, frameCount) > maximumContainerBytes) {
    fail(StoreError::invalidPCM);
  }
  const std::string base = associatedData(key);
  try {
    SecureLocalFile::atomicWrite(url, maximumContainerBytes, [&](SecureSequentialWriter& writer) {
      writer.append(asBytes(fileMagic));
      const auto length = static_cast<std::uint32_t>(headerBytes);
      // Big-endian, most significant byte first: a header of 300 bytes is 0x12C and is written as
      // 00 00 01 2C. `verify` reassembles it in the same order.
      const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      writer.append(prefix);
      writer.append(asBytes(header));
      for (std::int64_t index = 0; index < frameCount; ++index) {
        const auto [offset, length] = frameRange(index, plaintextByteCount);
        Bytes box;
        try {
          // Each frame is sealed by its own call with a nonce from the random source, because
          // AES-GCM must not use a nonce twice under one key. Working frame by frame also keeps
          // only one encrypted frame in memory at a time.
          box = sealer_->key.seal(pcm.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)),
                                  asBytes(frameAssociatedData(base, header, index)), sealer_->random);
        } catch (...) {
          fail(StoreError::encryptionFailed);
        }
        writer.append(box);  // nonce, ciphertext, tag: the frame exactly
      }
    });
  } catch (const BoundedRecordingEncryptedSegmentStoreFailure&) {
    // Passes on the `encryptionFailed` raised inside the writer callback, which the last handler
    // would otherwise turn into `durableWriteFailed`.
    throw;
  } catch (const SecureLocalFileWriteFailure& refused) {
    const int error = refused.systemError();
    // A full disk and an exhausted quota share one code, so a caller can tell lack of space from
    // other write errors.
    fail(error == ENOSPC || error == EDQUOT ? StoreError::diskFull : StoreError::durableWriteFailed);
  } catch (...) {
    fail(StoreError::durableWriteFailed);
  }
}

namespace {

// A regular file of this user, linked once, mode 0600: the only kind a segment file may be.
bool isOwnerOnlySegmentFile(const struct stat& status) {
  // The mask 07777 also covers the setuid, setgid and sticky bits, so 04600 is refused just as
  // 0640 is.
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         (status.st_mode & 07777) == 0600;
}

// The change time is compared as well as the modification time, since a change of mode, owner or
// link count moves only the former.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Reads the file once, front to back, one frame at a time: the digest sees every byte, each frame is opened and
// compared as it arrives, and the file must end exactly after the last frame and be unchanged at the end.
Store::VerifiedContainer Store::verify(const std::filesystem::path& url, const SegmentKey& expected,
                                       ByteView exactPCM) {
  try {
    // `O_NOFOLLOW` makes the open fail if the last path component is a symbolic link.
    const UniqueDescriptor file(SecureLocalFile::openFileDescriptor(url, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before{};
    // Examines the open descriptor rather than the path, so the file that is checked is the one
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(file.get(), &before) != 0) fail(StoreError::authenticatedReadbackFailed);
    if (!isOwnerOnlySegmentFile(before) || before.st_size > maximumContainerBytes) {
      fail(StoreError::authenticatedReadbackFailed);
    }
    SecureSequentialReader reader{file.get(), before.st_size};
    crypto::Sha256Hasher digest;
    std::int64_t byteCount = 0;
    // All container bytes must be read through this helper. A read that went around it would leave
    // bytes out of both the digest and the count that end up in the proof.
    const auto take = [&](std::int64_t count) {
      Bytes piece = reader.read(count);
      digest.update(piece);
      byteCount += count;
      return piece;
    };

    const Bytes magic = take(static_cast<std::int64_t>(fileMagic.size()));
    if (toString(magic) != fileMagic) fail(StoreError::authenticatedReadbackFailed);
    const Bytes prefix = take(4);
    // Each byte is widened to 32 unsigned bits first. Shifted as a plain `int`, a first byte of
    // 0x80 or more would reach the sign bit.
    const std::uint32_t headerLength = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                       (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    // The length comes from the file and is not yet authenticated, so it is bounded before it
    // decides how much to read.
    if (headerLength < 1 || headerLength > maximumHeaderBytes) fail(StoreError::authenticatedReadbackFailed);
    const std::string header = toString(take(headerLength));

    const json::Value decoded = json::parse(header);
    // A header that does not parse or lacks a field ends in the handlers below as a failed
    // readback.
    const auto plaintextByteCount = json::get<std::int64_t>(decoded, "plaintextByteCount");
    // The header is still unauthenticated here; opening the first frame is what proves it.
    // Requiring its byte count to equal the staged size keeps the frame ranges below inside
    // `exactPCM`. A container holding audio of another length fails here as a readback failure,
    // not as a collision.
    if (json::get<std::string>(decoded, "version") != BoundedRecordingPersistenceContract::canonicalVersion ||
        json::get<std::string>(decoded, "container") != containerKind ||
        json::get<std::string>(decoded, "sessionID") != expected.sessionID ||
        json::get<std::string>(decoded, "segmentID") != expected.segmentID ||
        json::get<std::uint32_t>(decoded, "ordinal") != expected.ordinal ||
        json::get<std::uint64_t>(decoded, "authorityGeneration") != expected.authorityGeneration ||
        plaintextByteCount < 1 || plaintextByteCount > maximumStagedPCM ||
        plaintextByteCount != static_cast<std::int64_t>(exactPCM.size()) ||
        json::get<std::int64_t>(decoded, "frameByteCount") != frameByteCount ||
        json::get<std::int64_t>(decoded, "frameCount") != frameCountOf(plaintextByteCount)) {
      fail(StoreError::authenticatedReadbackFailed);
    }

    const std::string base = associatedData(expected);
    Bytes plaintext;
    for (std::int64_t index = 0; index < frameCountOf(plaintextByteCount); ++index) {
      const auto [offset, length] = frameRange(index, plaintextByteCount);
      const Bytes box = take(length + frameOverhead);
      // Fails if the ciphertext, the tag, the header, the identity or the frame's position differs
      // from what was sealed.
      sealer_->key.open(box, asBytes(frameAssociatedData(base, header, index)), plaintext);
      const ByteView expectedPlaintext =
          exactPCM.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
      // The frame is authentic but holds other audio of the same total length, so this identity
      // was already used for a different recording. That is reported as a collision, not as a
      // damaged file.
      if (!std::equal(plaintext.begin(), plaintext.end(), expectedPlaintext.begin(), expectedPlaintext.end())) {
        fail(StoreError::segmentIdentityCollision);
      }
    }
    // Nothing may follow the last frame, and the file must be the one that was opened, unchanged.
    std::uint8_t extra = 0;
    ssize_t got;
    do {
      // A result of 0 means the end of the file. This raw read goes past the size taken at the
      // start, so it notices bytes appended since then. A read interrupted by a signal is
      // repeated.
      got = ::read(file.get(), &extra, 1);
    } while (got < 0 && errno == EINTR);
    struct stat after{};
    if (reader.remainingBytes != 0 || got != 0 || ::fstat(file.get(), &after) != 0 ||
        !isOwnerOnlySegmentFile(after) || !sameFileState(before, after)) {
      fail(StoreError::authenticatedReadbackFailed);
    }
    const crypto::Digest sum = digest.finish();
    // The digest and `byteCount` cover the whole file, including magic, length prefix and header,
    // while the last value counts only the audio.
    return {hex::encode(sum), byteCount, plaintextByteCount};
  } catch (const BoundedRecordingEncryptedSegmentStoreFailure& failure) {
    // A collision is the one failure that keeps its own code. The others, including read, parse
    // and decryption errors, come out as `authenticatedReadbackFailed`.
    if (failure.code() == StoreError::segmentIdentityCollision) throw;
    fail(StoreError::authenticatedReadbackFailed);
  } catch (...) {
    fail(StoreError::authenticatedReadbackFailed);
  }
}

}  // namespace roridud
