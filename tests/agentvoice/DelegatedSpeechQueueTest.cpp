// The queue's own rules over a real folder, driven by a manual clock: hand-off order, settlement, staleness,
// retries, ownership and the claims an earlier run left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "AgentVoiceTestSupport.hpp"
#include "base/SystemCalls.hpp"

namespace roridud {
namespace {

using testing::QueueFixture;

std::string claimedOf(const std::string& queueName, const std::string& epoch = "test-lease-epoch") {
  return AgentVoiceEventMonitor::claimedName(queueName, epoch);
}

TEST(DelegatedSpeechQueueTest, RequestsAreHandedOffOneAtATimeInNameOrderAndSettledOnce) {
  QueueFixture queue;
  queue.drop(testing::request("b"));
  queue.drop(testing::request("a"));
  queue.drop(testing::request("recovered-0"));
  queue.make();
  queue.monitor->start();
  ASSERT_EQ(queue.handedOff, std::vector<std::string>{"a"});
  // Further resumes and polls hand off nothing while a claim is open.
  queue.monitor->resume();
  queue.monitor->poll();
  EXPECT_EQ(queue.handedOff.size(), 1u);
  EXPECT_EQ(queue.names(), (std::vector<std::string>{".delivery-tombstones.v1", claimedOf("a.json"), "b.json",
                                                     "recovered-0.json"}));

  // Settling deletes the claimed file, remembers the outcome, reports it and hands off the next in the same call.
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{{"a", DelegatedDeliveryResolution::spoken}}));
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.monitor->deliveryRecords().back().eventID, "b");

  // A second file for a settled event goes without a word, also after a restart that reads the store back.
  queue.drop(testing::request("a"), "again.json");
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::visible);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b", "recovered-0"}));
  queue.monitor->stop();
  queue.drop(testing::request("b"), "b-again.json");
  queue.make();
  queue.monitor->start();
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b", "recovered-0", "recovered-0"}));
  EXPECT_FALSE(std::filesystem::exists(queue.folder / "again.json"));
  EXPECT_FALSE(std::filesystem::exists(queue.folder / "b-again.json"));
  EXPECT_EQ(queue.settlements.size(), 2u);
}

TEST(DelegatedSpeechQueueTest, OldUnsafeAndBrokenRequestsAreNeverHandedOff) {
  QueueFixture queue;
  auto late = testing::request("late");
  late.createdAtEpochSeconds = queue.now() - 601;
  auto future = testing::request("future");
  future.createdAtEpochSeconds = queue.now() + 3'600;
  queue.drop(late);
  queue.drop(testing::request("unsafe", "/home/me/.ssh/id_rsa"));
  queue.drop(testing::request("blank", "  "));
  testing::dropFile(queue.folder, "broken.json", "{\"version\":1,");
  testing::dropFile(queue.folder, "open.json", testing::request("open").encode(), 0644);
  queue.drop(future, "zz-future.json");
  queue.make();
  queue.monitor->start();
  EXPECT_EQ(queue.handedOff, std::vector<std::string>{"future"});
  EXPECT_EQ(queue.monitor->activeEventAgeSeconds(), 0);  // created in the future: age 0
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{
                                   {"blank", DelegatedDeliveryResolution::deferred},
                                   {"late", DelegatedDeliveryResolution::deferred},
                                   {"unsafe", DelegatedDeliveryResolution::deferred}}));
  EXPECT_EQ(queue.names(), (std::vector<std::string>{".delivery-tombstones.v1", claimedOf("zz-future.json")}));
}

TEST(DelegatedSpeechQueueTest, WithoutACreationTimeTheFileAgeCounts) {
  QueueFixture queue;
  queue.drop(testing::request("mtime"));
  // The file was written 700 s before the queue saw it.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(queue.now() - 700), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (queue.folder / "mtime.json").c_str(), times, 0), 0);
  queue.make();
  queue.monitor->start();
  EXPECT_TRUE(queue.handedOff.empty());
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{{"mtime", DelegatedDeliveryResolution::deferred}}));
}

