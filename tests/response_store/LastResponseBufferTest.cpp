/*
 * Checks how the buffer of recent responses keeps, expires, saves and forgets them. Most tests run
 * on a persistence held in memory and a clock moved by hand, and open a second buffer on the same
 * record to stand for a restart. Without a saver a store writes before it returns; with one, the
 * record waits on a manual executor until the test runs it, which lets a test place a rotation, a
 * failure or the buffer's end between keeping and writing. One test uses the real encrypted file,
 * and the last feeds hand-made records to the launch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "StoreFixtures.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/PendingWork.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using testing::storedAnswer;
using testing::SimulatedKeychain;

const OwnerID bufferOwner("owner-1");
const ResponsePrivacyEpoch launchEpoch("privacy-1-open");
const ResponsePrivacyEpoch blockedEpoch("privacy-2-blocked");

// The record in memory, with a count of writes and a switch that makes the next saves fail.
class MemoryPersistence final : public LastResponseBufferPersisting {
 public:
  // The owner is ignored here, so a record that names another owner reaches the buffer and has to
  // be refused there.
  std::optional<Bytes> load(const OwnerID&) override { return record; }
  void save(ByteView bytes, const OwnerID&) override {
    // Throws before anything changes: the old record stays and the count covers successful writes
    // only.
    if (failSaves) throw std::runtime_error("disk full");
    ++saves;
    record = Bytes(bytes.begin(), bytes.end());
  }
  void remove(const OwnerID&) noexcept override {
    ++removals;
    record.reset();
  }

  std::optional<Bytes> record;
  int saves = 0;
  int removals = 0;
  bool failSaves = false;
};

std::vector<std::string> idsOf(const std::vector<ResponseEnvelope>& envelopes) {
  std::vector<std::string> ids;
  for (const auto& envelope : envelopes) ids.push_back(envelope.responseID());
  return ids;
}

// Buffers opened in one test share the persistence and the clock. The clock is read through a
// lambda that captures the fixture, so advance() also moves time for buffers already open.
struct LastResponseBufferTest : ::testing::Test {
  std::shared_ptr<MemoryPersistence> persistence = std::make_shared<MemoryPersistence>();
  Date now{800'000'000};
  // No saver is passed, so a test may look at the saves and the record right after each call.
  [[nodiscard]] std::unique_ptr<LastResponseBuffer> open(ResponsePrivacyEpoch epoch = launchEpoch) {
    return std::make_unique<LastResponseBuffer>(bufferOwner, std::move(epoch), persistence, LastResponseBufferLimits{},
                                                [this] { return now; });
  }
  void advance(double seconds) { now = now.adding(seconds); }
};

// The buffer has two classes, artifacts and everything else, and keeps two of each. Control and
// error outcomes count with the answers, so answer-3, an error, pushes out answer-1 although
// artifact-1 stays.
TEST_F(LastResponseBufferTest, KeepsTheNewestOfEachClassAndNeverASecret) {
  auto buffer = open();
  EXPECT_FALSE(buffer->store(storedAnswer("secret-1", ResponseOutcome::answer, ResponseSensitivity::secret,
                                          "The door code is 4711.")));
  EXPECT_EQ(persistence->saves, 0) << "a secret is neither kept nor written";

  EXPECT_TRUE(buffer->store(storedAnswer("answer-1")));
  advance(1);
  EXPECT_TRUE(buffer->store(storedAnswer("artifact-1", ResponseOutcome::artifact)));
  advance(1);
  EXPECT_TRUE(buffer->store(storedAnswer("answer-2", ResponseOutcome::control)));
  advance(1);
  EXPECT_TRUE(buffer->store(storedAnswer("artifact-2", ResponseOutcome::artifact)));
  advance(1);
  EXPECT_TRUE(buffer->store(storedAnswer("answer-3", ResponseOutcome::error)));
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"answer-3", "artifact-2", "answer-2", "artifact-1"}))
      << "a third response pushes out the oldest response, not an artifact";
  advance(1);
  EXPECT_TRUE(buffer->store(storedAnswer("artifact-3", ResponseOutcome::artifact)));
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"artifact-3", "answer-3", "artifact-2", "answer-2"}));

  advance(1);
  // The class is already full with answer-2 and answer-3. As the id is known, its entry is
  // replaced and answer-3 is not pushed out.
  EXPECT_TRUE(buffer->store(storedAnswer("answer-2")));
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"answer-2", "artifact-3", "answer-3", "artifact-2"}))
      << "storing an id again moves it to the newest place without a copy";
  EXPECT_EQ(buffer->response("artifact-2")->outcome(), ResponseOutcome::artifact);
  EXPECT_FALSE(buffer->response("answer-1"));

  // A restart under the same epoch finds the same answers.
  EXPECT_EQ(idsOf(open()->recent()), idsOf(buffer->recent()));
}

TEST_F(LastResponseBufferTest, ForgetsEachClassAfterItsTimeToLive) {
  auto buffer = open();
  buffer->store(storedAnswer("answer-1"));
  buffer->store(storedAnswer("artifact-1", ResponseOutcome::artifact));
  advance(599.9);
  EXPECT_EQ(buffer->recent().size(), 2u);
  // Taken before the expiry, because recent() itself prunes and writes: reading the list can cause
  // a save.
  const int saves = persistence->saves;
  advance(0.1);
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"artifact-1"})) << "an age of exactly 600 s is expired";
  EXPECT_EQ(persistence->saves, saves + 1) << "the pruned list is written";
  EXPECT_EQ(idsOf(open()->recent()), (std::vector<std::string>{"artifact-1"}));
  // Both entries were stored at the same moment, so the artifact's age is now 600 + 85,799 =
  // 86,399 s, one second short of a day. The next second brings it to 86,400, where it expires.
  advance(86'399 - 600);
  EXPECT_TRUE(buffer->response("artifact-1"));
  advance(1);
  EXPECT_FALSE(buffer->response("artifact-1"));
}

TEST_F(LastResponseBufferTest, AClockSetBackOrBrokenEmptiesRatherThanTrusts) {
  auto buffer = open();
  buffer->store(storedAnswer("answer-1"));
  // The stored answer now has an age of -10 s. A negative age is treated as expired, since such an
  // entry could otherwise outlive its time by as much as the clock went back.
  advance(-10);
  EXPECT_TRUE(buffer->recent().empty()) << "an answer stored in the future is dropped";
  EXPECT_TRUE(open()->recent().empty()) << "and the file rewritten";

  buffer->store(storedAnswer("answer-2"));
  const int saves = persistence->saves;
  // Neither value gives a usable age: infinity makes every entry endlessly old, and comparisons
  // with NaN are false, so a plain age check could let entries through.
  for (const double broken : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    now = Date{broken};
    try {
      buffer->store(storedAnswer("answer-3"));
      ADD_FAILURE() << "a broken clock must refuse the store";
    } catch (const LastResponseBufferFailure& failure) {
      EXPECT_EQ(failure.code(), LastResponseBufferError::invalidClock);
    }
    // Reading under a broken clock does not throw as storing does; it shows nothing, not even
    // answer-2, which was stored under a good clock.
    EXPECT_TRUE(buffer->recent().empty());
    EXPECT_FALSE(buffer->isHealthy());
  }
  EXPECT_EQ(persistence->saves, saves) << "a broken clock writes nothing";
}

// Without a saver a store is all or nothing: when the write throws, the new answer is not kept and
// the list stays as it was. The next successful store makes the buffer healthy again.
TEST_F(LastResponseBufferTest, AFailedWriteKeepsTheEntriesAndReportsIt) {
  auto buffer = open();
  buffer->store(storedAnswer("answer-1"));
  persistence->failSaves = true;
  try {
    buffer->store(storedAnswer("answer-2"));
    ADD_FAILURE() << "the write failed";
  } catch (const LastResponseBufferFailure& failure) {
    EXPECT_EQ(failure.code(), LastResponseBufferError::persistenceFailure);
  }
  EXPECT_FALSE(buffer->isHealthy());
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"answer-1"}));
  persistence->failSaves = false;
  buffer->store(storedAnswer("answer-2"));
  EXPECT_TRUE(buffer->isHealthy());
}

TEST_F(LastResponseBufferTest, RotatingTheEpochForgetsEverything) {
  auto buffer = open();
  buffer->store(storedAnswer("answer-1"));
  const int saves = persistence->saves;
  buffer->rotatePrivacyEpoch(launchEpoch);
  EXPECT_EQ(persistence->saves, saves) << "the same epoch changes nothing";
  EXPECT_EQ(buffer->recent().size(), 1u);

  buffer->rotatePrivacyEpoch(blockedEpoch);
  EXPECT_TRUE(buffer->recent().empty());
  EXPECT_EQ(persistence->saves, saves + 1);
  // Decodes the raw record instead of opening a buffer, to tell an empty record under the new
  // epoch from a missing one; both would open as an empty list.
  const auto record = LastResponseBuffer::decode(*persistence->record);
  EXPECT_EQ(record.privacyEpoch, blockedEpoch);
  EXPECT_TRUE(record.entries.empty()) << "an empty record under the new epoch, not a removed file";
  EXPECT_TRUE(open(blockedEpoch)->isHealthy());
}

// With a saver the answer is kept at once and its record written there, later; a record still queued when the
// epoch rotates is never written after the rotation's, which would bring the forgotten answers back at a restart.
TEST_F(LastResponseBufferTest, WithASaverTheRecordIsWrittenLaterAndNeverOverARotation) {
  // Runs queued work only when told to, so the test decides what happens between a store and its
  // write.
  ManualExecutor saver;
  auto buffer = std::make_unique<LastResponseBuffer>(bufferOwner, launchEpoch, persistence, LastResponseBufferLimits{},
                                                     [this] { return now; }, &saver);
  EXPECT_TRUE(buffer->store(storedAnswer("answer-1")));
  EXPECT_EQ(persistence->saves, 0);
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"answer-1"}));
  saver.runUntilIdle();
  EXPECT_EQ(idsOf(open()->recent()), (std::vector<std::string>{"answer-1"}));

  // The record of answer-2 is still queued when the rotation writes its own at once, inside the
  // call. The count is taken after that, so any further save would come from the stale record.
  buffer->store(storedAnswer("answer-2"));
  buffer->rotatePrivacyEpoch(blockedEpoch);
  const int saves = persistence->saves;
  saver.runUntilIdle();
  EXPECT_EQ(persistence->saves, saves) << "the queued record came after the rotation's";
  EXPECT_EQ(LastResponseBuffer::decode(*persistence->record).privacyEpoch, blockedEpoch);
  EXPECT_TRUE(open(blockedEpoch)->recent().empty());

  persistence->failSaves = true;
  // With a saver the store succeeds before the write is tried, so the buffer still looks healthy
  // here. The failure shows once the saver has run, and the answer stays in memory, unlike in a
  // store without a saver.
  buffer->store(storedAnswer("answer-3"));
  EXPECT_TRUE(buffer->isHealthy());
  saver.runUntilIdle();
  EXPECT_FALSE(buffer->isHealthy()) << "a failed write on the saver is reported";
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"answer-3"}));
}

// Every record handed to the saver counts as pending until its write has ended (written, failed, superseded by a
// rotation's, or dropped unrun): the quit waits on that before the keyring the record's key comes from goes, and
// a write that never comes holds that wait no longer than its bound.
TEST_F(LastResponseBufferTest, EveryRecordOnTheSaverIsPendingUntilItsWriteHasEnded) {
  // Shared with the buffer and declared outside the block, so it can still be asked after buffer
  // and saver are gone.
  auto pending = std::make_shared<PendingWork>();
  // A deadline of now turns the wait into a question: has everything ended already?
  const auto settledNow = [&] { return pending->settleBy(std::chrono::steady_clock::now()); };
  {
    ManualExecutor saver;
    LastResponseBuffer buffer(bufferOwner, launchEpoch, persistence, LastResponseBufferLimits{}, [this] { return now; },
                              &saver, pending);
    buffer.store(storedAnswer("answer-1"));
    buffer.store(storedAnswer("answer-2"));
    // Two stores count as two pending records; the second does not absorb the first.
    EXPECT_EQ(pending->count(), 2U);
    EXPECT_FALSE(settledNow());
    saver.runUntilIdle();
    EXPECT_TRUE(settledNow());
    // Both answers carry the same time, as the clock did not move, so the order of the list comes
    // from the order of the stores.
    EXPECT_EQ(idsOf(open()->recent()), (std::vector<std::string>{"answer-2", "answer-1"}));

    buffer.store(storedAnswer("answer-3"));
    buffer.rotatePrivacyEpoch(blockedEpoch);
    saver.runUntilIdle();
    EXPECT_TRUE(settledNow()) << "a record the rotation's superseded";

    persistence->failSaves = true;
    buffer.store(storedAnswer("answer-4"));
    saver.runUntilIdle();
    EXPECT_TRUE(settledNow()) << "a failed write";

    buffer.store(storedAnswer("answer-5"));
    // Nothing runs the saver here, so the wait has to give up at its bound of 20 ms and say that
    // work is left.
    EXPECT_FALSE(pending->settleBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  // Leaving the block destroys the buffer first and then the saver with the write of answer-5
  // still queued. The count must fall when that work is destroyed, not only when it runs, or a
  // quit would wait for a write that cannot come.
  EXPECT_TRUE(settledNow()) << "a record dropped unrun";
}

// An answer whose write failed (a full disk) is said to be held in memory only, outlasts the saved one when a newer
// answer comes while the disk stays full, and is written once a retry finds room, so that a restart shows it.
TEST_F(LastResponseBufferTest, AnAnswerOnlyMemoryHoldsIsKeptBeforeSavedOnesAndWrittenWhenARetrySucceeds) {
  // With a saver an answer can be in memory and not in the record. inMemoryOnly() names those
  // answers, and saveAgainIfFailed() queues another try.
  ManualExecutor saver;
  auto buffer = std::make_unique<LastResponseBuffer>(bufferOwner, launchEpoch, persistence, LastResponseBufferLimits{},
                                                     [this] { return now; }, &saver);
  buffer->store(storedAnswer("saved-1"));
  saver.runUntilIdle();
  EXPECT_FALSE(buffer->saveAgainIfFailed()) << "nothing failed";
  persistence->failSaves = true;
  advance(1);
  buffer->store(storedAnswer("unsaved-2"));
  saver.runUntilIdle();
  EXPECT_EQ(buffer->inMemoryOnly(), (std::vector<std::string>{"unsaved-2"}));
  // True means that a retry was queued, not that it worked: the saver then runs it, it fails
  // again, and the answer is still listed.
  EXPECT_TRUE(buffer->saveAgainIfFailed());
  saver.runUntilIdle();
  EXPECT_EQ(buffer->inMemoryOnly(), (std::vector<std::string>{"unsaved-2"})) << "the disk is still full";

  // Two newer answers while the disk is full: the saved one goes first.
  advance(1);
  buffer->store(storedAnswer("unsaved-3"));
  // The limit of two applies at the store, before the saver has run, so saved-1 is gone from
  // memory while the write of unsaved-3 is still waiting.
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"unsaved-3", "unsaved-2"}));

  persistence->failSaves = false;
  EXPECT_TRUE(buffer->saveAgainIfFailed());
  // Runs the write queued by unsaved-3 as well as the retry. Afterwards both answers are in the
  // record and none is held by memory alone.
  saver.runUntilIdle();
  EXPECT_EQ(buffer->inMemoryOnly(), std::vector<std::string>{});
  EXPECT_TRUE(buffer->isHealthy());
  EXPECT_EQ(idsOf(open()->recent()), (std::vector<std::string>{"unsaved-3", "unsaved-2"}));
  // Saved now, the oldest goes first again.
  advance(1);
  // Nothing is unsaved any more, so plain age decides again and unsaved-2, the oldest of the
  // three, goes.
  buffer->store(storedAnswer("saved-4"));
  EXPECT_EQ(idsOf(buffer->recent()), (std::vector<std::string>{"saved-4", "unsaved-3"}));
}

// A rotation whose write fails leaves the old epoch's answers on disk, and every launch starts at the epoch they
// were kept under: the file goes instead, so a restart shows nothing.
TEST_F(LastResponseBufferTest, AFailedRotationRemovesTheFileSoARestartShowsNothing) {
  testing::TemporaryHome home;
  SimulatedKeychain keychain;
  const auto file = std::make_shared<LastResponseEncryptedFilePersistence>(
      LastResponseEncryptedFilePersistence::defaultRootURL(), keychain.provider);
  // Opens at launchEpoch each time, as a restart does. A file left from before the rotation would
  // match that epoch and be accepted.
  const auto openFile = [&] {
    return std::make_unique<LastResponseBuffer>(bufferOwner, launchEpoch, file, LastResponseBufferLimits{},
                                                [this] { return now; });
  };
  auto buffer = openFile();
  buffer->store(storedAnswer("answer-1"));
  ASSERT_EQ(idsOf(openFile()->recent()), (std::vector<std::string>{"answer-1"}));

  // Makes the rotation's write fail at the keychain, while the file with answer-1 is still on
  // disk.
  keychain.failNextRead();
  // The exception reports the failed write, but the rotation holds all the same: memory is emptied
  // and the file removed before the caller sees the failure.
  EXPECT_THROW(buffer->rotatePrivacyEpoch(blockedEpoch), LastResponseBufferFailure);
  EXPECT_TRUE(buffer->recent().empty());
  EXPECT_FALSE(buffer->isHealthy());
  EXPECT_FALSE(std::filesystem::exists(file->fileURL(bufferOwner)));

  auto restarted = openFile();
  EXPECT_TRUE(restarted->recent().empty());
  // A missing file is a normal start, so the restarted buffer is healthy, unlike one that finds a
  // record it must refuse.
  EXPECT_TRUE(restarted->isHealthy());
}

TEST_F(LastResponseBufferTest, ARecordItCannotVouchForStartsEmptyAndIsLeftAlone) {
  // The age is in seconds before the current time, so an age of -1 places the entry one second in
  // the future.
  const auto entry = [&](std::string id, ResponseSensitivity sensitivity = ResponseSensitivity::publicData,
                         double age = 5) {
    return LastResponseBuffer::Entry{storedAnswer(std::move(id), ResponseOutcome::answer, sensitivity),
                                     now.adding(-age)};
  };
  // The defaults are what open() expects, schema 1, owner-1 and the launch epoch, so a case states
  // only what it changes.
  const auto record = [&](std::vector<LastResponseBuffer::Entry> entries, std::int64_t schema = 1,
                          std::string owner = "owner-1", std::string epoch = "privacy-1-open") {
    return LastResponseBuffer::encode({schema, OwnerID(std::move(owner)), ResponsePrivacyEpoch(std::move(epoch)),
                                       std::move(entries)});
  };
  std::string invalidEpoch = record({});
  // Edits the encoded text, swapping the 14 characters of the epoch for the same ones after a
  // space, so the bad value is first met when the record is decoded.
  invalidEpoch.replace(invalidEpoch.find("privacy-1-open"), 14, " privacy-1-open");
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"valid", record({entry("a"), entry("b")}), true},
      {"another epoch", record({entry("a")}, 1, "owner-1", "privacy-3-open"), false},
      {"another owner", record({entry("a")}, 1, "owner-2"), false},
      {"schema 2", record({entry("a")}, 2), false},
      {"five entries", record({entry("a"), entry("b"), entry("c"), entry("d"), entry("e")}), false},
      {"a repeated id", record({entry("a"), entry("a")}), false},
      {"a secret entry", record({entry("a", ResponseSensitivity::secret)}), false},
      {"stored in the future", record({entry("a", ResponseSensitivity::publicData, -1)}), false},
      {"an invalid epoch", invalidEpoch, false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    persistence->record = toBytes(c.bytes);
    const int saves = persistence->saves;
    auto buffer = open();
    EXPECT_EQ(buffer->isHealthy(), c.accepted) << c.name;
    EXPECT_EQ(persistence->saves, saves) << c.name << ": nothing is written at launch";
    // The accepted record holds two entries. A refused one gives an empty list as a whole, even if
    // some of its entries would be valid alone.
    EXPECT_EQ(buffer->recent().size(), c.accepted ? 2u : 0u) << c.name;
    // Checked after recent() has run as well: neither opening nor reading overwrites a record that
    // was refused, byte for byte.
    EXPECT_EQ(persistence->record, toBytes(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace roridud
