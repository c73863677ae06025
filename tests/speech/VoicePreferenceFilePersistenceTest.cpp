/*
 * Checks how voice preferences are stored on disk: one JSON file per owner, named by a digest of
 * the owner id and readable by that owner only. The fixture gives each test a temporary directory
 * and a persistence object rooted in a folder that does not exist until the first save. Tests that
 * plant or alter files by hand therefore save once before doing so. Refusals arrive as different
 * exception types for file problems, invalid preferences and malformed JSON.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using voice_test::failureOf;

// The return after ADD_FAILURE only satisfies the signature; the test has already been marked as
// failed by then. Other exception types pass through.
SecureLocalFileError fileErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const SecureLocalFileFailure& failure) {
    return failure.code();
  }
  ADD_FAILURE() << "no SecureLocalFileFailure";
  return SecureLocalFileError::unavailable;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode changes. The chmod is needed because the umask may leave the file readable by others, which
// load refuses.
void writeOwnerOnly(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), 0600);
}

class VoicePreferenceFilePersistenceTest : public ::testing::Test {
 protected:
  // Works out the expected file name independently of the class under test, so a change to the
  // naming scheme shows up here.
  std::filesystem::path fileOf(std::string_view owner) const {
    return root / (crypto::sha256Hex(owner) + ".voice-preference.json");
  }

  testing::TemporaryDirectory temporary;
  // Members are initialized in declaration order: root needs temporary, and persistence needs
  // root. Reordering them would read a member before it is built.
  std::filesystem::path root = temporary.path() / "Library" / "VoicePreferences";
  VoicePreferenceFilePersistence persistence{root};
  VoicePreference preference{1, "owner_a", VoiceProfileID::malePrimary, 2, Date::fromUnixSeconds(1'765'713'600.5)};
};

TEST_F(VoicePreferenceFilePersistenceTest, WritesTheExactOwnerOnlyFileAndReadsItBack) {
  EXPECT_EQ(persistence.load("owner_a"), std::nullopt);  // no directory yet
  persistence.save(preference);
  const auto path = fileOf("owner_a");
  // Compares the exact bytes: keys in alphabetical order, no spaces, and the time in whole
  // milliseconds, so 1765713600.5 seconds becomes 1765713600500.
  EXPECT_EQ(readAll(path), R"({"default_profile_id":"male.primary","owner_id":"owner_a","revision":2,)"
                           R"("schema_version":1,"updated_at":1765713600500})");
  struct stat status {};
  // lstat examines the entry itself, so a symbolic link would not pass for the file it points to.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(persistence.load("owner_a"), preference);
  EXPECT_EQ(persistence.load("Owner_a"), std::nullopt);  // letter case makes another owner and file
  // A single entry shows that the save left no temporary file behind and that loading another
  // owner created nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
}

TEST_F(VoicePreferenceFilePersistenceTest, BoundsOwnerIdsAndFileSizes) {
  VoicePreference longest = preference;
  longest.ownerID = std::string(256, 'o');
  persistence.save(longest);
  EXPECT_EQ(persistence.load(longest.ownerID), longest);
  longest.ownerID += 'o';
  EXPECT_EQ(failureOf([&] { persistence.save(longest); }), VoiceProfileFailure(VoiceProfileError::invalidPreference));
  // The 257-character id is refused before a file appears under its name.
  EXPECT_FALSE(std::filesystem::exists(fileOf(longest.ownerID)));

  std::string padded = R"({"schema_version":1,"owner_id":"owner_a","default_profile_id":"male.primary",)"
                       R"("revision":2,"updated_at":1,"pad":")";
  const std::string tail = "\"}";
  // Fills the pad value so that the whole file is exactly 8,192 bytes. The later variant is one
  // byte longer.
  std::string fits = padded + std::string(8192 - padded.size() - tail.size(), 'x') + tail;
  writeOwnerOnly(fileOf("owner_a"), fits);
  // The record also has a pad key that a saved file lacks, so this shows that an extra key does
  // not make load fail.
  EXPECT_NO_THROW((void)persistence.load("owner_a"));
  writeOwnerOnly(fileOf("owner_a"), padded + std::string(8193 - padded.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(fileErrorOf([&] { (void)persistence.load("owner_a"); }), SecureLocalFileError::tooLarge);
}

TEST_F(VoicePreferenceFilePersistenceTest, RefusesFilesThatAreNotSafelyTheOwners) {
  persistence.save(preference);
  const auto path = fileOf("owner_a");

  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(fileErrorOf([&] { (void)persistence.load("owner_a"); }), SecureLocalFileError::insecureFile);
  ::chmod(path.c_str(), 0600);

  const auto elsewhere = temporary.path() / "elsewhere.json";
  std::filesystem::rename(path, elsewhere);
  // The target keeps its 0600 mode through the rename, so the link itself is the only reason to
  // refuse.
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_EQ(fileErrorOf([&] { (void)persistence.load("owner_a"); }), SecureLocalFileError::symbolicLink);
  // Removes the link and not its target, which then moves back into place for the steps below.
  std::filesystem::remove(path);
  std::filesystem::rename(elsewhere, path);

  // Owner A's record placed under owner B's name is not adopted.
  std::filesystem::copy_file(path, fileOf("owner_b"));
  ::chmod(fileOf("owner_b").c_str(), 0600);
  // The copied record still names owner_a inside, and load compares that with the owner it was
  // asked for.
  EXPECT_EQ(failureOf([&] { (void)persistence.load("owner_b"); }),
            VoiceProfileFailure(VoiceProfileError::invalidPreference));

  // Mode and size are acceptable here, so load gets as far as parsing, and the JSON exception
  // reaches the caller unconverted.
  writeOwnerOnly(path, "{not json");
  EXPECT_THROW((void)persistence.load("owner_a"), json::JsonException);
}

TEST_F(VoicePreferenceFilePersistenceTest, AFailedSaveLeavesThePreviousFile) {
  persistence.save(preference);
  const std::string before = readAll(fileOf("owner_a"));
  ::chmod(root.c_str(), 0755);  // the directory is no longer owner-only
  VoicePreference next = preference;
  // A different revision makes the new content differ from the old, so the byte comparison at the
  // end would reveal a partial or completed write.
  next.revision = 3;
  EXPECT_EQ(fileErrorOf([&] { persistence.save(next); }), SecureLocalFileError::insecureDirectory);
  ::chmod(root.c_str(), 0700);
  EXPECT_EQ(readAll(fileOf("owner_a")), before);
}

}  // namespace
}  // namespace roridud
