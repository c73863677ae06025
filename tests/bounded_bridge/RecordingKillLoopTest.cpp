// Recording bridges killed wherever they are while they checkpoint segments into the encrypted segment store,
// then the store opened again as after a restart: every segment a bridge settled has exactly one file, which
// verifies against its audio without being written again; the segment it died on is either absent or whole and is
// settled by persisting it again; nothing else is on disk and no audio is in the clear.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "RecordingTestSupport.hpp"
#include "bounded/core/BoundedSessionArbiter.hpp"
#include "support/ReexecutedChild.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* recordingWriterFolder = "RORIDUD_RECORDING_WRITER_FOLDER";
constexpr const char* recordingWriterRound = "RORIDUD_RECORDING_WRITER_ROUND";
constexpr const char* recordingWriterDelay = "RORIDUD_RECORDING_WRITER_DELAY_US";
constexpr int recordingWriterNeverKilled = 3;
constexpr int recordingWriterFailed = 4;
constexpr std::size_t killLoopPCMBytes = 65'536;
constexpr std::uint64_t roundIdentities = 1'000'000;

void killRecordingWriter(int) { ::kill(::getpid(), SIGKILL); }

void note(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(recordingWriterFailed);
}

std::string started(const BoundedRecordingSegmentHandle& segment) {
  return "started " + segment.sessionID.lowercaseString() + " " + segment.segmentID.lowercaseString() + " " +
         std::to_string(segment.ordinal) + " " + std::to_string(segment.authorityGeneration) + "\n";
}

// The child: records one segment after another through a bridge, noting each segment when its capture starts and
// again once the checkpoint that sealed it has settled, until a timer kills it wherever it is.
const bool recordingWriterRan = [] {
  const char* folder = childAction(recordingWriterFolder);
  if (folder == nullptr) return false;
  const int round = std::atoi(childAction(recordingWriterRound));
  const int delay = std::atoi(childAction(recordingWriterDelay));
  try {
    FixedStoreKey key;
    BoundedRecordingEncryptedSegmentStore store("owner-a", fs::path(folder) / ("segments-" + std::to_string(round)), key);
    RecordingAppDouble app;
    app.pcmBytes = killLoopPCMBytes;
    CountingIdentities identities;
    *identities.next = static_cast<std::uint64_t>(round + 1) * roundIdentities;
    ManualClock clock;
    BoundedRecordingAppBridge bridge(initialState(), app.ports(), store, identities.source(), clock.clock());
    const int log = ::open((fs::path(folder) / ("log-" + std::to_string(round))).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::signal(SIGALRM, killRecordingWriter);
    itimerval timer{};
    timer.it_value.tv_sec = delay / 1'000'000;
    timer.it_value.tv_usec = delay % 1'000'000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    for (std::uint64_t source = 1;; ++source) {
      const auto start = bridge.startRecording(recordingAuthority(source, bridge.snapshot().authorityGeneration));
      if (!start.startedSegment) ::_exit(recordingWriterFailed);
      note(log, started(*start.startedSegment));
      // Until the three-hour limit ends the recording at a tick.
      while (const auto current = bridge.snapshot().currentSegment) {
        if (bridge.noteVoicedAudio(*current).failure) ::_exit(recordingWriterFailed);
        clock.ms->store(bridge.snapshot().nextFiveMinuteCheckpointAt->milliseconds);
        const auto ticked = bridge.tick();
        if (ticked.failure) ::_exit(recordingWriterFailed);
        if (ticked.rotatedFrom) note(log, "settled " + ticked.rotatedFrom->segmentID.lowercaseString() + "\n");
        if (ticked.startedSegment) note(log, started(*ticked.startedSegment));
        if (ticked.ended) note(log, "settled " + current->segmentID.lowercaseString() + "\n");
      }
    }
  } catch (...) {
    ::_exit(recordingWriterFailed);
  }
  ::_exit(recordingWriterNeverKilled);
}();

struct WriterLog {
  std::map<std::string, BoundedRecordingSegmentHandle> started;  // by segment identifier
  std::vector<std::string> settled;
  std::optional<BoundedRecordingSegmentHandle> last;
};

WriterLog readLog(const fs::path& file) {
  WriterLog log;
  std::string text = fileBytes(file);
  text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);  // a line cut short
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, first;
    words >> kind >> first;
    if (kind == "settled") {
      log.settled.push_back(first);
      continue;
    }
    std::string segment;
    std::uint32_t ordinal = 0;
    std::uint64_t generation = 0;
    words >> segment >> ordinal >> generation;
    const auto sessionID = Uuid::parse(first);
    const auto segmentID = Uuid::parse(segment);
    if (!words || !sessionID || !segmentID) break;
    log.last = BoundedRecordingSegmentHandle{*sessionID, *segmentID, ordinal, generation};
    log.started[segment] = *log.last;
  }
  return log;
}