TEST(DelegatedSpeechQueueTest, TwoFailuresAreRetriedAfterTenSecondsAndTheThirdDefers) {
  QueueFixture queue;
  queue.drop(testing::request("flaky"));
  queue.make();
  queue.monitor->start();
  for (int failure = 1; failure <= 2; ++failure) {
    ASSERT_EQ(queue.handedOff.size(), static_cast<std::size_t>(failure));
    queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
    EXPECT_FALSE(queue.monitor->activeClaim());
    EXPECT_EQ(queue.monitor->pendingRetries().size(), 1u);
    queue.advance(9.9);
    EXPECT_EQ(queue.handedOff.size(), static_cast<std::size_t>(failure));
    queue.advance(0.2);
  }
  ASSERT_EQ(queue.handedOff.size(), 3u);
  EXPECT_EQ(queue.monitor->deliveryRecords().back().hardFailures, 2);
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{{"flaky", DelegatedDeliveryResolution::deferred}}));
  EXPECT_EQ(queue.names(), std::vector<std::string>{".delivery-tombstones.v1"});
}

TEST(DelegatedSpeechQueueTest, AFailureAfterTheEventsLifeDefersAtOnce) {
  QueueFixture queue;
  auto slow = testing::request("slow");
  slow.createdAtEpochSeconds = queue.now();
  queue.drop(slow);
  queue.make();
  queue.monitor->start();
  queue.advance(600);
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{{"slow", DelegatedDeliveryResolution::deferred}}));
}

TEST(DelegatedSpeechQueueTest, ARetryWaitsForAPausedQueueAndForTheActiveClaim) {
  QueueFixture queue;
  queue.drop(testing::request("a"));
  queue.make();
  queue.monitor->start();
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  queue.drop(testing::request("b"));
  queue.monitor->poll();
  ASSERT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b"}));
  // b is active when a's timer fires: a waits in steps of 0.1 s and comes back once b is settled.
  queue.advance(10.05);
  queue.advance(0.1);
  EXPECT_EQ(queue.handedOff.size(), 2u);
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_EQ(queue.handedOff.size(), 2u);  // a still sits under its claimed name until its timer looks again
  queue.advance(0.1);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b", "a"}));

  // Paused by a capture: the retry re-arms for ten seconds and hands off only after the resume.
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  queue.monitor->cancelCurrent(false);
  EXPECT_TRUE(queue.monitor->suspended());
  queue.advance(10.05);
  EXPECT_EQ(queue.handedOff.size(), 3u);
  queue.monitor->resume();
  EXPECT_EQ(queue.handedOff.size(), 3u);
  queue.advance(10);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b", "a", "a"}));
}

TEST(DelegatedSpeechQueueTest, ACaptureReturnsTheClaimAndTheResumeHandsTheSameRequestOffAgain) {
  QueueFixture queue;
  queue.drop(testing::request("a"));
  queue.make();
  queue.monitor->start();
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  queue.advance(10.1);
  ASSERT_EQ(queue.handedOff.size(), 2u);
  queue.monitor->cancelCurrent(false);
  EXPECT_EQ(queue.names(), (std::vector<std::string>{".delivery-tombstones.v1", "a.json"}));
  queue.monitor->resume();
  EXPECT_EQ(queue.handedOff.size(), 3u);
  EXPECT_EQ(queue.monitor->deliveryRecords().back().hardFailures, 1);
  // A consuming cancel settles the claim as shown.
  queue.monitor->cancelCurrent(true);
  EXPECT_EQ(queue.settlements, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{{"a", DelegatedDeliveryResolution::visible}}));
}

