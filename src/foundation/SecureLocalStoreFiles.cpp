// Sealed files beside the database: large byte contents written with one sealing pass, one sequential write
// and one fsync, outside SQLite, whose WAL would write them twice and whose synchronous commit of thousands of
// overflow pages cost ten times a plain write.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/RandomSource.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreImpl.hpp"

namespace roridud {
namespace {

constexpr std::string_view fileSuffix = ".sealed";
constexpr std::size_t ownerPrefixLength = 16;
constexpr std::size_t sealingPieceBytes = std::size_t{1} << 20;
// Far above the dozen slots that use the folder: a folder holding more is not ours to sweep.
constexpr int maximumSweptEntries = 4096;

[[noreturn]] void throwWriteFailed() { throw local_store_error::openFailed("sealed_file_write_failed"); }
[[noreturn]] void throwUnavailable() { throw local_store_error::openFailed("sealed_file_unavailable"); }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool validPrefix(std::string_view prefix) {
  return !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), isNameCharacter);
}

// The owner's part of every one of its file names: the start of its lookup token.
std::string ownerNamePart(std::string_view ownerScope) { return std::string(ownerScope.substr(0, ownerPrefixLength)); }

std::string fileAssociatedData(std::string_view name, std::string_view ownerScope, std::uint64_t bytes) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bytes).ptr;
  std::string data = "roridud-store-file-v1|";
  data.append(name).append("|").append(ownerScope).append("|").append(digits, end);
  return data;
}

void writeAll(int descriptor, ByteView piece) {
  std::size_t done = 0;
  while (done < piece.size()) {
    const ssize_t written = systemCalls().write(descriptor, piece.data() + done, piece.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throwWriteFailed();
    done += static_cast<std::size_t>(written);
  }
}

bool syncRetrying(int descriptor) {
  int result = 0;
  do {
    result = systemCalls().fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

std::filesystem::path SecureLocalStore::sealedFilesFolder() const {
  return std::filesystem::path(databaseURL_.native() + "-files");
}

SecureLocalStore::SealedFileReference SecureLocalStore::writeSealedFile(std::string_view namePrefix,
                                                                        std::string_view ownerRawValue,
                                                                        ByteView bytes) {
  if (!validPrefix(namePrefix)) throw local_store_error::invalidStateTransition("sealed_file_name_invalid");
  const std::string ownerScope = impl_->lookupToken("owner", ownerRawValue);
  SealedFileReference reference;
  reference.bytes = bytes.size();
  reference.name = ownerNamePart(ownerScope) + "-" + std::string(namePrefix) + "-" +
                   hex::encode(crypto::systemRandomSource().bytes(16)) + std::string(fileSuffix);

  UniqueDescriptor folder;
  try {
    folder = UniqueDescriptor(SecureLocalFile::openDirectory(sealedFilesFolder(), true,
                                                             SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly));
  } catch (...) {
    throwWriteFailed();
  }
  UniqueDescriptor file(SecureLocalFile::openNoWait(folder.get(), reference.name.c_str(),
                                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throwWriteFailed();
  try {
    // The umask may have taken bits the owner-only check on reading demands.
    if (systemCalls().fchmod(file.get(), 0600) != 0) throwWriteFailed();
    // Sealed with a key prepared here, not the queue's: this runs beside the store's other operations.
    crypto::aesGcm::PreparedKey sealing(impl_->key);
    std::string tag;
    try {
      sealing.sealInPieces(bytes, asBytes(fileAssociatedData(reference.name, ownerScope, reference.bytes)),
                           sealingPieceBytes, [&](std::size_t offset, ByteView piece) {
                             if (offset == crypto::aesGcm::nonceSize + bytes.size()) tag = hex::encode(piece);
                             writeAll(file.get(), piece);
                             // The disk starts on this piece while the next one is sealed; the fsync below
                             // then waits only for the tail. A hint: its failure changes nothing.
                             (void)::sync_file_range(file.get(), static_cast<off_t>(offset),
                                                     static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
                           });
    } catch (const LocalStoreFailure&) {
      throw;
    } catch (...) {
      throw LocalStoreFailure(LocalStoreError::encryptionFailed);
    }
    // The file, then its name: a row may refer to it only once both survive a power cut.
    if (!syncRetrying(file.get()) || !syncRetrying(folder.get())) throwWriteFailed();
    reference.digest = std::move(tag);
  } catch (...) {
    file.reset();
    systemCalls().unlinkat(folder.get(), reference.name.c_str(), 0);
    throw;
  }
  return reference;
}

Bytes SecureLocalStore::readSealedFile(const SealedFileReference& reference, std::string_view ownerRawValue) {
  const std::string ownerScope = impl_->lookupToken("owner", ownerRawValue);
  const std::string_view name = reference.name;
  // A reference names a file of this owner in the folder, nothing else.
  const std::string ownerPart = ownerNamePart(ownerScope) + "-";
  if (!name.starts_with(ownerPart) || !name.ends_with(fileSuffix) ||
      !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(ownerPart.size()),
                   name.end() - static_cast<std::ptrdiff_t>(fileSuffix.size()), isNameCharacter)) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  const std::uint64_t boxBytes = reference.bytes + crypto::aesGcm::overhead;
  if (reference.bytes > static_cast<std::uint64_t>(INT64_MAX) - crypto::aesGcm::overhead) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  Bytes box;
  try {
    const UniqueDescriptor folder(SecureLocalFile::openDirectory(
        sealedFilesFolder(), false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    box = SecureLocalFile::read(name, folder.get(), static_cast<std::int64_t>(boxBytes));
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() == SecureLocalFileError::notFound) throw LocalStoreFailure(LocalStoreError::recordNotFound);
    if (failure.code() == SecureLocalFileError::tooLarge) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
    throwUnavailable();
  } catch (...) {
    throwUnavailable();
  }
  if (box.size() != boxBytes ||
      !crypto::constantTimeEqual(ByteView(box).last(crypto::aesGcm::tagSize),
                                 hex::decode(reference.digest).value_or(Bytes{}))) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  Bytes plaintext;
  try {
    crypto::aesGcm::PreparedKey opening(impl_->key);
    opening.open(box, asBytes(fileAssociatedData(name, ownerScope, reference.bytes)), plaintext);
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  return plaintext;
}

void SecureLocalStore::removeSealedFiles(std::string_view namePrefix, std::string_view ownerRawValue,
                                         std::optional<std::string_view> keep) {
  if (!validPrefix(namePrefix)) return;
  const std::string start =
      ownerNamePart(impl_->lookupToken("owner", ownerRawValue)) + "-" + std::string(namePrefix) + "-";
  try {
    const auto folderURL = sealedFilesFolder();
    if (!std::filesystem::exists(folderURL)) return;
    const UniqueDescriptor folder(
        SecureLocalFile::openDirectory(folderURL, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    bool removed = false;
    for (const auto& name : SecureLocalFile::listFileNames(folderURL, fileSuffix, maximumSweptEntries)) {
      if (!name.starts_with(start) || (keep && name == *keep)) continue;
      removed |= systemCalls().unlinkat(folder.get(), name.c_str(), 0) == 0;
    }
    if (removed) (void)syncRetrying(folder.get());
  } catch (...) {
    // What stays is removed by the next sweep of the same prefix.
  }
}

}  // namespace roridud