BoundedSessionArbiter::RecordingSegment coreOf(const BoundedRecordingSegmentHandle& handle) {
  return {BoundedSessionArbiter::SessionID{handle.sessionID.lowercaseString()},
          BoundedSessionArbiter::SegmentID{handle.segmentID.lowercaseString()}, handle.ordinal,
          handle.authorityGeneration};
}

TEST(RecordingKillLoop, EverySegmentABridgeSettledBeforeItWasKilledIsOnDiskOnceAndSettlesAgainUnchanged) {
  TemporaryDirectory folder;
  std::size_t settledTotal = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto ending = runReexecutedChild({{recordingWriterFolder, folder.path().string()},
                                            {recordingWriterRound, std::to_string(round)},
                                            {recordingWriterDelay, std::to_string(80'000 + round * round * 25'000)}});
    ASSERT_TRUE(ending.signaled && ending.signal == SIGKILL) << "exited " << ending.status;

    // The restart: the store opened afresh over the same folder.
    const fs::path segments = folder.path() / ("segments-" + std::to_string(round));
    FixedStoreKey key;
    BoundedRecordingEncryptedSegmentStore store("owner-a", segments, key);
    const WriterLog log = readLog(folder.path() / ("log-" + std::to_string(round)));
    settledTotal += log.settled.size();
    std::set<std::string> expectedFiles;
    for (const auto& id : log.settled) {
      ASSERT_TRUE(log.started.contains(id)) << id;
      const auto handle = log.started.at(id);
      const auto url = store.fileURL(coreOf(handle));
      expectedFiles.insert(url.filename().string());
      ASSERT_TRUE(fs::exists(url)) << "segment " << handle.ordinal << " was settled without its file";
      // Settled again after the restart: verified against its audio, not written a second time.
      const auto before = fs::last_write_time(url);
      store.stage(segmentPCM(handle, killLoopPCMBytes), coreOf(handle));
      EXPECT_NO_THROW((void)store.persist(persistenceRequest(coreOf(handle))));
      EXPECT_EQ(fs::last_write_time(url), before);
    }
    // The segment the bridge died on: absent, or whole; settling it now finishes it.
    if (log.last && std::find(log.settled.begin(), log.settled.end(), log.last->segmentID.lowercaseString()) ==
                        log.settled.end()) {
      expectedFiles.insert(store.fileURL(coreOf(*log.last)).filename().string());
      store.stage(segmentPCM(*log.last, killLoopPCMBytes), coreOf(*log.last));
      EXPECT_NO_THROW((void)store.persist(persistenceRequest(coreOf(*log.last))));
    }
    // Nothing else is on disk, and none of its audio is in the clear.
    for (const auto& entry : fs::directory_iterator(segments)) {
      EXPECT_TRUE(expectedFiles.contains(entry.path().filename().string())) << entry.path().filename();
    }
    for (const auto& [id, handle] : log.started) {
      EXPECT_FALSE(folderHoldsClearPCM(segments, segmentPCM(handle, killLoopPCMBytes))) << id;
    }
  }
  EXPECT_GT(settledTotal, 0u) << "no bridge lived long enough to settle a segment";
  std::cout << settledTotal << " segments settled by killed bridges\n";
}

}  // namespace
}  // namespace roridud