TEST(DelegatedSpeechQueueTest, APutBackNeverReplacesARequestWrittenUnderTheSameName) {
  QueueFixture queue;
  queue.drop(testing::request("first"), "a.json");
  queue.make();
  queue.monitor->start();
  ASSERT_EQ(queue.handedOff, std::vector<std::string>{"first"});
  queue.drop(testing::request("second"), "a.json");  // a writer reuses the name while it is claimed
  queue.monitor->cancelCurrent(false);
  const auto names = queue.names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "a.json");
  EXPECT_TRUE(names[2].starts_with("recovered-") && names[2].ends_with(".json")) << names[2];
  queue.monitor->resume();
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"first", "second", "first"}));
}

// A writer that drops its next request under the queue name at the very moment a claim is renamed back to it.
std::filesystem::path gRacingFolder;
int renameRacedByAWriter(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
  if (std::string_view(from).ends_with(".claimed") && std::string_view(to) == "a.json") {
    testing::dropFile(gRacingFolder, "a.json", testing::request("dropped-in-between").encode());
  }
  return realSystemCalls().renameat2(fromDirectory, from, toDirectory, to, flags);
}

TEST(DelegatedSpeechQueueTest, ARequestWrittenAtTheMomentOfThePutBackIsKeptBesideIt) {
  QueueFixture queue;
  queue.drop(testing::request("claimed"), "a.json");
  queue.make();
  queue.monitor->start();
  ASSERT_EQ(queue.handedOff, std::vector<std::string>{"claimed"});
  gRacingFolder = queue.folder;
  SystemCalls racing = realSystemCalls();
  racing.renameat2 = renameRacedByAWriter;
  {
    const ScopedSystemCalls scoped(racing);
    queue.monitor->cancelCurrent(false);
  }
  // Both requests are there: the writer's under the name, ours under a "recovered-" name, and both are heard.
  queue.monitor->resume();
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"claimed", "dropped-in-between", "claimed"}));
  EXPECT_EQ(queue.names(), std::vector<std::string>{".delivery-tombstones.v1"});
}

TEST(DelegatedSpeechQueueTest, LosingTheLeaseEpochReturnsEveryClaimAndStops) {
  QueueFixture queue;
  queue.drop(testing::request("a"));
  queue.drop(testing::request("b"));
  queue.make("epoch-1", true);
  // The epoch moves while the first request is being claimed.
  int asks = 0;
  queue.onEvent = nullptr;
  queue.monitor = std::make_unique<AgentVoiceEventMonitor>(
      queue.folder, 10, [&]() -> std::optional<std::string> { return ++asks < 3 ? "epoch-1" : "epoch-2"; },
      nullptr, [&](const DelegatedSpeech& speech) { queue.handedOff.push_back(speech.id); },
      AgentVoiceEventMonitor::Dependencies{queue.main, queue.clock});
  queue.monitor->start();
  EXPECT_TRUE(queue.handedOff.empty());
  EXPECT_FALSE(queue.monitor->started());
  EXPECT_TRUE(queue.monitor->suspended());
  EXPECT_EQ(queue.names(), (std::vector<std::string>{".delivery-tombstones.v1", "a.json", "b.json"}));

  // A pending retry goes back at once when ownership is lost, and its timer with it.
  queue.make("epoch-1", true);
  queue.monitor->start();
  ASSERT_EQ(queue.handedOff, std::vector<std::string>{"a"});
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  ASSERT_EQ(queue.handedOff, (std::vector<std::string>{"a", "b"}));
  queue.epoch.reset();
  queue.monitor->suspendForOwnershipLoss();
  EXPECT_TRUE(queue.monitor->pendingRetries().empty());
  EXPECT_EQ(queue.names(), (std::vector<std::string>{".delivery-tombstones.v1", "a.json", "b.json"}));
  queue.advance(20);
  EXPECT_EQ(queue.handedOff.size(), 2u);

  // A retry that fires after the epoch changed puts its file back and stops the queue.
  queue.epoch = "epoch-3";
  queue.monitor->resume();
  queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
  const auto active = *queue.monitor->activeClaim();
  queue.monitor->settleClaim(active, DelegatedDeliveryResolution::spoken);
  queue.epoch = "epoch-4";
  queue.advance(10.1);
  EXPECT_FALSE(queue.monitor->started());
  EXPECT_TRUE(std::filesystem::exists(queue.folder / "a.json"));
}

