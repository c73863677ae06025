#include "speechout/VoiceOwnershipLease.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "base/SecureLocalFile.hpp"
#include "base/SystemCalls.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contentsOf(const fs::path& url) {
  std::ifstream in(url, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double realUnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class VoiceOwnershipLeaseTest : public ::testing::Test {
 protected:
  explicit VoiceOwnershipLeaseTest(double wallUnixSeconds = 1'700'000'000.25)
      : clock(Date::fromUnixSeconds(wallUnixSeconds)) {
    lease.onOwnershipChange = [this](bool owned) { calls.push_back(owned); };
  }

  // Runs the file work, then its completions on the main executor; returns how many renewals ran.
  std::size_t settle() {
    const std::size_t renewals = fileWork.runUntilIdle();
    main.runUntilIdle();
    return renewals;
  }
  void tick() {
    clock.advance(2s);
    main.runUntilIdle();
  }

  testing::TemporaryDirectory root;
  fs::path stateDirectory = root.path() / "agent-voice";
  ManualExecutor main;
  ManualExecutor fileWork;
  ManualClock clock;
  VoiceOwnershipLease lease{stateDirectory, 6, 2, main, fileWork, clock};
  std::vector<bool> calls;
};

TEST_F(VoiceOwnershipLeaseTest, OwnsAfterItsFirstRenewalAndReportsOnlyChanges) {
  lease.start();
  lease.start();
  EXPECT_EQ(calls, std::vector<bool>{false}) << "suspended until the first confirmed renewal";
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
  EXPECT_EQ(settle(), 1u) << "the first renewal runs at start, before any tick";
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(lease.isRunning());
  EXPECT_EQ(lease.ownedEpoch(), lease.processEpoch());
  EXPECT_EQ(lease.processEpoch().size(), 36u);

  const auto written = VoiceOwnershipLease::decode(contentsOf(lease.leaseURL()));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (VoiceLease{2, "roridud", static_cast<std::int32_t>(::getpid()), 1'700'000'006.25,
                                  lease.processEpoch()}));
  struct stat file{}, folder{}, queue{};
  ASSERT_EQ(::stat(lease.leaseURL().c_str(), &file), 0);
  ASSERT_EQ(::stat(stateDirectory.c_str(), &folder), 0);
  ASSERT_EQ(::stat((stateDirectory / "roridud-queue").c_str(), &queue), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(queue.st_mode & 07777, 0700u);

  tick();
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(calls, (std::vector<bool>{false, true})) << "a later confirmed renewal reports nothing";

  // The wall clock passing the confirmed expiry ends ownership at once; the report waits for the next tick.
  clock.setWall(Date::fromUnixSeconds(1'700'000'100));
  EXPECT_FALSE(lease.isRunning());
  EXPECT_EQ(lease.ownedEpoch(), std::nullopt);
  EXPECT_EQ(calls.size(), 2u);
  tick();
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  settle();
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false, true}));
}

TEST_F(VoiceOwnershipLeaseTest, AStuckRenewalLapsesAtTheFirstTickAfterTheExpiry) {
  lease.start();
  settle();
  tick();  // t+2: the renewal is handed to the file work, which never answers
  tick();  // t+4: still owned, and no second renewal while one is in flight
  EXPECT_EQ(fileWork.pendingCount(), 1u);
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  tick();  // t+6: the lease confirmed at start has expired
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(fileWork.pendingCount(), 1u);
  settle();  // its lease, renewed at t+2, lasts until t+8
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false, true}));
}

TEST_F(VoiceOwnershipLeaseTest, StopReportsLossOnceAndRenewalsOfAnEarlierStartChangeNothing) {
  lease.start();
  settle();
  const std::string last = contentsOf(lease.leaseURL());
  lease.stop();
  lease.stop();
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(lease.isRunning());
  EXPECT_EQ(contentsOf(lease.leaseURL()), last) << "the lease stays until it expires";
  EXPECT_EQ(clock.pendingTimerCount(), 0u);

  lease.start();  // renewal A
  lease.stop();   // not owned: nothing reported
  lease.start();  // renewal B
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false, false, false}));
  ASSERT_EQ(fileWork.pendingCount(), 2u);
  fileWork.runOne();
  main.runUntilIdle();
  EXPECT_FALSE(lease.isRunning()) << "renewal A belongs to the earlier start";
  EXPECT_EQ(calls.size(), 5u);
  settle();
  EXPECT_TRUE(lease.isRunning());
  EXPECT_EQ(calls.back(), true);
}

