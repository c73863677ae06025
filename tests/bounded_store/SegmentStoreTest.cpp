// The segment store over real owner-only files in a temporary folder: what it refuses, the exact container it
// writes, and every way a file on disk can differ from the audio it must prove.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "SegmentStoreFixture.hpp"
#include "base/Sha256Hex.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::distinctPCM;
using testing::persistenceRequest;
using testing::recordingSegment;
using testing::storeFailure;
using Store = BoundedRecordingEncryptedSegmentStore;

// Members are built in the order declared: the folder before the path under it, and the key before
// the store that is given it. Reordering them would use a member before it exists.
class SegmentStoreTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory folder;
  fs::path root = folder.path() / "app" / "BoundedRecordings";
  testing::FixedStoreKey key;
  Store store{"owner-1", root, key};

  BoundedRecordingSegmentDurabilityProof persisted(ByteView pcm, const BoundedSessionArbiter::RecordingSegment& segment) {
    store.stage(pcm, segment);
    return store.persist(persistenceRequest(segment));
  }
};

TEST_F(SegmentStoreTest, TheOwnerScopeIsTrimmedAndBoundedBeforeTheKeyIsAsked) {
  testing::FixedStoreKey other;
  // Only whitespace trims down to an empty scope. The next case is 259 characters long but 257
  // after trimming, one above the limit, while 256 is accepted. The zero call count shows that
  // both refusals come before the key is requested.
  EXPECT_EQ(storeFailure([&] { Store("  \n ", root, other); }), "invalidSegmentIdentity");
  EXPECT_EQ(storeFailure([&] { Store(" " + std::string(257, 'o') + " ", root, other); }), "invalidSegmentIdentity");
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(storeFailure([&] { Store(std::string(256, 'o'), root, other); }), "none");

  // A padded scope is the trimmed one: the same file names and the same key, so it proves the other's files.
  Store padded(" owner-1 \n", root, other);
  EXPECT_EQ(padded.ownerScope(), "owner-1");
  const auto segment = recordingSegment();
  EXPECT_EQ(padded.fileURL(segment), store.fileURL(segment));
  const Bytes pcm = distinctPCM(64, 1);
  // The first store writes the file; the padded one then finds it under the same name and proves
  // it with its own key object, which holds the same bytes. Equal hashes show that both proofs are
  // about the same ciphertext.
  const auto proof = persisted(pcm, segment);
  padded.stage(pcm, segment);
  EXPECT_EQ(padded.persist(persistenceRequest(segment)).ciphertextSHA256, proof.ciphertextSHA256);
  // Another owner's key and binding refuse the same file.
  Store stranger("owner-2", root, other);
  EXPECT_NE(stranger.fileURL(segment), store.fileURL(segment));
}

