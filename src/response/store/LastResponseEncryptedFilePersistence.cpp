#include "response/store/LastResponseEncryptedFilePersistence.hpp"

#include "base/AppPaths.hpp"
#include "base/Crypto.hpp"
#include "base/CryptoError.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "foundation/LocalStoreKeyError.hpp"

namespace roridud {

namespace {

// Never stored: it only binds every box to this format and its owner.
constexpr std::string_view lastResponseAssociatedLabel = "roridud.last-response-buffer.v1|";

std::string lastResponseAssociatedData(const OwnerID& ownerID) {
  return std::string(lastResponseAssociatedLabel) + ownerID.rawValue();
}

}  // namespace

std::string_view describe(LastResponseBufferPersistenceError error) {
  switch (error) {
    case LastResponseBufferPersistenceError::invalidKeyLength: return "LastResponseBufferPersistenceError.invalidKeyLength";
    case LastResponseBufferPersistenceError::invalidCiphertext: return "LastResponseBufferPersistenceError.invalidCiphertext";
  }
  return "LastResponseBufferPersistenceError";
}

LastResponseEncryptedFilePersistence::LastResponseEncryptedFilePersistence(
    std::filesystem::path rootURL, std::shared_ptr<LocalStoreKeyProviding> keyProvider)
    : rootURL_(std::move(rootURL)), keyProvider_(std::move(keyProvider)) {}

std::filesystem::path LastResponseEncryptedFilePersistence::defaultRootURL() {
  return AppPaths::applicationSupport() / "LastResponses";
}

std::string LastResponseEncryptedFilePersistence::fileName(const OwnerID& ownerID) {
  return crypto::sha256Hex(ownerID.rawValue()) + std::string(fileSuffix);
}

crypto::SymmetricKey LastResponseEncryptedFilePersistence::key() const {
  try {
    return keyProvider_->loadOrCreateKey();
  } catch (const LocalStoreKeyFailure& failure) {
    if (failure.code() == LocalStoreKeyError::invalidKeyLength) {
      throw LastResponseBufferPersistenceFailure(LastResponseBufferPersistenceError::invalidKeyLength);
    }
    throw;
  } catch (const Error<crypto::CryptoError>& failure) {
    if (failure.code() == crypto::CryptoError::invalidKeySize) {
      throw LastResponseBufferPersistenceFailure(LastResponseBufferPersistenceError::invalidKeyLength);
    }
    throw;
  }
}

std::optional<Bytes> LastResponseEncryptedFilePersistence::load(const OwnerID& ownerID) {
  Bytes box;
  try {
    // The folder must be the owner's alone too: in a folder another user can write to, the file could be swapped.
    box = SecureLocalFile::read(fileName(ownerID), rootURL_, maximumFileBytes);
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() == SecureLocalFileError::notFound) return std::nullopt;
    throw;
  }
  const auto invalid = [] { return LastResponseBufferPersistenceFailure(LastResponseBufferPersistenceError::invalidCiphertext); };
  if (box.size() < crypto::aesGcm::overhead) throw invalid();
  std::optional<crypto::SymmetricKey> sealingKey;
  try {
    sealingKey.emplace(key());
  } catch (const LastResponseBufferPersistenceFailure&) {
    throw;
  } catch (...) {
    throw invalid();
  }
  Bytes record;
  try {
    record = crypto::aesGcm::open(*sealingKey, box, asBytes(lastResponseAssociatedData(ownerID)));
  } catch (const Error<crypto::CryptoError>&) {
    throw invalid();
  }
  if (record.size() > static_cast<std::size_t>(maximumRecordBytes)) throw invalid();
  return record;
}

void LastResponseEncryptedFilePersistence::save(ByteView record, const OwnerID& ownerID) {
  if (record.size() > static_cast<std::size_t>(maximumRecordBytes)) {
    throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
  }
  const crypto::SymmetricKey sealingKey = key();
  const Bytes box = crypto::aesGcm::seal(sealingKey, record, asBytes(lastResponseAssociatedData(ownerID)));
  if (box.size() > static_cast<std::size_t>(maximumFileBytes)) throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
  SecureLocalFile::atomicWrite(box, fileURL(ownerID), maximumFileBytes);
}

void LastResponseEncryptedFilePersistence::remove(const OwnerID& ownerID) noexcept {
  try {
    SecureLocalFile::removeFile(fileName(ownerID), rootURL_);
  } catch (...) {
    // The name could not be made (no memory): there is nothing this best-effort removal can do.
  }
}

}  // namespace roridud
