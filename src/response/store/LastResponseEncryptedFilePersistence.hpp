#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Error.hpp"
#include "base/SymmetricKey.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

enum class LastResponseBufferPersistenceError { invalidKeyLength, invalidCiphertext };
std::string_view describe(LastResponseBufferPersistenceError error);
using LastResponseBufferPersistenceFailure = Error<LastResponseBufferPersistenceError>;

// Where the last-response buffer keeps its record.
class LastResponseBufferPersisting {
 public:
  virtual ~LastResponseBufferPersisting() = default;
  // The owner's record bytes, or nothing when the owner has none. Throws.
  [[nodiscard]] virtual std::optional<Bytes> load(const OwnerID& ownerID) = 0;
  // Replaces the owner's record. Throws.
  virtual void save(ByteView record, const OwnerID& ownerID) = 0;
  // Removes the owner's record; best effort, never throws.
  virtual void remove(const OwnerID& ownerID) noexcept = 0;
};

// One AES-256-GCM sealed file per owner (nonce, ciphertext, tag), named by the SHA-256 of the owner id, under the
// store's key, with the owner bound into the authenticated data so that no owner's file opens as another's.
// Threading: stateless; any thread.
class LastResponseEncryptedFilePersistence final : public LastResponseBufferPersisting {
 public:
  static constexpr std::int64_t maximumRecordBytes = 1'048'576;
  static constexpr std::int64_t maximumFileBytes = maximumRecordBytes + 128;
  static constexpr std::string_view fileSuffix = ".response-buffer";

  LastResponseEncryptedFilePersistence(std::filesystem::path rootURL, std::shared_ptr<LocalStoreKeyProviding> keyProvider);
  // "LastResponses" in the application support folder.
  [[nodiscard]] static std::filesystem::path defaultRootURL();

  // Nothing when the file or the folder is missing; another read failure is its `SecureLocalFileFailure`; a
  // short, changed, foreign or over-long box is invalidCiphertext, and so is a key the provider could not give
  // (other than one of the wrong length: invalidKeyLength).
  [[nodiscard]] std::optional<Bytes> load(const OwnerID& ownerID) override;
  // A record over 1 MiB is tooLarge; the key provider's failures pass on (a wrong length as invalidKeyLength); the
  // write is the owner-only atomic write, which leaves the old file in place when it fails.
  void save(ByteView record, const OwnerID& ownerID) override;
  void remove(const OwnerID& ownerID) noexcept override;

  // 64 lower-case hexadecimal digits of SHA-256 of the owner id, then ".response-buffer".
  [[nodiscard]] static std::string fileName(const OwnerID& ownerID);
  [[nodiscard]] std::filesystem::path fileURL(const OwnerID& ownerID) const { return rootURL_ / fileName(ownerID); }
  [[nodiscard]] const std::filesystem::path& rootURL() const noexcept { return rootURL_; }

 private:
  [[nodiscard]] crypto::SymmetricKey key() const;

  std::filesystem::path rootURL_;
  std::shared_ptr<LocalStoreKeyProviding> keyProvider_;
};

}  // namespace roridud