TEST(DelegatedSpeechQueueTest, ClaimsOfAnEarlierRunArePutBackAtActivationAndCounted) {
  QueueFixture queue;
  testing::dropFile(queue.folder, claimedOf("a.json", "old-epoch"), testing::request("a").encode());
  testing::dropFile(queue.folder, "b.json.claimed", testing::request("b").encode());
  testing::dropFile(queue.folder, "c.json", testing::request("c").encode());
  testing::dropFile(queue.folder, claimedOf("c.json", "other"), testing::request("c2").encode());
  queue.make();
  ::testing::internal::CaptureStderr();
  queue.monitor->start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("恢复 3 个跨启动遗留的委托播报"), std::string::npos) << log;
  EXPECT_EQ(queue.handedOff, std::vector<std::string>{"a"});
  const auto names = queue.names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with("recovered-"); }), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "b.json"), names.end());
}

TEST(DelegatedSpeechQueueTest, AStoreThatCannotBeWrittenKeepsTheClaimAndPausesTheQueue) {
  QueueFixture queue;
  queue.drop(testing::request("a"));
  queue.make();
  queue.monitor->start();
  ASSERT_TRUE(queue.monitor->activeClaim());
  // The store's name is taken by a folder: every write fails.
  std::filesystem::remove(queue.folder / ".delivery-tombstones.v1");
  std::filesystem::create_directory(queue.folder / ".delivery-tombstones.v1");
  ::testing::internal::CaptureStderr();
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("委托播报终态账本不可用"), std::string::npos);
  EXPECT_TRUE(queue.monitor->suspended());
  ASSERT_TRUE(queue.monitor->activeClaim());
  EXPECT_TRUE(queue.settlements.empty());
  EXPECT_TRUE(std::filesystem::exists(queue.folder / claimedOf("a.json")));
  queue.monitor->resume();
  EXPECT_EQ(queue.handedOff.size(), 1u);
}

