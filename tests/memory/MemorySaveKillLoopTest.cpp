#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory/MemoryProposalDigests.hpp"
#include "support/Eventually.hpp"
#include "support/KilledChild.hpp"
#include "TypedMemoryServer.hpp"

// A child saves proposals without pause (local writes, local forgets and writes to our MCP server over stdio) and
// is SIGKILLed after a varying number of its reports, so that the kill lands anywhere in a save. Each restart then
// does what a launch does (maintenance, then reconciling what recovery offers) and checks every proposal: each
// took effect once or not at all, never twice, and none is left unsettled where the store can prove the outcome.
// At the end, a pass far in the future leaves no proposal holding its content.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;

constexpr const char* kSaveStoreVariable = "RORIDUD_MEMORY_SAVE_KILL_STORE";
constexpr const char* kStateVariable = "RORIDUD_MEMORY_SAVE_KILL_SERVER_STATE";
constexpr const char* kSaveRoundVariable = "RORIDUD_MEMORY_SAVE_KILL_ROUND";

// One run of the program over the store and the server's state file.
struct Program {
  Program(const std::string& storePath, const std::string& statePath, MemoryWriteCoordinator::Now now = {})
      : store(storePath, keys), typed(statePath) {
    started = typed.start();
    if (!started) return;
    grants = {{"local-personal", grantFor("local-personal", false)}, {TypedMemoryServer::sourceID, typed.grant()}};
    coordinator = std::make_unique<MemoryWriteCoordinator>(
        kOwner, store, std::vector<std::shared_ptr<PersonalContextSource>>{local, typed.source},
        std::make_shared<ContextTombstoneIndex>(kOwner, store), [this] { return grants; }, std::move(now));
  }
  MemoryProposalID remember(const std::string& sourceID, const std::string& content) {
    MemoryWriteRequest request = writeRequest(content);
    request.destinationSourceID = sourceID;
    return coordinator->proposeWrite(request, 3600).proposalID;
  }

  testing::FixedKeyProvider keys;
  SecureLocalStore store;
  std::shared_ptr<ScriptedSource> local =
      std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  TypedMemoryServer typed;
  bool started = false;
  std::map<std::string, MemoryWriteGrant> grants;
  std::unique_ptr<MemoryWriteCoordinator> coordinator;
};

// The child: reports "S <server pid>", then for each step "N <row>" once a note is stored, and before and after
// each save "L"/"l" (local write), "F"/"f" (local forget of the note) and "T"/"t" (write to the server) with the
// proposal's identifier.
TEST(MemorySaveKillLoop, DISABLED_ChildSavesUntilKilled) {
  const char* storePath = std::getenv(kSaveStoreVariable);
  const char* statePath = std::getenv(kStateVariable);
  const char* round = std::getenv(kSaveRoundVariable);
  ASSERT_TRUE(storePath && statePath && round);
  Program program(storePath, statePath);
  ASSERT_TRUE(program.started);
  testing::reportToParent("S " + std::to_string(program.typed.transport->currentProcessID()));
  MemoryWriteCoordinator& coordinator = *program.coordinator;
  for (int step = 0;; ++step) {
    const std::string suffix = std::string(round) + "-" + std::to_string(step);
    const std::string row = "note-" + suffix;
    program.store.save(ContextRecord{MemoryProposalID(row), kOwner, "local-personal", "fact", "user", "a note",
                                     std::nullopt, Date{}, Date{}});
    testing::reportToParent("N " + row);
    const auto save = [&](char mark, const MemoryProposalID& id) {
      testing::reportToParent(std::string(1, mark) + " " + id.rawValue());
      (void)resultOf(coordinator.save(id));
      testing::reportToParent(std::string(1, static_cast<char>(mark - 'A' + 'a')) + " " + id.rawValue());
    };
    save('L', program.remember("local-personal", "remember " + suffix));
    save('F', coordinator.proposeForget(forgetRequest("local-personal", row), 3600).proposalID);
    save('T', program.remember(TypedMemoryServer::sourceID, "tell the server " + suffix));
  }
}

// Waits until the process is gone (it ends once its client has died), within the process budget.
void waitUntilGone(pid_t pid) {
  if (pid > 0 && !testing::eventually([&] { return !testing::processRuns(pid); })) {
    ADD_FAILURE() << "the server outlived its client";
    ::kill(pid, SIGKILL);
  }
}

struct Reported {
  std::map<std::string, char> proposals;         // identifier -> kind ('L', 'F', 'T')
  std::map<std::string, std::string> forgets;    // forget proposal -> note row
  std::set<std::string> notes;
  std::set<std::string> savedInChild;            // saves that returned in the child
};

