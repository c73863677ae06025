// A QA run may be killed at any instant. These loops kill a child in the middle of its writes, at a different
// point each round, and then look at what it left: the preference journal must give the owner's value back, and
// a document written once must be whole or absent.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "qa/LongDictationQAResultExport.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "qa/SignedAppObserverV2DurablePreference.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace qa_kill_loop_test {

namespace fs = std::filesystem;
using P = SignedAppObserverV2DurablePreference;
using Guard = SignedAppObserverV2DurablePreferenceGuard;

const Date kNow = Date::fromUnixSeconds(1'800'000'000);

void ownerOnlyFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `work` in a child that reports one finished round through a pipe and goes on until it is killed some
// time (chosen by `round`) after that report. The wait for the report is bounded; the child's work never ends
// on its own.
void killDuring(int round, const std::function<void()>& work) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    bool reported = false;
    try {
      while (true) {
        work();
        if (!reported) {
          reported = ::write(report[1], "x", 1) == 1;
        }
      }
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(report[1]);
  struct pollfd ready{report[0], POLLIN, 0};
  const int seen = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(testing::processBudget).count()));
  char byte = 0;
  const bool worked = seen == 1 && ::read(report[0], &byte, 1) == 1;
  ::close(report[0]);
  if (worked) {
    std::mt19937 pick(static_cast<unsigned>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(pick)));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(worked) << "the child never finished a round (status " << status << ")";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
}

// A driver that keeps changing the owner's voice, each change authorized first, killed anywhere: the next launch
// puts the owner's voice back, removes the journal and leaves no temporary of it behind.
TEST(QAKillLoopTest, APreferenceJournalKilledAnywhereGivesTheOwnersValueBack) {
  constexpr int kRounds = 24;
  const std::vector<std::string> driverValues = {"male.primary", "female.primary", "male.secondary"};
  for (int round = 0; round < kRounds; ++round) {
    testing::TemporaryDirectory home;
    const fs::path recovery = home.path() / "Recovery";
    const fs::path store = home.path() / "store" / "voice";
    ownerOnlyFolder(store.parent_path());
    SecureLocalFile::atomicWrite(asBytes("female.original"), store, 64);
    const auto current = [&](P) -> std::optional<std::string> { return readText(store); };
    const auto restore = [&](P, const std::string& value) {
      SecureLocalFile::atomicWrite(asBytes(value), store, 64);
      return true;
    };
    SignedAppObserverV2DriverBinding binding;
    binding.campaignID = "observer-campaign.1";
    binding.nonce = std::string(64, 'a');
    binding.scenarioPlanSHA256 = std::string(64, 'b');
    Guard guard(binding, recovery, [] { return kNow; });
    killDuring(round, [&, next = std::size_t{0}]() mutable {
      const std::string value = driverValues[next++ % driverValues.size()];
      guard.authorizeMutation(P::ownerVoiceProfile, *current(P::ownerVoiceProfile), value);
      (void)restore(P::ownerVoiceProfile, value);
    });
    if (HasFatalFailure()) return;
    const auto recovered = Guard::recoverAtLaunch(recovery, kNow, current, restore);
    ASSERT_TRUE(recovered.has_value()) << "round " << round;
    EXPECT_TRUE(recovered->superseded.empty()) << "round " << round << ": a driver's value taken for the owner's";
    EXPECT_EQ(readText(store), "female.original") << "round " << round;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(recovery)) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << ::testing::PrintToString(left);
  }
}

// An export of a long dictation, megabytes of text, killed anywhere: each name it was given holds the whole
// document or nothing.
TEST(QAKillLoopTest, ALongDictationExportKilledAnywhereLeavesTheWholeDocumentOrNothing) {
  constexpr int kRounds = 8;
  TurnFinalResult merged;
  merged.finalText = std::string(1'500'000, 'w');
  merged.rawText = std::string(1'500'000, 'r');
  for (int round = 0; round < kRounds; ++round) {
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    const fs::path folder = home / "qa";
    ownerOnlyFolder(folder);
    killDuring(round, [&, next = 0]() mutable {
      const fs::path out = folder / ("result-" + std::to_string(next++) + ".json");
      const auto state = LongDictationQAResultExportState::arm({{"RORIDUD_LONGFORM_QA_RESULT_EXPORT", out.string()}},
                                                               home, [](std::string_view) {});
      if (!state->exportAssembly(merged, 3, kNow, [](std::string_view) {})) throw std::runtime_error("not exported");
    });
    if (HasFatalFailure()) return;
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      ASSERT_TRUE(name.starts_with("result-")) << "round " << round << ": " << name << " left behind";
      const std::string text = readText(entry.path());
      try {
        const json::Value document = json::parse(text);
        EXPECT_EQ(document.at("final_text").get<std::string>().size(), merged.finalText.size()) << name;
        ++whole;
      } catch (const std::exception&) {
        ADD_FAILURE() << "round " << round << ": " << name << " torn at " << text.size() << " bytes";
      }
    }
    EXPECT_GE(whole, 1) << "round " << round << ": the round the child reported is there";
  }
}

// A campaign's result claimed empty at load and replaced whole at its finish, killed anywhere: each name holds the
// empty owner-only claim or the whole document, and a staged copy left by a kill between its link and its rename is
// whole and hidden.
TEST(QAKillLoopTest, AClaimedResultKilledAnywhereHoldsTheEmptyClaimOrTheWholeDocument) {
  constexpr int kRounds = 8;
  const std::string document = "{\"text\":\"" + std::string(3'000'000, 'd') + "\"}";
  for (int round = 0; round < kRounds; ++round) {
    testing::TemporaryDirectory root;
    const fs::path folder = root.path() / "campaign";
    ownerOnlyFolder(folder);
    killDuring(round, [&, next = 0]() mutable {
      qa::WrittenOnceFile::claimEmpty(folder / ("result-" + std::to_string(next++) + ".json"))
          ->writeOnce(asBytes(document), static_cast<std::int64_t>(document.size()));
    });
    if (HasFatalFailure()) return;
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      const bool staged = name.starts_with(".result-") && name.ends_with(".tmp");
      ASSERT_TRUE(name.starts_with("result-") || staged) << "round " << round << ": " << name << " left behind";
      const auto mode = fs::status(entry.path()).permissions();
      EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << "round " << round << ": " << name;
      const std::string text = readText(entry.path());
      if (text.empty() && !staged) continue;
      EXPECT_EQ(text.size(), document.size()) << "round " << round << ": " << name << " torn";
      whole += staged ? 0 : 1;
    }
    EXPECT_GE(whole, 1) << "round " << round << ": the round the child reported is there";
  }
}

}  // namespace qa_kill_loop_test
}  // namespace roridud
