#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "MemoryTestSupport.hpp"
#include "support/ExecImage.hpp"

// A child writes proposals and tombstones into one store file and reports each one on standard output once the
// call that made it durable has returned. The parent kills it with SIGKILL after a varying number of reports
// (never after a delay), reopens the file and checks that every reported write is there, whole, and that every
// local row was deleted together with its tombstone or not at all.
namespace roridud::memory_test {
namespace {

constexpr const char* kStoreVariable = "RORIDUD_MEMORY_KILL_LOOP_STORE";
constexpr const char* kRoundVariable = "RORIDUD_MEMORY_KILL_LOOP_ROUND";

void report(const std::string& line) {
  const std::string framed = line + "\n";
  if (::write(STDOUT_FILENO, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) ::_exit(3);
}

[[noreturn]] void runWriter(const char* storePath, const std::string& round) {
  testing::FixedKeyProvider keys;
  SecureLocalStore store(storePath, keys);
  const auto local = std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  const auto remote = std::make_shared<ScriptedSource>(manifestOf("mcp.notes", PersonalContextTransport::stdio));
  const std::map<std::string, MemoryWriteGrant> grants{{"local-personal", grantFor("local-personal", false)},
                                                       {"mcp.notes", grantFor("mcp.notes", true)}};
  MemoryWriteCoordinator coordinator(kOwner, store, {local, remote},
                                     std::make_shared<ContextTombstoneIndex>(kOwner, store), [&] { return grants; });
  for (int step = 0; step < 100'000; ++step) {
    const std::string suffix = round + "-" + std::to_string(step);
    const std::string row = "local-" + suffix;
    store.save(ContextRecord{MemoryProposalID(row), kOwner, "local-personal", "fact", "user", "a fact " + suffix,
                             std::nullopt, Date{}, Date{}});
    report("C " + row);
    MemoryWriteRequest request = writeRequest("remember " + suffix);
    request.destinationSourceID = "local-personal";
    report("P " + coordinator.proposeWrite(request, 600).proposalID.rawValue());
    coordinator.persistTombstone("local-personal", row, true);
    report("L " + row);
    coordinator.persistTombstone("mcp.notes", "remote-" + suffix, false);
    report("R remote-" + suffix);
  }
  ::_exit(0);
}

// In a re-executed child, the writer runs before GoogleTest starts and never returns to it.
const bool kWriterChild = [] {
  if (const char* path = std::getenv(kStoreVariable)) runWriter(path, std::getenv(kRoundVariable));
  return false;
}();

// Starts the writer, reads `reports` reports, kills it, and returns every report it made before it died.
std::vector<std::string> killAfter(const std::filesystem::path& store, int round, int reports) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const testing::ExecImage image({"/proc/self/exe", "--gtest_filter=-*"},
                                 {{kStoreVariable, store.string()}, {kRoundVariable, std::to_string(round)}});
  const pid_t child = testing::startTiedChild(image, pipe[1], SIGKILL);
  ::close(pipe[1]);
  std::vector<std::string> lines;
  std::string pending;
  char buffer[4096];
  bool killed = false;
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      lines.push_back(pending.substr(0, end));
    }
    if (!killed && static_cast<int>(lines.size()) >= reports) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  if (!killed) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
  return lines;
}

TEST(MemoryKillLoop, AKilledWriterLosesNothingItReportedAndLeavesNoHalfTombstone) {
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  { SecureLocalStore created(location.url, keys); }
  std::set<std::string> created, proposals, localForgotten, remoteForgotten;
  const std::vector<int> killPoints = {0, 1, 2, 3, 4, 5, 6, 7, 9, 13, 2, 11};
  for (std::size_t round = 0; round < killPoints.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(killPoints[round]) + " reports");
    for (const std::string& line : killAfter(location.url, static_cast<int>(round), killPoints[round])) {
      const std::string what = line.substr(2);
      switch (line[0]) {
        case 'C': created.insert(what); break;
        case 'P': proposals.insert(what); break;
        case 'L': localForgotten.insert(what); break;
        case 'R': remoteForgotten.insert(what); break;
        default: ADD_FAILURE() << line;
      }
    }

    SecureLocalStore store(location.url, keys);
    // Loading fails on any row that does not open: a half-written tombstone would show here.
    const auto index = std::make_shared<ContextTombstoneIndex>(kOwner, store);
    MemoryWriteCoordinator coordinator(kOwner, store, {}, index, [] { return std::map<std::string, MemoryWriteGrant>{}; });
    for (const std::string& id : proposals) {
      const MemoryProposalSnapshot snapshot = coordinator.loadProposal(MemoryProposalID(id));
      EXPECT_NO_THROW(coordinator.validateDigest(snapshot.record, snapshot.metadata)) << id;
      EXPECT_EQ(snapshot.metadata.state, MemoryCardState::pendingReview);
    }
    for (const std::string& row : localForgotten) EXPECT_TRUE(index->contains("any-source", row)) << row;
    for (const std::string& record : remoteForgotten) {
      EXPECT_TRUE(index->contains("mcp.notes", record)) << record;
      EXPECT_FALSE(index->contains("local-personal", record)) << record;
    }
    std::set<std::string> rows, localTombstones;
    for (const ContextRecord& record : store.list<ContextRecord>(kOwner, 10'000, 0)) {
      if (record.sourceID == "local-personal") rows.insert(record.id.rawValue());
    }
    for (const TombstoneRecord& tombstone : store.list<TombstoneRecord>(kOwner, 10'000, 0)) {
      if (tombstone.deletedRecordKind == "context") localTombstones.insert(tombstone.deletedRecordID);
    }
    // Every local row the writer reported is either still there without a tombstone, or gone with one.
    for (const std::string& row : created) EXPECT_NE(rows.contains(row), localTombstones.contains(row)) << row;
    for (const std::string& row : localTombstones) EXPECT_FALSE(rows.contains(row)) << row;
  }
  EXPECT_FALSE(localForgotten.empty());
  EXPECT_FALSE(remoteForgotten.empty());
}

}  // namespace
}  // namespace roridud::memory_test
