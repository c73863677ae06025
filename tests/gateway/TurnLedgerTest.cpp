#include "gateway/TurnLedger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/async/ManualExecutor.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"
#include "support/FifoInPlace.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using State = TurnLedger::InsertionState;

const TurnReference kLedgerTurn{*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 3, TurnMode::dictate};

TurnFinalResult resultFor(const TurnReference& turn, std::string resultID = "result-1") {
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.resultID = std::move(resultID);
  result.authoritative = true;
  result.complete = true;
  return result;
}

class TurnLedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path url() const { return home_.path() / "Library/Application Support/Roridud/turn-ledger.json"; }

  json::Value stored() const { return json::parse(toString(SecureLocalFile::read(url(), 65'536))); }

  void writeStored(const std::string& text) const {
    SecureLocalFile::prepareOwnerOnlyDirectory(url().parent_path());
    SecureLocalFile::atomicWrite(asBytes(text), url(), 65'536);
  }

  // A ledger whose turn has one accepted result.
  TurnLedger acceptedLedger() const {
    TurnLedger ledger(url());
    ledger.startTurn(kLedgerTurn);
    EXPECT_TRUE(ledger.accept(resultFor(kLedgerTurn)));
    return ledger;
  }

  testing::TemporaryHome home_;
};

TEST_F(TurnLedgerTest, StartsATurnAndWritesItOwnerOnly) {
  TurnLedger ledger(url());
  EXPECT_FALSE(ledger.current());
  EXPECT_FALSE(std::filesystem::exists(url()));
  ledger.startTurn(kLedgerTurn);
  EXPECT_EQ(stored(), (json::Value{{"turn", {{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, {"generation", 3}, {"mode", "dictate"}}},
                                   {"nextAudioSequence", 0},
                                   {"audioBytes", 0},
                                   {"insertion", "ready"},
                                   {"acceptedResultIDs", json::Value::array()}}));
  struct stat info {};
  ASSERT_EQ(::stat(url().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(url().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TurnLedgerTest, NumbersAudioFramesInMemoryOnly) {
  TurnLedger ledger(url());
  EXPECT_FALSE(ledger.nextAudioFrame(960)) << "no turn yet";
  ledger.startTurn(kLedgerTurn);
  EXPECT_FALSE(ledger.nextAudioFrame(0));
  const auto first = ledger.nextAudioFrame(960);
  const auto second = ledger.nextAudioFrame(480);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->turn, kLedgerTurn);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_EQ(ledger.current()->nextAudioSequence, 2u);
  EXPECT_EQ(ledger.current()->audioBytes, 1'440);
  EXPECT_EQ(stored()["nextAudioSequence"], 0);
  EXPECT_EQ(stored()["audioBytes"], 0);
  ledger.cancel();
  EXPECT_FALSE(ledger.nextAudioFrame(960));
  EXPECT_EQ(stored()["audioBytes"], 1'440) << "the next persisted change carries the counters";
}

TEST_F(TurnLedgerTest, AcceptsOneAuthoritativeCompleteResultOfTheCurrentTurn) {
  struct Case {
    const char* name;
    std::function<void(TurnFinalResult&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as given", [](TurnFinalResult&) {}, true},
      {"empty id", [](TurnFinalResult& r) { r.resultID.clear(); }, false},
      {"257-byte id", [](TurnFinalResult& r) { r.resultID = std::string(257, 'r'); }, false},
      {"256-byte id", [](TurnFinalResult& r) { r.resultID = std::string(256, 'r'); }, true},
      {"not authoritative", [](TurnFinalResult& r) { r.authoritative = false; }, false},
      {"not complete", [](TurnFinalResult& r) { r.complete = false; }, false},
      {"another generation", [](TurnFinalResult& r) { r.generation = 4; }, false},
      {"another turn", [](TurnFinalResult& r) { r.turnID = Uuid::random(); }, false},
  };
  for (const auto& c : cases) {
    TurnLedger ledger(std::nullopt);
    ledger.startTurn(kLedgerTurn);
    TurnFinalResult result = resultFor(kLedgerTurn);
    c.change(result);
    EXPECT_EQ(ledger.accept(result), c.accepted) << c.name;
  }
  TurnLedger ledger = acceptedLedger();
  EXPECT_EQ(stored()["acceptedResultIDs"], json::Value::array({"result-1"}));
  EXPECT_FALSE(ledger.accept(resultFor(kLedgerTurn))) << "a second accept, even of the same id";
  EXPECT_FALSE(ledger.accept(resultFor(kLedgerTurn, "result-2")));
  ledger.cancel();
  TurnLedger fresh(std::nullopt);
  fresh.startTurn(kLedgerTurn);
  fresh.cancel();
  EXPECT_FALSE(fresh.accept(resultFor(kLedgerTurn))) << "after cancel";
}

TEST_F(TurnLedgerTest, AnswersFallbackWinnerAndCurrentTurnQuestions) {
  TurnLedger ledger(std::nullopt);
  EXPECT_FALSE(ledger.canFallback(kLedgerTurn));
  ledger.startTurn(kLedgerTurn);
  EXPECT_TRUE(ledger.canFallback(kLedgerTurn));
  EXPECT_FALSE(ledger.canFallback(TurnReference{kLedgerTurn.id, kLedgerTurn.generation, TurnMode::agent}));
  const auto identity = VoiceTurnResultIdentity::make(resultFor(kLedgerTurn));
  ASSERT_TRUE(identity);
  EXPECT_FALSE(ledger.ownsAcceptedWinner(*identity));
  ASSERT_TRUE(ledger.accept(resultFor(kLedgerTurn)));
  EXPECT_FALSE(ledger.canFallback(kLedgerTurn));
  EXPECT_TRUE(ledger.ownsAcceptedWinner(*identity));
  EXPECT_FALSE(ledger.ownsAcceptedWinner(*VoiceTurnResultIdentity::make(resultFor(kLedgerTurn, "other"))));
  EXPECT_TRUE(ledger.isCurrent(kLedgerTurn.id, 3));
  {
    // "é" composed when accepted, decomposed in the identity: the same identifier.
    TurnLedger composed(std::nullopt);
    composed.startTurn(kLedgerTurn);
    ASSERT_TRUE(composed.accept(resultFor(kLedgerTurn, "r-\xc3\xa9")));
    EXPECT_TRUE(composed.ownsAcceptedWinner(*VoiceTurnResultIdentity::make(resultFor(kLedgerTurn, "r-e\xcc\x81"))));
  }
  EXPECT_FALSE(ledger.isCurrent(kLedgerTurn.id, 2));
  ASSERT_TRUE(ledger.beginInsertion());
  EXPECT_FALSE(ledger.ownsAcceptedWinner(*identity));
  ledger.cancel();
  EXPECT_TRUE(ledger.isCurrent(kLedgerTurn.id, 3)) << "in every state";

  TurnLedger agent(std::nullopt);
  agent.startTurn(TurnReference{kLedgerTurn.id, 3, TurnMode::agent});
  EXPECT_TRUE(agent.isCurrent(kLedgerTurn.id, 3)) << "whatever the mode";
}

TEST_F(TurnLedgerTest, InsertionMovesFromReadyThroughInsertingToItsEnd) {
  {
    TurnLedger ledger(url());
    ledger.startTurn(kLedgerTurn);
    EXPECT_FALSE(ledger.beginInsertion()) << "without an accepted result";
  }
  TurnLedger ledger = acceptedLedger();
  ledger.finishInsertion(State::inserted);
  EXPECT_EQ(stored()["insertion"], "ready") << "finishing without a begun insertion writes nothing";
  ASSERT_TRUE(ledger.beginInsertion());
  EXPECT_EQ(stored()["insertion"], "inserting");
  EXPECT_FALSE(ledger.beginInsertion());
  EXPECT_FALSE(ledger.nextAudioFrame(10));
  ledger.finishInsertion(State::inserted);
  EXPECT_EQ(stored()["insertion"], "inserted");
  ledger.finishInsertion(State::failed);
  EXPECT_EQ(ledger.current()->insertion, State::inserted);
  ledger.cancel();
  EXPECT_EQ(stored()["insertion"], "cancelled");
  ledger.startTurn(TurnReference{kLedgerTurn.id, 4, TurnMode::dictate});
  EXPECT_EQ(ledger.current()->insertion, State::ready);
}

// With a writer a new turn, an accepted result and a cancellation reach the file there, later; the insertion's mark
// is written at once, and nothing still queued before it lands after it.
TEST_F(TurnLedgerTest, AWriterTakesTheTurnsOtherChangesAndNeverWritesOverTheInsertionsMark) {
  ManualExecutor writer;
  TurnLedger ledger(url(), &writer);
  ledger.startTurn(kLedgerTurn);
  EXPECT_FALSE(std::filesystem::exists(url()));
  writer.runUntilIdle();
  EXPECT_EQ(stored()["insertion"], "ready");

  const TurnReference next{kLedgerTurn.id, 4, TurnMode::dictate};
  ledger.startTurn(next);
  ASSERT_TRUE(ledger.accept(resultFor(next)));
  ASSERT_TRUE(ledger.beginInsertion());
  EXPECT_EQ(stored()["insertion"], "inserting");
  EXPECT_EQ(stored()["turn"]["generation"], 4);
  writer.runUntilIdle();
  EXPECT_EQ(stored()["insertion"], "inserting") << "a queued snapshot came after the mark";

  ledger.finishInsertion(State::inserted);
  EXPECT_EQ(stored()["insertion"], "inserted");
  ledger.cancel();
  EXPECT_EQ(stored()["insertion"], "inserted");
  writer.runUntilIdle();
  EXPECT_EQ(stored()["insertion"], "cancelled");
}

TEST_F(TurnLedgerTest, BeginInsertionRefusesWhenItsMarkCannotBeWritten) {
  TurnLedger ledger = acceptedLedger();
  // The folder is replaced by a symbolic link: the owner-only walk refuses it.
  const auto folder = url().parent_path();
  std::filesystem::rename(folder, home_.path() / "moved");
  std::filesystem::create_directory_symlink(home_.path() / "moved", folder);
  EXPECT_FALSE(ledger.beginInsertion());
  EXPECT_EQ(ledger.current()->insertion, State::ready);
  std::filesystem::remove(folder);
  std::filesystem::rename(home_.path() / "moved", folder);
  EXPECT_TRUE(ledger.beginInsertion());
  EXPECT_EQ(stored()["insertion"], "inserting");
}

TEST_F(TurnLedgerTest, LoadsTheStoredTurnAndResolvesAnInsertionUnderWay) {
  {
    TurnLedger ledger = acceptedLedger();
    ASSERT_TRUE(ledger.beginInsertion());
  }
  TurnLedger reopened(url());
  ASSERT_TRUE(reopened.current());
  EXPECT_EQ(reopened.current()->turn, kLedgerTurn);
  EXPECT_EQ(reopened.current()->insertion, State::ambiguous);
  EXPECT_EQ(reopened.current()->acceptedResultIDs, std::set<std::string>{"result-1"});
  EXPECT_EQ(stored()["insertion"], "ambiguous") << "rewritten at once";

  json::Value document = stored();
  document["insertion"] = "inserted";
  document["turn"]["id"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  document["extra"] = true;
  writeStored(json::write(document));
  TurnLedger inserted(url());
  ASSERT_TRUE(inserted.current());
  EXPECT_EQ(inserted.current()->insertion, State::inserted);
  EXPECT_EQ(stored()["turn"]["id"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST_F(TurnLedgerTest, AnUnusableFileGivesAnEmptyLedger) {
  const json::Value good{{"turn", {{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, {"generation", 3}, {"mode", "dictate"}}},
                         {"nextAudioSequence", 0},
                         {"audioBytes", 0},
                         {"insertion", "ready"},
                         {"acceptedResultIDs", json::Value::array()}};
  std::vector<std::pair<std::string, std::string>> documents;
  for (const char* key : {"turn", "nextAudioSequence", "audioBytes", "insertion", "acceptedResultIDs"}) {
    json::Value missing = good;
    missing.erase(key);
    documents.emplace_back(std::string("without ") + key, json::write(missing));
  }
  json::Value badState = good;
  badState["insertion"] = "pasting";
  documents.emplace_back("unknown insertion", json::write(badState));
  json::Value badMode = good;
  badMode["turn"]["mode"] = "dictation";
  documents.emplace_back("unknown mode", json::write(badMode));
  json::Value negative = good;
  negative["nextAudioSequence"] = -1;
  documents.emplace_back("negative sequence", json::write(negative));
  documents.emplace_back("torn", json::write(good).substr(0, 40));
  documents.emplace_back("oversized", json::write(good) + std::string(70'000, ' '));
  SecureLocalFile::prepareOwnerOnlyDirectory(url().parent_path());
  for (const auto& [name, text] : documents) {
    std::ofstream(url(), std::ios::trunc) << text;
    std::filesystem::permissions(url(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TurnLedger ledger(url());
    EXPECT_FALSE(ledger.current()) << name;
  }
  writeStored(json::write(good));
  ASSERT_TRUE(TurnLedger(url()).current()) << "the well-formed document loads";
  std::filesystem::permissions(url(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
  EXPECT_FALSE(TurnLedger(url()).current()) << "a file others may read";
}

TEST_F(TurnLedgerTest, InMemoryLedgerTouchesNoFile) {
  TurnLedger ledger(std::nullopt);
  ledger.startTurn(kLedgerTurn);
  ASSERT_TRUE(ledger.accept(resultFor(kLedgerTurn)));
  EXPECT_TRUE(ledger.beginInsertion());
  ledger.finishInsertion(State::inserted);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// A writer killed at arbitrary points of its writes: the file reopens as the last state the writer acknowledged
// or the one it was writing when it died, never torn and never older.
TEST_F(TurnLedgerTest, SurvivesAKillInTheMiddleOfAWrite) {
  const std::string resultID(200, 'r');
  // Each persisted state as one number: twice the generation, plus one once its result is accepted.
  const auto stateCode = [](std::uint32_t generation, bool accepted) -> std::uint64_t {
    return 2ull * generation + (accepted ? 1 : 0);
  };
  std::mt19937 random(20261214);
  for (int round = 0; round < 12; ++round) {
    int acknowledgements[2];
    ASSERT_EQ(::pipe(acknowledgements), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acknowledgements[0]);
      TurnLedger ledger(url());
      const auto acknowledge = [&](std::uint64_t code) {
        if (::write(acknowledgements[1], &code, sizeof code) != sizeof code) ::_exit(1);
      };
      for (std::uint32_t generation = 1;; ++generation) {
        const TurnReference turn{kLedgerTurn.id, generation, TurnMode::dictate};
        ledger.startTurn(turn);
        acknowledge(stateCode(generation, false));
        if (!ledger.accept(resultFor(turn, resultID))) ::_exit(2);
        acknowledge(stateCode(generation, true));
      }
    }
    ::close(acknowledgements[1]);
    // Let the child get through a random number of changes, then kill it wherever it is.
    const int changes = std::uniform_int_distribution<int>(1, 80)(random);
    std::uint64_t code = 0;
    for (int i = 0; i < changes; ++i) ASSERT_EQ(::read(acknowledgements[0], &code, sizeof code), sizeof code);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    // Acknowledgements still in the pipe were written before the kill too.
    std::uint64_t lastAcknowledged = code;
    while (::read(acknowledgements[0], &code, sizeof code) == sizeof code) lastAcknowledged = code;
    ::close(acknowledgements[0]);

    TurnLedger reopened(url());
    ASSERT_TRUE(reopened.current()) << "round " << round;
    const auto& state = *reopened.current();
    EXPECT_EQ(state.turn.id, kLedgerTurn.id);
    EXPECT_EQ(state.insertion, State::ready);
    ASSERT_LE(state.acceptedResultIDs.size(), 1u);
    if (!state.acceptedResultIDs.empty()) {
      EXPECT_EQ(*state.acceptedResultIDs.begin(), resultID);
    }
    const std::uint64_t reopenedCode = stateCode(state.turn.generation, !state.acceptedResultIDs.empty());
    EXPECT_GE(reopenedCode, lastAcknowledged) << "round " << round << ": an acknowledged write was lost";
    EXPECT_LE(reopenedCode, lastAcknowledged + 1) << "round " << round << ": a state never written";
  }
}

TEST_F(TurnLedgerTest, AFifoInPlaceOfTheLedgerFileIsNotWaitedFor) {
  SecureLocalFile::prepareOwnerOnlyDirectory(url().parent_path());
  testing::expectNoWaitOnFifo(url(), [&] { EXPECT_FALSE(TurnLedger(url()).current()); });
}

}  // namespace
}  // namespace roridud