TEST_F(SegmentStoreTest, TheRootFolderIsMadeOwnerOnlyAndAWrongModeIsRepaired) {
  struct stat status{};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The folder already exists when the second store opens it, so this covers the repair of an
  // existing mode and not just the mode given at creation.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  Store again("owner-1", root, key);
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A writer killed mid-persist leaves its encrypted temporary; the next opening removes it, and only such dead
// temporaries: a writer's still held under its lock, a temporary of another kind of file, a segment file and a
// hidden name of no temporary's shape stay.
TEST_F(SegmentStoreTest, OpeningSweepsTheTemporariesOfWritersThatDied) {
  const auto segment = recordingSegment();
  (void)persisted(distinctPCM(64, 2), segment);
  const std::string leaf = store.fileURL(segment).filename().string();
  // A temporary's name is a dot, the final file name, a random UUID in lower case and ".tmp".
  // `shapeless` lacks the UUID, and `foreign` wraps a name that is not a segment file's, so
  // neither may be swept.
  const auto temporary = [&](const std::string& name) { return "." + name + "." + Uuid::random().lowercaseString() + ".tmp"; };
  const std::string dead = temporary(leaf);
  const std::string otherDead = temporary(std::string(64, 'a') + ".vlmrec");
  const std::string held = temporary(std::string(64, 'b') + ".vlmrec");
  const std::string foreign = temporary("notes.json");
  const std::string shapeless = "." + leaf + ".tmp";
  for (const std::string& name : {dead, otherDead, held, foreign, shapeless}) testing::overwriteFile(root / name, "x");
  // A flock belongs to the open file description, not to the process, so this lock also blocks a
  // separate open made by the store in this same test. It must stay held until the second store
  // has been constructed.
  const int holder = ::open((root / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  Store again("owner-1", root, key);
  ::close(holder);
  EXPECT_FALSE(fs::exists(root / dead));
  EXPECT_FALSE(fs::exists(root / otherDead));
  for (const std::string& kept : {held, foreign, shapeless, leaf}) EXPECT_TRUE(fs::exists(root / kept)) << kept;
}

TEST_F(SegmentStoreTest, StagingRefusesBadAudioAndCollidingSegments) {
  const auto segment = recordingSegment();
  const struct {
    std::size_t bytes;
    const char* failure;
  } sizes[] = {{0, "invalidPCM"}, {3, "invalidPCM"}, {33'554'434, "invalidPCM"}, {2, "none"}, {33'554'432, "none"}};
  // The sizes cover empty, odd, and both sides of the 32 MiB limit: 33554432 passes, and 33554434
  // is even, so only its length can refuse it. Each size gets a fresh store because they share one
  // segment identity, and audio already staged would make the next valid size a collision.
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.bytes);
    Store fresh("owner-sizes", root, key);
    EXPECT_EQ(storeFailure([&] { fresh.stage(Bytes(size.bytes, 0x11), segment); }), size.failure);
  }

  const Bytes first = distinctPCM(4096, 1);
  store.stage(first, segment);
  EXPECT_EQ(storeFailure([&] { store.stage(first, segment); }), "none");
  EXPECT_EQ(storeFailure([&] { store.stage(distinctPCM(4096, 2), segment); }), "segmentIdentityCollision");
  // The first audio stayed: it is what the file holds.
  (void)store.persist(persistenceRequest(segment));
  // The file is compared with the first audio again. Had the refused audio replaced it, this
  // persist would report a collision instead of passing.
  store.stage(first, segment);
  EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "none");
}

TEST_F(SegmentStoreTest, SegmentIdentitiesAndRequestsAreChecked) {
  const Bytes pcm(16, 0x22);
  const struct {
    BoundedSessionArbiter::RecordingSegment segment;
    const char* failure;
  } identities[] = {
      {recordingSegment("s", "g", 3, 0), "invalidSegmentIdentity"},
      {recordingSegment(std::string(129, 's')), "invalidSegmentIdentity"},
      {recordingSegment("s", std::string(129, 'g')), "invalidSegmentIdentity"},
      {recordingSegment("", "g"), "invalidSegmentIdentity"},
      {recordingSegment(std::string(128, 's'), std::string(128, 'g'), 0, 1), "none"},
  };
  // For a bad identity, persist gives the same failure as stage and not "segmentNotStaged", so the
  // identity is checked before the staged audio is looked up. Generation 0, empty names and
  // 129-character names are refused; 128 characters and ordinal 0 are accepted.
  for (const auto& identity : identities) {
    EXPECT_EQ(storeFailure([&] { store.stage(pcm, identity.segment); }), identity.failure);
    EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(identity.segment)); }),
              std::string(identity.failure) == "none" ? "none" : identity.failure);
  }

  const auto segment = recordingSegment();
  EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "segmentNotStaged");
  store.stage(pcm, segment);
  // The request says generation 8 while its segment says 7. The refusal writes no file and keeps
  // the staged audio, so the matching request below succeeds without staging again. That success
  // uses the audio up, and a repeat is refused.
  auto otherGeneration = persistenceRequest(segment);
  otherGeneration.authorityGeneration = 8;
  EXPECT_EQ(storeFailure([&] { (void)store.persist(otherGeneration); }), "segmentNotStaged");
  EXPECT_FALSE(fs::exists(store.fileURL(segment)));
  (void)store.persist(persistenceRequest(segment));
  EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "segmentNotStaged");
}