TEST(MemorySaveKillLoop, EverySaveTookEffectOnceOrNotAtAllAfterEachRestart) {
  ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
  testing::StoreLocation location;
  testing::TemporaryDirectory serverState;
  const std::string statePath = (serverState.path() / "server-state.json").string();
  { testing::FixedKeyProvider keys; SecureLocalStore created(location.url, keys); }
  Reported reported;
  std::string lastNote;
  const std::vector<std::size_t> killPoints = {2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 17, 23};
  const std::vector<int> delaysMicroseconds = {0, 500, 1000, 2000, 3000, 5000, 8000, 12000, 1500, 4000, 6000, 10000};
  for (std::size_t round = 0; round < killPoints.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(killPoints[round]) + " reports");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The child's own temporary folders (its server's) under this test's, which outlives the kill that leaves
    // them behind.
    const pid_t child = testing::startReportingChild(
        "MemorySaveKillLoop.DISABLED_ChildSavesUntilKilled",
        {{kSaveStoreVariable, location.url.string()}, {kStateVariable, statePath}, {kSaveRoundVariable, std::to_string(round)},
         {"TMPDIR", serverState.path().string()}},
        ends[1]);
    ASSERT_GT(child, 0);
    ::close(ends[1]);
    const auto lines =
        testing::readReportsKillingAfter(child, ends[0], killPoints[round],
                                         std::chrono::microseconds(delaysMicroseconds[round]));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    pid_t server = 0;
    std::string lastProposal;
    for (const std::string& line : lines) {
      const std::string what = line.substr(2);
      switch (line[0]) {
        case 'S': server = std::stoi(what); break;
        case 'N': reported.notes.insert(what); lastNote = what; break;
        case 'L':
        case 'T': reported.proposals[what] = line[0]; break;
        case 'F': reported.proposals[what] = 'F'; reported.forgets[what] = lastNote; break;
        default: reported.savedInChild.insert(what);
      }
    }
    waitUntilGone(server);

    // The next launch: maintenance, then every effect-unknown proposal recovery offers is reconciled.
    Program program(location.url, statePath);
    ASSERT_TRUE(program.started);
    MemoryWriteCoordinator& coordinator = *program.coordinator;
    for (std::optional<MemoryProposalMaintenanceCursor> cursor;;) {
      const auto page = coordinator.maintainProposalLifecycle(cursor);
      EXPECT_EQ(page.corruptRecordCount, 0);
      if (!(cursor = page.nextCursor)) break;
    }
    const auto offered = coordinator.recoverableEffectUnknownCards(32, std::nullopt);
    for (const auto& card : offered.cards) (void)saveResult(coordinator.reconcile(card.card.proposalID));

    const auto writes = TypedMemoryServer::writesIn(statePath);
    for (const auto& [id, kind] : reported.proposals) {
      SCOPED_TRACE(std::string(1, kind) + " " + id);
      std::optional<MemoryProposalSnapshot> found;
      (void)outcomeOf([&] { found = coordinator.loadProposal(MemoryProposalID(id)); });
      if (!found) {
        // Only a local save confirmed and never made may be gone: cancelled, and retired past its window.
        EXPECT_NE(kind, 'T');
        EXPECT_FALSE(reported.savedInChild.contains(id));
        if (kind == 'F') {
          EXPECT_FALSE(coordinator.tombstoneIndex().contains("local-personal", reported.forgets.at(id)));
        }
        continue;
      }
      const MemoryProposalSnapshot& proposal = *found;
      const MemoryCardState state = proposal.metadata.state;
      if (reported.savedInChild.contains(id)) {
        EXPECT_EQ(state, committed);
      }
      if (kind == 'T') {
        // Sent at most once; committed exactly when the server has it; unresolved only when it never arrived.
        const int sent = writes.contains(id) ? writes.at(id) : 0;
        EXPECT_LE(sent, 1);
        EXPECT_EQ(state == committed, sent == 1);
        EXPECT_TRUE(state == committed || state == reconciliationRequired || state == pendingReview);
        continue;
      }
      // The local store settles its own effect either way: a save it proves never made is cancelled, not made.
      EXPECT_TRUE(state == committed || state == pendingReview || state == cancelled) << rawValue(state);
      if (kind == 'L') {
        const std::string memoryID = coordinator.localRecordID(proposal.metadata).rawValue();
        const bool stored = outcomeOf([&] { (void)program.store.load<ContextRecord>(memoryID, kOwner); }) == "accepted";
        EXPECT_EQ(stored, state == committed);
        if (stored) {
          EXPECT_EQ(program.store.loadVersioned<ContextRecord>(memoryID, kOwner).revision, 1);
        }
      } else {
        const std::string& row = reported.forgets.at(id);
        const bool rowGone = outcomeOf([&] { (void)program.store.load<ContextRecord>(row, kOwner); }) != "accepted";
        EXPECT_EQ(rowGone, state == committed);
        EXPECT_EQ(coordinator.tombstoneIndex().contains("local-personal", row), state == committed);
      }
    }
  }
  EXPECT_GE(reported.savedInChild.size(), 3u);

  // Long after: nothing that was not committed keeps its content, and no proposal is left unsettled.
  const Date later = SystemClock::shared().wallNow().adding(3600 + MemoryWriteCoordinator::effectUnknownRetention + 1);
  Program future(location.url, statePath, [later] { return later; });
  ASSERT_TRUE(future.started);
  for (std::optional<MemoryProposalMaintenanceCursor> cursor;;) {
    const auto page = future.coordinator->maintainProposalLifecycle(cursor);
    if (!(cursor = page.nextCursor)) break;
  }
  for (const ContextRecord& record : future.store.list<ContextRecord>(kOwner, 10'000, 0)) {
    if (record.sourceID != memory_digest::proposalTag) continue;
    EXPECT_EQ(record.content, "") << record.id.rawValue();
    const auto metadata = MemoryProposalMetadata::decode(record.provenance);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->state, committed) << record.id.rawValue();
  }
}

}  // namespace
}  // namespace roridud::memory_test