// A disk that takes no byte more: the renewal fails with the errno the write met, the voice is lost, and the loss
// says it is the disk, not another instance; the first renewal after space returns owns it again and forgets the
// failure.
TEST_F(VoiceOwnershipLeaseTest, ARenewalOnAFullDiskSaysTheDiskIsFull) {
  lease.start();
  settle();
  ASSERT_TRUE(lease.isRunning());
  {
    SystemCalls full = realSystemCalls();
    full.write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    ScopedSystemCalls noSpace(full);
    const auto renewal = VoiceOwnershipLease::renewFile(stateDirectory, static_cast<std::int32_t>(::getpid()),
                                                        1'700'000'010, "epoch-1", 1'700'000'002, 6,
                                                        VoiceOwnershipLease::processIsAlive);
    EXPECT_FALSE(renewal);
    EXPECT_EQ(renewal.failure, VoiceLeaseRenewal::Failure::unwritable);
    EXPECT_EQ(renewal.error, ENOSPC);
    EXPECT_TRUE(renewal.diskFull());

    clock.setWall(Date::fromUnixSeconds(1'700'000'100));  // the lease confirmed at start has run out
    tick();
    settle();
  }
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  ASSERT_TRUE(lease.lastFailedRenewal());
  EXPECT_TRUE(lease.lastFailedRenewal()->diskFull());

  tick();
  settle();
  EXPECT_TRUE(lease.isRunning());
  EXPECT_FALSE(lease.lastFailedRenewal());
}

// A rival instance: a live process in whose name the test writes leases.
class VoiceLeaseRivalTest : public VoiceOwnershipLeaseTest {
 protected:
  VoiceLeaseRivalTest() : VoiceOwnershipLeaseTest(realUnixNow()) {
    fs::create_directories(stateDirectory);
    fs::permissions(stateDirectory, fs::perms::owner_all);
    if (!rival->waitForLine("ready", testing::processBudget)) ADD_FAILURE() << rival->errorOutput();
  }

  void writeRivalLease(const std::string& owner, double expiresAt) {
    const VoiceLease theirs{2, owner, static_cast<std::int32_t>(rival->pid()), expiresAt, "their-epoch"};
    SecureLocalFile::atomicWrite(asBytes(VoiceOwnershipLease::encode(theirs)), lease.leaseURL(), 4096);
  }
  double now() const { return clock.wallNow().unixSeconds(); }

  std::unique_ptr<testing::ChildProgram> rival = std::make_unique<testing::ChildProgram>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import sys, time\n"
                               "sys.stderr.write('ready\\n'); sys.stderr.flush()\n"
                               "time.sleep(3600)\n"},
      std::map<std::string, std::optional<std::string>>{});
};

TEST_F(VoiceLeaseRivalTest, AnUnexpiredLeaseOfAnotherLiveInstanceIsLeftAlone) {
  writeRivalLease("roridud", now() + 5);
  const std::string theirs = contentsOf(lease.leaseURL());

  lease.start();
  settle();
  tick();
  settle();
  EXPECT_EQ(calls, std::vector<bool>{false}) << "never the owner while the rival holds the voice";
  EXPECT_EQ(contentsOf(lease.leaseURL()), theirs);

  // The holder is gone: its lease, unexpired though it is, no longer speaks for anyone.
  rival.reset();
  tick();
  settle();
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(VoiceOwnershipLease::decode(contentsOf(lease.leaseURL()))->epoch, lease.processEpoch());
}

TEST_F(VoiceLeaseRivalTest, OnlyAFreshLeaseOfThisProgramHoldsTheVoiceAgainstThisProcess) {
  const auto pid = static_cast<std::int32_t>(::getpid());
  const auto renew = [&] {
    return VoiceOwnershipLease::renewFile(stateDirectory, pid, now() + 6, "epoch-1", now(), 6,
                                          VoiceOwnershipLease::processIsAlive);
  };
  // Leases of the live rival: no other program, and no expiry beyond one lease duration from now, keeps the
  // voice from this process; otherwise a lease written once for a year silenced it for the year.
  const struct {
    const char* owner;
    double expiresIn;
    bool leftAlone;
  } rivals[] = {
      {"roridud", 5, true},
      {"roridud", 6, true},
      {"roridud", 6.5, false},
      {"roridud", 365.0 * 86'400, false},
      {"agent-x", 5, false},
  };
  for (const auto& r : rivals) {
    writeRivalLease(r.owner, now() + r.expiresIn);
    const auto renewal = renew();
    EXPECT_EQ(!renewal, r.leftAlone) << r.owner << " " << r.expiresIn;
    if (r.leftAlone) {
      EXPECT_EQ(renewal.failure, VoiceLeaseRenewal::Failure::heldElsewhere) << "not a disk fault";
    }
  }

  writeRivalLease("roridud", now() - 1);
  EXPECT_TRUE(renew()) << "a live rival's expired lease";
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"this process's earlier lease", VoiceOwnershipLease::encode({2, "roridud", pid, now() + 60, "epoch-0"})},
      {"not a lease", "{\"version\": 2}"},
      {"not JSON", "\x01\x02"},
  };
  for (const auto& c : cases) {
    SecureLocalFile::atomicWrite(asBytes(c.file), lease.leaseURL(), 4096);
    const auto mine = renew();
    ASSERT_TRUE(mine) << c.name;
    EXPECT_EQ(mine->epoch, "epoch-1") << c.name;
  }
}

TEST_F(VoiceLeaseRivalTest, ALeaseWrittenForAYearDoesNotSilenceTheProgram) {
  writeRivalLease("roridud", now() + 365.0 * 86'400);
  lease.start();
  settle();
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(VoiceOwnershipLease::decode(contentsOf(lease.leaseURL()))->epoch, lease.processEpoch());
}

}  // namespace
}  // namespace roridud
