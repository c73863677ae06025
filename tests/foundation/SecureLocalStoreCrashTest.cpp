/*
 * Checks that a record is durable once save has returned, by killing a writing process in the
 * middle of its work. The parent test starts the disabled test as a child, passes it the store
 * path and round number through the environment, and reads acknowledged ids from a pipe until the
 * child is killed. It then reopens the same store and loads every id acknowledged so far, those of
 * earlier rounds included.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "support/KilledChild.hpp"

namespace roridud {
namespace {

using testing::FixedKeyProvider;
using testing::NoteRecord;
using testing::RawDatabase;
using testing::StoreLocation;
using testing::TestOwner;

constexpr const char* pathVariable = "RORIDUD_STORE_CRASH_PATH";
constexpr const char* roundVariable = "RORIDUD_STORE_CRASH_ROUND";

// The body follows from the id alone, so the parent can recompute what a killed child wrote.
std::string bodyFor(const std::string& id) { return id + ":" + std::string(2'000, 'x'); }

// Runs only as the child of the crash test below: writes records as fast as it can and acknowledges each one
// to its parent once `save` has returned, until it is killed.
TEST(SecureLocalStoreCrash, DISABLED_ChildWritesUntilKilled) {
  const char* path = std::getenv(pathVariable);
  const char* round = std::getenv(roundVariable);
  ASSERT_NE(path, nullptr);
  ASSERT_NE(round, nullptr);
  FixedKeyProvider keys;
  SecureLocalStore store(path, keys);
  for (int index = 0;; ++index) {
    const std::string id = "r" + std::string(round) + "-" + std::to_string(index);
    auto record = testing::note(id, "alice", bodyFor(id));
    store.save(record);
    // Every third write rewrites an earlier record, so that killed updates are exercised as well.
    if (index % 3 == 2) {
      // Index 2 rewrites record 0, index 5 record 3, and so on. The edit changes nothing, so the
      // parent's body check holds whether or not a killed update was applied.
      const std::string earlier = "r" + std::string(round) + "-" + std::to_string(index - 2);
      (void)store.update<NoteRecord>(earlier, TestOwner{"alice"}, [](NoteRecord&) {});
    }
    testing::reportToParent(id);
  }
}

TEST(SecureLocalStoreCrash, EveryAcknowledgedWriteSurvivesAKillMidBurst) {
  StoreLocation location;
  FixedKeyProvider keys;
  { SecureLocalStore store(location.url, keys); }
  std::set<std::string> acknowledged;

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t child = testing::startReportingChild(
        "SecureLocalStoreCrash.DISABLED_ChildWritesUntilKilled",
        {{pathVariable, location.url.string()}, {roundVariable, std::to_string(round)}}, pipeEnds[1]);
    ASSERT_GE(child, 0);
    ::close(pipeEnds[1]);
    // Grows from 10 in the first round to 45 in the last, so the kills fall at different depths of
    // the burst.
    const std::size_t wanted = 10 + static_cast<std::size_t>(round) * 7;
    const auto acks = testing::readReportsKillingAfter(child, pipeEnds[0], wanted);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GE(acks.size(), wanted) << "the child went quiet before it was killed";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    acknowledged.insert(acks.begin(), acks.end());

    SecureLocalStore reopened(location.url, keys);
    for (const auto& id : acknowledged) {
      EXPECT_EQ(reopened.load<NoteRecord>(id, TestOwner{"alice"}).body, bodyFor(id)) << id;
    }
    EXPECT_EQ(RawDatabase(location.url).scalar("PRAGMA integrity_check;"), "ok");
  }
  EXPECT_GE(acknowledged.size(), 6u * 10u);
}

}  // namespace
}  // namespace roridud
