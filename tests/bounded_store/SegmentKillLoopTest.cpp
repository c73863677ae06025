// The store key kept in GNOME Keyring on a private session bus, and writers killed wherever they are while they
// seal segments: every segment a writer proved reads back, a file caught half written is never a segment file,
// and no audio reaches the disk in the clear.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "SegmentStoreFixture.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::distinctPCM;
using testing::persistenceRequest;
using testing::recordingSegment;

constexpr const char* segmentKeyringSession = "RORIDUD_SEGMENT_KEYRING_SESSION";
constexpr const char* segmentWriterFolder = "RORIDUD_SEGMENT_WRITER_FOLDER";
constexpr const char* segmentWriterRound = "RORIDUD_SEGMENT_WRITER_ROUND";
constexpr const char* segmentWriterDelay = "RORIDUD_SEGMENT_WRITER_DELAY_US";
constexpr int segmentWriterNeverKilled = 3;
constexpr int segmentWriterFailed = 4;
constexpr std::size_t segmentBytes = 2 * 1'048'576 + 4'096;  // three frames
constexpr std::uint32_t segmentsPerWriter = 400;

std::unique_ptr<KeychainStoreKeyProvider> keyringKey(SecretStore& secrets) {
  return std::make_unique<KeychainStoreKeyProvider>(secrets, KeychainStoreKeyProvider::kStoreService,
                                                    KeychainStoreKeyProvider::kStoreAccount);
}

BoundedSessionArbiter::RecordingSegment writerSegment(int round, std::uint32_t ordinal) {
  return recordingSegment("session-" + std::to_string(round), "segment-" + std::to_string(ordinal), ordinal, 1);
}

Bytes writerPCM(int round, std::uint32_t ordinal) { return distinctPCM(segmentBytes, round * 1000 + ordinal + 1); }

void killNow(int) { ::kill(::getpid(), SIGKILL); }

// The child: takes the key from the keyring, then seals segment after segment, noting each proven ordinal in
// "proven-<round>" once its proof is in hand, until a timer kills it wherever it is.
const bool segmentWriterRan = [] {
  const char* folder = testing::childAction(segmentWriterFolder);
  if (folder == nullptr) return false;
  const int round = std::atoi(testing::childAction(segmentWriterRound));
  try {
    LibsecretSecretStore secrets(LibsecretSecretStore::defaultLockFile());
    auto key = keyringKey(secrets);
    BoundedRecordingEncryptedSegmentStore store("owner-1", fs::path(folder) / "segments", *key);
    const int proven = ::open((fs::path(folder) / ("proven-" + std::to_string(round))).c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::signal(SIGALRM, killNow);
    itimerval timer{};
    timer.it_value.tv_sec = std::atoi(testing::childAction(segmentWriterDelay)) / 1'000'000;
    timer.it_value.tv_usec = std::atoi(testing::childAction(segmentWriterDelay)) % 1'000'000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    for (std::uint32_t ordinal = 0; ordinal < segmentsPerWriter; ++ordinal) {
      const auto segment = writerSegment(round, ordinal);
      store.stage(writerPCM(round, ordinal), segment);
      (void)store.persist(persistenceRequest(segment));
      const std::string line = std::to_string(ordinal) + "\n";
      if (::write(proven, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(segmentWriterFailed);
    }
  } catch (...) {
    ::_exit(segmentWriterFailed);
  }
  ::_exit(segmentWriterNeverKilled);
}();

std::vector<std::uint32_t> provenOrdinals(const fs::path& folder, int round) {
  std::vector<std::uint32_t> ordinals;
  std::ifstream in(folder / ("proven-" + std::to_string(round)));
  for (std::uint32_t ordinal; in >> ordinal;) ordinals.push_back(ordinal);
  return ordinals;
}

std::vector<std::string> namesIn(const fs::path& folder, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(SegmentKeyring, WritersKilledWhileSealingLeaveOnlyProvableSegmentsAndNoClearAudio) {
  if (std::getenv(segmentKeyringSession) == nullptr) {
    testing::TemporaryDirectory home;
    RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(
        home.path(), "SegmentKeyring.WritersKilledWhileSealingLeaveOnlyProvableSegmentsAndNoClearAudio",
        segmentKeyringSession);
    return;
  }
  const fs::path folder = fs::current_path();
  const fs::path segments = folder / "segments";
  std::size_t provenTotal = 0;
  int rounds = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The file system stamps a write with a coarse clock, which may lag this one by a few milliseconds.
    const auto roundStarted = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    const auto ending = testing::runReexecutedChild({{segmentWriterFolder, folder.string()},
                                                     {segmentWriterRound, std::to_string(round)},
                                                     {segmentWriterDelay, std::to_string(40'000 + round * round * 12'000)}});
    ASSERT_TRUE(ending.signaled && ending.signal == SIGKILL) << "exited " << ending.status;
    ++rounds;

    // The parent reads the same key from the keyring (the writer created it in the first round).
    LibsecretSecretStore secrets(LibsecretSecretStore::defaultLockFile());
    auto key = keyringKey(secrets);
    BoundedRecordingEncryptedSegmentStore store("owner-1", segments, *key);
    const auto proven = provenOrdinals(folder, round);
    provenTotal += proven.size();
    const std::uint32_t next = proven.empty() ? 0 : proven.back() + 1;
    std::set<std::string> known;
    for (std::uint32_t ordinal = 0; ordinal <= next; ++ordinal) {
      known.insert(store.fileURL(writerSegment(round, ordinal)).filename().string());
    }

    // Nothing on disk, temporaries included, holds any of this writer's audio in the clear.
    std::vector<Bytes> audio;
    for (std::uint32_t ordinal = 0; ordinal <= next; ++ordinal) audio.push_back(writerPCM(round, ordinal));
    EXPECT_FALSE(testing::folderHoldsClearPCM(segments, {audio.begin(), audio.end()}, roundStarted));
    // Every segment file of this round is one the writer proved, or the one it was writing when it died.
    for (const std::string& name : namesIn(segments, ".vlmrec")) {
      if (name.find('.') != 64) continue;  // an earlier round's
      bool earlier = false;
      for (int before = 0; before < round && !earlier; ++before) {
        for (std::uint32_t ordinal = 0; ordinal < segmentsPerWriter && !earlier; ++ordinal) {
          earlier = store.fileURL(writerSegment(before, ordinal)).filename() == name;
        }
      }
      EXPECT_TRUE(earlier || known.contains(name)) << name;
    }
    // Each proven segment reads back as exactly its audio, without being written again.
    for (const std::uint32_t ordinal : proven) {
      const auto segment = writerSegment(round, ordinal);
      const auto before = fs::last_write_time(store.fileURL(segment));
      store.stage(writerPCM(round, ordinal), segment);
      EXPECT_NO_THROW((void)store.persist(persistenceRequest(segment))) << "ordinal " << ordinal;
      EXPECT_EQ(fs::last_write_time(store.fileURL(segment)), before);
    }
    // The segment the writer died on is either whole and provable, or absent; persisting it now finishes it and
    // clears the dead writer's temporary.
    const auto interrupted = writerSegment(round, next);
    store.stage(writerPCM(round, next), interrupted);
    EXPECT_NO_THROW((void)store.persist(persistenceRequest(interrupted)));
    EXPECT_EQ(namesIn(segments, ".tmp"), std::vector<std::string>{});
  }
  EXPECT_EQ(rounds, 10);
  EXPECT_GT(provenTotal, 0u) << "no writer lived long enough to prove a segment";
  std::cout << provenTotal << " segments proven by killed writers\n";
}

}  // namespace
}  // namespace roridud