TEST_F(SegmentStoreTest, TheContainerHasItsExactHeaderFramesAndProof) {
  const auto segment = recordingSegment("s", "g", 3, 7);
  const auto request = persistenceRequest(segment);
  store.stage(Bytes{1, 2, 3, 4}, segment);
  const auto proof = store.persist(request);
  const fs::path url = store.fileURL(segment);
  const std::string file = testing::fileBytes(url);

  const std::string header =
      R"({"authorityGeneration":7,"container":"framed-aesgcm-v1","frameByteCount":1048576,"frameCount":1,)"
      R"("ordinal":3,"plaintextByteCount":4,"segmentID":"g","sessionID":"s","version":"bounded-recording-aesgcm-v1"})";
  ASSERT_EQ(header.size(), 203u);
  // The 247 bytes are 8 of magic, 4 of header length, 203 of header, and one frame of 4 audio
  // bytes plus 28 for its nonce and tag. The length is big-endian: 203 is 0xCB in the last of its
  // four bytes.
  ASSERT_EQ(file.size(), 247u);
  EXPECT_EQ(file.substr(0, 8), "VLMREC01");
  EXPECT_EQ(file.substr(8, 4), std::string("\0\0\0\xCB", 4));
  EXPECT_EQ(file.substr(12, 203), header);
  // The literal is split after 0x1F because a hex escape takes in every hex digit that follows;
  // written together, the digit 3 would become part of the escape.
  EXPECT_EQ(url.filename().string(), crypto::sha256Hex(std::string("owner-1\x1Fs\x1Fg\x1F" "3\x1F" "7")) + ".vlmrec");

  BoundedRecordingSegmentDurabilityProof expected;
  expected.applicationID = request.applicationID;
  expected.authorityGeneration = 7;
  expected.segment = segment;
  expected.contractVersion = "bounded-recording-aesgcm-v1";
  expected.ciphertextSHA256 = crypto::sha256Hex(file);
  expected.encryptedByteCount = 247;
  expected.durableCommitID = "recording-" + expected.ciphertextSHA256.substr(0, 48);
  expected.captureSealed = expected.fileAndParentDirectorySynced = expected.authenticatedReadbackVerified = true;
  expected.plaintextMediaPersisted = false;
  EXPECT_EQ(proof, expected);

  struct stat status{};
  ASSERT_EQ(::stat(url.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // One frame holds exactly 1 MiB; two bytes more make a second frame of 2 bytes (30 in the file).
  const auto oneFrame = persisted(Bytes(1'048'576, 5), recordingSegment("s", "g", 4, 7));
  const auto twoFrames = persisted(Bytes(1'048'578, 5), recordingSegment("s", "g", 5, 7));
  EXPECT_EQ(oneFrame.encryptedByteCount, 12 + (203 + 6) + 1'048'576 + 28);  // 1048576 has six digits more than 4
  // Both headers have the same length, since the byte count, frame count and ordinal keep their
  // number of digits. What remains is 2 more audio bytes and 28 for the second frame's nonce and
  // tag.
  EXPECT_EQ(twoFrames.encryptedByteCount - oneFrame.encryptedByteCount, 30);
}

// The file of a persisted two-frame segment, changed by `edit`, must not be proven again; the audio stays staged,
// so the same request succeeds once the original file is back.
TEST_F(SegmentStoreTest, AnyChangeToTheFileFailsTheReadBack) {
  const auto segment = recordingSegment("s", "g", 3, 7);
  // Two full frames have equal length, so they can be swapped without changing the file size or
  // the frame boundaries.
  const Bytes pcm = distinctPCM(2 * 1'048'576, 3);
  (void)persisted(pcm, segment);
  const fs::path url = store.fileURL(segment);
  const std::string original = testing::fileBytes(url);
  // Only the lowest byte of the length is read, which is enough while the header is under 256
  // bytes; here it is 209, as the byte count has seven digits instead of one. The unsigned cast
  // matters because 209 would be negative in a signed char. The first frame therefore starts at
  // 221.
  const std::size_t headerLength = static_cast<unsigned char>(original[11]);
  const std::size_t firstFrame = 12 + headerLength;
  const std::size_t frameBytes = 1'048'576 + 28;

  const auto flipped = [&](std::size_t at) {
    std::string changed = original;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    return changed;
  };
  // Each frame is still intact on its own, so this edit is caught only if a frame is tied to its
  // place in the file.
  std::string swapped = original.substr(0, firstFrame) + original.substr(firstFrame + frameBytes) +
                        original.substr(firstFrame, frameBytes);
  std::string otherOrdinal = original;
  otherOrdinal.replace(otherOrdinal.find("\"ordinal\":3"), 11, "\"ordinal\":4");
  const struct {
    const char* name;
    std::string contents;
    const char* failure;
  } edits[] = {
      {"magic", flipped(0), "authenticatedReadbackFailed"},
      {"header length", flipped(11), "authenticatedReadbackFailed"},
      {"header", flipped(20), "authenticatedReadbackFailed"},
      {"first nonce", flipped(firstFrame), "authenticatedReadbackFailed"},
      {"ciphertext", flipped(firstFrame + 12 + 5000), "authenticatedReadbackFailed"},
      {"last tag", flipped(original.size() - 1), "authenticatedReadbackFailed"},
      {"appended byte", original + "x", "authenticatedReadbackFailed"},
      {"truncated", original.substr(0, original.size() - 1), "authenticatedReadbackFailed"},
      {"frames swapped", swapped, "authenticatedReadbackFailed"},
      {"header field", otherOrdinal, "authenticatedReadbackFailed"},
  };
  // Each pass stages once and persists twice. The failed persist must keep the audio staged, or
  // the second, run after the original file is restored, would report "segmentNotStaged". The
  // second one succeeds and uses the audio up, so the next pass has to stage it again.
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    testing::overwriteFile(url, edit.contents);
    store.stage(pcm, segment);
    EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), edit.failure);
    EXPECT_EQ(testing::fileBytes(url), edit.contents) << "the store rewrote a file it found";
    testing::overwriteFile(url, original);
    EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "none");
  }

  // A file that authenticates but holds other audio of the same length is a collision; another length is not
  // the segment's file at all.
  Bytes otherAudio = pcm;
  // The changed byte lies in the second frame, so a comparison that stopped after the first would
  // miss it.
  otherAudio[1'048'576 + 7] ^= 0xFF;
  store.stage(otherAudio, segment);
  EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "segmentIdentityCollision");
  // A new store has nothing staged for this segment, so the shorter audio gets past staging and is
  // judged against the file. Dropping two bytes keeps the length even, which staging requires.
  Store sameOwner("owner-1", root, key);
  sameOwner.stage(Bytes(pcm.begin(), pcm.end() - 2), segment);
  EXPECT_EQ(storeFailure([&] { (void)sameOwner.persist(persistenceRequest(segment)); }),
            "authenticatedReadbackFailed");
}

