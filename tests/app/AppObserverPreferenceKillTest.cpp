#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "app/AppObserverPreferences.hpp"
#include "base/async/ManualClock.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "support/KilledChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace app_observer_preference_kill_test {

namespace fs = std::filesystem;
using P = SignedAppObserverV2DurablePreference;

constexpr const char* kKillHomeVariable = "RORIDUD_OBSERVER_PREFERENCE_KILL_HOME";
constexpr const char* kOwner = "owner-observer";
const Date kKillNow = Date::fromUnixSeconds(1'800'000'000);

// The owner's two preferences as the application keeps them on disk.
struct OwnerStores {
  explicit OwnerStores(const fs::path& home)
      : modes(std::make_shared<ResponseModeFilePersistence>(home / "response-mode.json")),
        voices(AppVoiceRuntime::awaitingCatalog(
            kOwner, std::make_shared<VoicePreferenceFilePersistence>(home / "voices"), clock)) {}

  AppObserverPreferences preferences() {
    return AppObserverPreferences({&modes, voices.get(), nullptr, nullptr, nullptr, [] { return kKillNow; }});
  }

  ManualClock clock{kKillNow};
  ResponseModeStore modes;
  std::unique_ptr<AppVoiceRuntime> voices;
};

SignedAppObserverV2DriverBinding killBinding() {
  SignedAppObserverV2DriverBinding binding;
  binding.campaignID = "observer-campaign.1";
  binding.nonce = std::string(64, 'a');
  binding.scenarioPlanSHA256 = std::string(64, 'b');
  return binding;
}

// Runs only as the child of the kill loop: a driver's two preference changes, each journaled before it is made,
// each step reported to the parent once it has returned; then it waits to be killed.
TEST(AppObserverPreferenceKill, DISABLED_ChildChangesTheOwnersPreferences) {
  const char* home = std::getenv(kKillHomeVariable);
  ASSERT_NE(home, nullptr);
  OwnerStores stores{fs::path(home)};
  AppObserverPreferences preferences = stores.preferences();
  SignedAppObserverV2DurablePreferenceGuard guard(killBinding(), fs::path(home) / "Recovery",
                                                  [] { return kKillNow; });
  testing::reportToParent("ready");
  guard.authorizeMutation(P::responseMode, *preferences.value(P::responseMode), "silent");
  testing::reportToParent("journaled response mode");
  stores.modes.set(ResponseMode::silent);
  testing::reportToParent("response mode silent");
  guard.authorizeMutation(P::ownerVoiceProfile, *preferences.value(P::ownerVoiceProfile), "male.primary");
  testing::reportToParent("journaled voice");
  (void)stores.voices->selectOwnerProfile(VoiceProfileID::malePrimary, kKillNow);
  testing::reportToParent("voice male.primary");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// SIGKILL at points spread over a driver's preference changes; after each, the next start's recovery leaves the
// owner's values in force and the journal gone, never the driver's values.
TEST(AppObserverPreferenceKill, TheNextStartRestoresTheOwnersValuesWhereverTheDriverWasKilled) {
  std::mt19937 random(20261229);
  std::uniform_int_distribution<int> delayMicroseconds(0, 3000);
  int reachedEveryStep = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TemporaryDirectory home;
    const std::size_t wanted = 1 + static_cast<std::size_t>(round % 5);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = testing::startReportingChild(
        "AppObserverPreferenceKill.DISABLED_ChildChangesTheOwnersPreferences", kKillHomeVariable,
        home.path().string(), ends[1]);
    ASSERT_GE(child, 0);
    ::close(ends[1]);
    const auto reports = testing::readReportsKillingAfter(child, ends[0], wanted,
                                                          std::chrono::microseconds(delayMicroseconds(random)));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    ASSERT_GE(reports.size(), wanted);
    if (reports.size() == 5) ++reachedEveryStep;

    // The next start: the same files, the launch's recovery.
    OwnerStores next(home.path());
    AppObserverPreferences preferences = next.preferences();
    (void)preferences.recoverAtLaunch(home.path() / "Recovery", kKillNow.adding(5));
    EXPECT_EQ(preferences.value(P::responseMode), "auto") << reports.back();
    EXPECT_EQ(preferences.value(P::ownerVoiceProfile), "female.original") << reports.back();
    EXPECT_FALSE(fs::exists(home.path() / "Recovery" / SignedAppObserverV2DurablePreferenceJournal::kFileName))
        << reports.back();
    // And a start after that finds nothing to do.
    EXPECT_EQ(preferences.recoverAtLaunch(home.path() / "Recovery", kKillNow.adding(6)), std::nullopt);
  }
  EXPECT_GE(reachedEveryStep, 1) << "some rounds were killed after both changes";
}

// A journal that outlived its day is removed and restores nothing: the values stay as they are.
TEST(AppObserverPreferenceKill, AnExpiredJournalIsRemovedWithoutRestoring) {
  testing::TemporaryDirectory home;
  OwnerStores stores(home.path());
  AppObserverPreferences preferences = stores.preferences();
  SignedAppObserverV2DurablePreferenceGuard guard(killBinding(), home.path() / "Recovery", [] { return kKillNow; });
  guard.authorizeMutation(P::responseMode, "auto", "silent");
  stores.modes.set(ResponseMode::silent);
  EXPECT_EQ(preferences.recoverAtLaunch(home.path() / "Recovery", kKillNow.adding(86'400)), std::nullopt)
      << "nothing restored, nothing logged";
  EXPECT_EQ(preferences.value(P::responseMode), "silent");
  EXPECT_FALSE(fs::exists(home.path() / "Recovery" / SignedAppObserverV2DurablePreferenceJournal::kFileName));
}

}  // namespace app_observer_preference_kill_test
}  // namespace roridud
