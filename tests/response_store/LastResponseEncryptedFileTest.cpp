/*
 * Exercises the encrypted last-response file in a temporary home: what a save writes, which
 * contents a load refuses, and which owners and permissions stop a load, a save or a removal. The
 * fixture joins the persistence to a simulated keychain, so a test controls the key and its read
 * failures while the file system calls are real. A test typically saves, changes the file or the
 * key behind the persistence's back, then compares the failure code. Failures of the sealed box,
 * of the key provider and of the file itself have different exception types, and the tests pin
 * which one surfaces.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "StoreFixtures.hpp"
#include "base/Hex.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "response/store/LastResponseEncryptedFilePersistence.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::SimulatedKeychain;
using testing::writeOwnerOnly;

const OwnerID fileOwner("owner-1");

// Runs the body and turns a thrown Failure into its code; a normal return gives nullopt. An
// exception of another type is not caught here and fails the test, so a wrong failure type cannot
// pass as a wrong code.
template <class Failure>
std::optional<decltype(std::declval<Failure>().code())> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

struct LastResponseFileTest : ::testing::Test {
  // Members are built in this order: the home exists before defaultRootURL() is asked for a path,
  // and the keychain before the persistence takes its provider.
  testing::TemporaryHome home;
  SimulatedKeychain keychain;
  LastResponseEncryptedFilePersistence persistence{LastResponseEncryptedFilePersistence::defaultRootURL(),
                                                   keychain.provider};
  fs::path url = persistence.fileURL(fileOwner);

  // Catches the persistence's own failure type only. A refusal by the file layer is a
  // SecureLocalFileFailure and needs failureOf with that type.
  std::optional<LastResponseBufferPersistenceError> loadFailure() {
    return failureOf<LastResponseBufferPersistenceFailure>([&] { (void)persistence.load(fileOwner); });
  }
};

TEST_F(LastResponseFileTest, SealsTheRecordForItsOwnerUnderTheStoreKey) {
  EXPECT_EQ(persistence.load(fileOwner), std::nullopt) << "no folder yet";
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(persistence.rootURL()));
  const std::string record = R"({"schemaVersion":1,"entries":[]})";
  persistence.save(asBytes(record), fileOwner);
  EXPECT_EQ(url.filename(), "391887cbcf922e19d672df700739c4a3c74e35ee3d57e7ad97506cd331cd953c.response-buffer");
  struct stat folder {}, file{};
  ASSERT_EQ(::stat(persistence.rootURL().c_str(), &folder), 0);
  ASSERT_EQ(::stat(url.c_str(), &file), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(persistence.load(fileOwner), toBytes(record));

  const std::string first = fileContents(url);
  // Sealing adds 28 bytes: the 32-byte record here becomes a 60-byte file.
  EXPECT_EQ(first.size(), record.size() + 28);
  persistence.save(asBytes(record), fileOwner);
  EXPECT_NE(fileContents(url), first) << "a fresh nonce for every write";

  // The independent oracle opens the file with the keychain's key and the owner's authenticated data.
  const auto key = hex::encode(keychain.secrets->item(KeychainStoreKeyProvider::kStoreService,
                                                      KeychainStoreKeyProvider::kStoreAccount)->data);
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_RESPONSE_ORACLE + " open-last-response " +
                              key + " " + fileOwner.rawValue() + " < '" + url.string() + "'";
  // The deleter closes the pipe on every way out of the test, and is not called when popen
  // returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string opened;
  char buffer[4096];
  // The chunks are not null-terminated, so each is appended with the count that fread returned; a
  // count of 0 ends the loop.
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) opened.append(buffer, read);
  EXPECT_EQ(opened, record);
}

TEST_F(LastResponseFileTest, RefusesAnythingButItsOwnersIntactBox) {
  persistence.save(asBytes(std::string_view("{}")), fileOwner);
  const std::string sealed = fileContents(url);

  // Another owner's file under this owner's name.
  const OwnerID other("owner-2");
  persistence.save(asBytes(std::string_view("{}")), other);
  writeOwnerOnly(url, fileContents(persistence.fileURL(other)));
  EXPECT_EQ(loadFailure(), LastResponseBufferPersistenceError::invalidCiphertext);

  // The sealed "{}" is 30 bytes long, so the last position is 29. One flipped bit at any of these
  // offsets must spoil the whole box.
  for (const std::size_t position : {std::size_t{0}, std::size_t{11}, std::size_t{12}, sealed.size() - 1}) {
    // Each round starts from the intact bytes, so exactly one byte differs.
    std::string flipped = sealed;
    flipped[position] = static_cast<char>(flipped[position] ^ 0x01);
    writeOwnerOnly(url, flipped);
    EXPECT_EQ(loadFailure(), LastResponseBufferPersistenceError::invalidCiphertext) << "byte " << position;
  }
  // 27 bytes is one less than sealing adds to an empty record, so no box can be this short.
  writeOwnerOnly(url, sealed.substr(0, 27));
  EXPECT_EQ(loadFailure(), LastResponseBufferPersistenceError::invalidCiphertext);

  // With the intact file back in place, only the failing key read can explain the next refusal.
  writeOwnerOnly(url, sealed);
  keychain.failNextRead();
  EXPECT_EQ(loadFailure(), LastResponseBufferPersistenceError::invalidCiphertext) << "a keychain failure while loading";
  // A failure is armed for one read, so the save needs its own.
  keychain.failNextRead();
  EXPECT_EQ(failureOf<LocalStoreKeyFailure>([&] { persistence.save(asBytes(std::string_view("{}")), fileOwner); }),
            LocalStoreKeyError::keychainRead)
      << "a keychain failure while saving is the provider's own";
  // The key is needed before anything is replaced, so a save without it leaves the old file byte
  // for byte.
  EXPECT_EQ(fileContents(url), sealed);
}

TEST_F(LastResponseFileTest, AKeyOfAnotherLengthFailsBothWays) {
  keychain.plant(Bytes(16, 0x42));
  // Nothing has been saved yet: removal accepts a missing file and works despite the unusable key.
  persistence.remove(fileOwner);
  EXPECT_EQ(failureOf<LastResponseBufferPersistenceFailure>(
                [&] { persistence.save(asBytes(std::string_view("{}")), fileOwner); }),
            LastResponseBufferPersistenceError::invalidKeyLength);
  // These 40 bytes are no valid box either, yet the key's length is what gets reported.
  writeOwnerOnly(url, std::string(40, 'x'));
  EXPECT_EQ(loadFailure(), LastResponseBufferPersistenceError::invalidKeyLength);
}

TEST_F(LastResponseFileTest, BoundsTheRecordAndRemovesSilently) {
  const Bytes largest(LastResponseEncryptedFilePersistence::maximumRecordBytes, 'a');
  persistence.save(largest, fileOwner);
  EXPECT_EQ(persistence.load(fileOwner), largest);
  const Bytes tooLarge(LastResponseEncryptedFilePersistence::maximumRecordBytes + 1, 'a');
  // The size limit is reported with the file layer's failure type, not the persistence's own.
  EXPECT_EQ(failureOf<SecureLocalFileFailure>([&] { persistence.save(tooLarge, fileOwner); }),
            SecureLocalFileError::tooLarge);
  EXPECT_EQ(persistence.load(fileOwner), largest) << "the old file stays";

  persistence.remove(fileOwner);
  EXPECT_FALSE(fs::exists(url));
  persistence.remove(fileOwner);
  EXPECT_EQ(persistence.load(fileOwner), std::nullopt);
}

// CI runs as root: the owner-only checks are real only against a file of another user.
TEST_F(LastResponseFileTest, AFileThatIsNotTheOwnersAloneIsRefused) {
  persistence.save(asBytes(std::string_view("{}")), fileOwner);
  const auto readFailure = [&] { return failureOf<SecureLocalFileFailure>([&] { (void)persistence.load(fileOwner); }); };

  ASSERT_EQ(::chmod(url.c_str(), 0644), 0);
  EXPECT_EQ(readFailure(), SecureLocalFileError::insecureFile);
  ASSERT_EQ(::chmod(url.c_str(), 0600), 0);

  // The link leads to the intact owner-only file, so being a link is the only ground for refusal.
  const fs::path moved = url.string() + ".real";
  fs::rename(url, moved);
  fs::create_symlink(moved, url);
  EXPECT_EQ(readFailure(), SecureLocalFileError::symbolicLink);
  fs::remove(url);
  fs::rename(moved, url);

  const auto nobody = testing::nobodyUid();
  // The checks above run for any user; only the changes of owner below need root.
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to nobody";
  ASSERT_EQ(::chown(url.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(readFailure(), SecureLocalFileError::insecureFile);
  // The file goes back to the current user first, so that the folder alone causes the next
  // refusals.
  ASSERT_EQ(::chown(url.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(persistence.rootURL().c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(readFailure(), SecureLocalFileError::insecureDirectory);
  EXPECT_EQ(failureOf<SecureLocalFileFailure>([&] { persistence.save(asBytes(std::string_view("{}")), fileOwner); }),
            SecureLocalFileError::insecureDirectory);
  persistence.remove(fileOwner);
  EXPECT_TRUE(fs::exists(url)) << "nothing is removed from a folder that is not the owner's";
}

}  // namespace
}  // namespace roridud