// The inode of the store file: every write puts a new file in its place.
ino_t storeInode(const QueueFixture& queue) {
  struct stat status{};
  return ::stat((queue.folder / ".delivery-tombstones.v1").c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(DelegatedSpeechQueueTest, AStoreAtItsByteBoundKeepsTakingSettlements) {
  QueueFixture queue;
  // A week of ordinary traffic (runtime event ids, fingerprints), right up to the store's 256 KiB: about 900
  // records, well below the count bound.
  std::vector<DelegatedDeliveryRecord> seeded;
  std::size_t bytes = DelegatedDeliveryStore::encode({}).size();
  for (;;) {
    const double at = queue.now() - 500'000 + static_cast<double>(seeded.size());
    DelegatedDeliveryRecord record{"codex-" + Uuid::random().lowercaseString() + "-" + Uuid::random().lowercaseString(),
                                   std::string(64, 'f'), at, at, 0, 0, DelegatedDeliveryResolution::spoken};
    bytes += DelegatedDeliveryStore::encode({record}).size() - DelegatedDeliveryStore::encode({}).size() + 1;
    if (bytes > 262'144 - 200) break;
    seeded.push_back(std::move(record));
  }
  ASSERT_LT(seeded.size(), 1'000u);
  DelegatedDeliveryStore::save(queue.folder / ".delivery-tombstones.v1", seeded);
  queue.make();
  queue.monitor->start();
  for (int index = 0; index < 10; ++index) {
    auto request = testing::request("r" + std::to_string(index));
    request.sessionBindingID = "session-" + Uuid::random().lowercaseString();
    request.runtimeEventID = "event-" + std::to_string(index);
    request.runtimeRunID = "run-1";
    queue.drop(request);
    queue.monitor->poll();
    ASSERT_TRUE(queue.monitor->activeClaim()) << index;
    queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
    ASSERT_FALSE(queue.monitor->suspended()) << "save " << index << " failed";
  }
  EXPECT_EQ(queue.settlements.size(), 10u);
  const auto stored = DelegatedDeliveryStore::load(queue.folder / ".delivery-tombstones.v1", queue.now());
  EXPECT_TRUE(DelegatedDeliveryStore::find(stored, "r9", ""));
  EXPECT_FALSE(DelegatedDeliveryStore::find(stored, seeded.front().eventID, ""));
  EXPECT_TRUE(DelegatedDeliveryStore::find(stored, seeded.back().eventID, ""));
}

// A request dropped under the name of a claim that waits for its retry cannot be claimed: looking at it must not
// write the store, whose write wakes the folder's watch for the next look.
TEST(DelegatedSpeechQueueTest, ARequestThatCannotBeClaimedCostsNoStoreWrite) {
  for (const std::string id : {"a", "b"}) {
    QueueFixture queue;
    queue.drop(testing::request("a"));
    queue.make();
    queue.monitor->start();
    queue.monitor->retryOrSettle(*queue.monitor->activeClaim());
    queue.drop(testing::request(id), "a.json");

    const ino_t before = storeInode(queue);
    int writes = 0;
    for (int poll = 0; poll < 5; ++poll) {
      const ino_t last = storeInode(queue);
      queue.monitor->poll();  // what the watch runs for each change, the store's own included
      if (storeInode(queue) != last) ++writes;
    }
    EXPECT_EQ(writes, 0) << id;
    EXPECT_EQ(storeInode(queue), before) << id;
    EXPECT_EQ(queue.handedOff, std::vector<std::string>{"a"}) << id;

    // Once the retry has put its file back beside it, both are handed off.
    queue.advance(10.1);
    ASSERT_TRUE(queue.monitor->activeClaim()) << id;
    queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
    EXPECT_EQ(queue.handedOff.size(), id == "a" ? 2u : 3u) << id;
  }
}

// A folder of more than 1,024 entries, the first of them directories named like requests that cannot be
// deleted: the requests behind them are still found and handed off.
TEST(DelegatedSpeechQueueTest, ACrowdedFolderWithUndeletableEntriesStillHandsOff) {
  QueueFixture queue;
  for (int index = 0; index < 1'100; ++index) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04d.json", index);
    std::filesystem::create_directory(queue.folder / name);
    testing::dropFile(queue.folder / name, "inside", "x");
  }
  for (int index = 0; index < 300; ++index) testing::dropFile(queue.folder, "note" + std::to_string(index), "x");
  queue.drop(testing::request("late"), "e.json");
  queue.drop(testing::request("later"), "f.json");
  queue.make();
  queue.monitor->start();
  ASSERT_EQ(queue.handedOff, std::vector<std::string>{"late"});
  queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"late", "later"}));
  EXPECT_TRUE(std::filesystem::is_directory(queue.folder / "d0000.json")) << "left alone";

  // A claim left behind among them is put back at the next activation.
  queue.monitor->stop();
  std::filesystem::rename(queue.folder / "f.json", queue.folder / "f.json.claimed");
  queue.monitor->start();
  EXPECT_EQ(queue.handedOff, (std::vector<std::string>{"late", "later", "later"}));
}

TEST(DelegatedSpeechQueueTest, AnInsecureQueueFolderIsNotStarted) {
  QueueFixture queue;
  ::chmod(queue.folder.c_str(), 0755);
  queue.make();
  queue.monitor->start();  // the folder is the user's: its mode is repaired
  EXPECT_TRUE(queue.monitor->started());
  struct stat status{};
  ::stat(queue.folder.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  QueueFixture linked;
  std::filesystem::remove(linked.folder);
  std::filesystem::create_directory_symlink(linked.home.path(), linked.folder);
  linked.make();
  ::testing::internal::CaptureStderr();
  linked.monitor->start();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Agent Voice ownership queue unavailable"),
            std::string::npos);
  EXPECT_FALSE(linked.monitor->started());
}

}  // namespace
}  // namespace roridud
