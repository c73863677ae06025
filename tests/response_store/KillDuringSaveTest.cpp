// A process killed while it saves the response mode and the last responses: every reopening finds the old or the
// new content, never a torn file, and the next save clears what the dead writer left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "StoreFixtures.hpp"
#include "base/SecureLocalFile.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// Environment variables that turn a re-executed copy of this test program into the saver; where
// the first is unset, the saver's code returns at once and the tests run as usual.
constexpr const char* killedSaverHome = "RORIDUD_KILLED_SAVER_HOME";
constexpr const char* killedSaverDelay = "RORIDUD_KILLED_SAVER_DELAY_US";
// Exit status of a saver that gets through all its rounds alive. The parent demands an end by
// SIGKILL, so this status fails its round.
constexpr int killedSaverNeverKilled = 3;
// This object and the next are initialized in order of definition, so they must stay above
// killedSaverRan, whose initializer already uses them.
const OwnerID killedSaverOwner("owner-1");
const ResponsePrivacyEpoch killedSaverEpoch("privacy-1-open");

std::shared_ptr<LastResponseEncryptedFilePersistence> killedSaverFile(testing::SimulatedKeychain& keychain) {
  // Parent and child plant the same 32 bytes, so the parent can open what the child encrypted.
  keychain.plant(Bytes(32, 0x42));
  return std::make_shared<LastResponseEncryptedFilePersistence>(LastResponseEncryptedFilePersistence::defaultRootURL(),
                                                                keychain.provider);
}

std::unique_ptr<LastResponseBuffer> killedSaverBuffer(testing::SimulatedKeychain& keychain) {
  return std::make_unique<LastResponseBuffer>(killedSaverOwner, killedSaverEpoch, killedSaverFile(keychain));
}

// SIGKILL cannot be caught and runs no destructors, so a save is cut off wherever it stands,
// without any cleanup.
void killNow(int) { ::kill(::getpid(), SIGKILL); }

// The child: saves both files over and over until a timer kills it, wherever it is.
const bool killedSaverRan = [] {
  const char* home = testing::childAction(killedSaverHome);
  if (home == nullptr) return false;
  testing::SimulatedKeychain keychain;
  ResponseModeStore modes(std::make_shared<ResponseModeFilePersistence>(ResponseModeFilePersistence::defaultURL()));
  auto buffer = killedSaverBuffer(keychain);
  ::signal(SIGALRM, killNow);
  // The interval stays zero, so the alarm fires once. The delay is in microseconds and must stay
  // below 1,000,000; the parent's longest is 2,000 + 11 * 1,700 = 20,700.
  itimerval timer{};
  timer.it_value.tv_usec = std::atoi(testing::childAction(killedSaverDelay));
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  const std::string padding(4000, 'x');
  for (int round = 0; round < 1'000'000; ++round) {
    // Alternating between two modes makes each round after the first a real change of mode.
    modes.set(round % 2 == 0 ? ResponseMode::silent : ResponseMode::automatic);
    buffer->store(testing::storedAnswer("answer-" + std::to_string(round), ResponseOutcome::answer,
                                        ResponseSensitivity::publicData, "Round " + std::to_string(round) + " " + padding));
  }
  ::_exit(killedSaverNeverKilled);
}();

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  // With an error code, a folder that does not exist gives an empty list instead of an exception.
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) {
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename());
  }
  return names;
}

TEST(KillDuringSave, ReopeningFindsTheOldOrTheNewFileNeverATornOne) {
  testing::TemporaryHome home;
  testing::SimulatedKeychain keychain;
  std::uint64_t lastGeneration = 1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto ending = testing::runReexecutedChild(
        {{killedSaverHome, home.path().string()}, {killedSaverDelay, std::to_string(2'000 + round * 1'700)}});
    ASSERT_TRUE(ending.signaled && ending.signal == SIGKILL) << "exited " << ending.status;

    ResponseModeStore modes(std::make_shared<ResponseModeFilePersistence>(ResponseModeFilePersistence::defaultURL()));
    EXPECT_TRUE(modes.isHealthy());
    EXPECT_GE(modes.snapshot().generation, lastGeneration);
    // The saver and the parent set only silent and automatic, so fullySilent would be a mode
    // nobody saved.
    EXPECT_NE(modes.snapshot().mode, ResponseMode::fullySilent);
    lastGeneration = modes.snapshot().generation;

    auto buffer = killedSaverBuffer(keychain);
    EXPECT_TRUE(buffer->isHealthy());
    // The saver stores only plain answers, and the buffer keeps at most two of that class.
    EXPECT_LE(buffer->recent().size(), 2u);

    // The next writer removes the dead writer's temporaries.
    modes.set(modes.snapshot().mode == ResponseMode::silent ? ResponseMode::automatic : ResponseMode::silent);
    // The parent's own save counts too: the next round must not find a generation older than this
    // one.
    lastGeneration = modes.snapshot().generation;
    buffer->store(testing::storedAnswer("answer-parent"));
    EXPECT_EQ(leftovers(ResponseModeFilePersistence::defaultURL().parent_path()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(LastResponseEncryptedFilePersistence::defaultRootURL()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace roridud