TEST_F(SegmentStoreTest, AFinalFileThatIsNotOwnerOnlyIsRefusedUntouched) {
  const auto segment = recordingSegment();
  const Bytes pcm = distinctPCM(512, 4);
  (void)persisted(pcm, segment);
  const fs::path url = store.fileURL(segment);
  // The contents stay valid and only the mode is wrong. Unlike the root folder, whose mode is
  // repaired, the file is refused and keeps both its mode and its bytes.
  ASSERT_EQ(::chmod(url.c_str(), 0644), 0);
  const std::string before = testing::fileBytes(url);
  store.stage(pcm, segment);
  EXPECT_EQ(storeFailure([&] { (void)store.persist(persistenceRequest(segment)); }), "authenticatedReadbackFailed");
  struct stat status{};
  ASSERT_EQ(::stat(url.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::fileBytes(url), before);
}

TEST_F(SegmentStoreTest, NoAudioIsEverOnDiskInTheClear) {
  const Bytes pcm = distinctPCM(3 * 1'048'576 + 4, 9);
  (void)persisted(pcm, recordingSegment("s", "g", 1, 2));
  // An empty folder would pass the next check without proving anything.
  ASSERT_FALSE(fs::is_empty(root));
  EXPECT_FALSE(testing::folderHoldsClearPCM(root, pcm));

  // The probe finds a piece of the audio at any offset of any file, unless the file is older than asked about.
  const fs::path leak = root / "leak.tmp";
  // The probe looks for 64-byte windows of the audio at multiples of 524288, and 1048576 is the
  // second of these, so the leaked piece begins with one. The leading "x" moves it to offset 1 in
  // the file, showing that the match need not be aligned.
  testing::overwriteFile(leak, "x" + toString(ByteView(pcm).subspan(1'048'576, 4'096)));
  const auto since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(testing::folderHoldsClearPCM(root, pcm));
  // The first audio in the list is not on disk, so the probe has to go on to the second. Once the
  // leak's write time is set a second before `since`, the same audio goes unreported because the
  // file is skipped unread.
  EXPECT_TRUE(testing::folderHoldsClearPCM(root, {ByteView(distinctPCM(64, 3)), ByteView(pcm)}, since));
  fs::last_write_time(leak, since - std::chrono::seconds(1));
  EXPECT_FALSE(testing::folderHoldsClearPCM(root, {ByteView(pcm)}, since));
}

}  // namespace
}  // namespace roridud
