/*
 * Drives the voice runtime from its two inputs, a voice catalog and the owner's stored preference,
 * to its answers: the menu, the voice resolved for a speech attempt and the health of persistence.
 * The fixture builds its runtimes over one temporary directory and one manual clock, so a second
 * runtime in a test reads what the first one saved, and moving the clock moves time for a runtime
 * already built. Tests usually select a voice first and then compare menu and resolution, because
 * a choice can be stored while its voice may not be spoken. The later tests settle a catalog while
 * another thread reads, and rebuild a runtime from real files and permissions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/Sha256Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/VoicePreferenceFilePersistence.hpp"
#include "speech/VoiceProfileControlPresentation.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using A = VoiceProfileAvailability;
using Menu = AppVoiceRuntime::MenuSnapshot;
using Entry = AppVoiceRuntime::MenuProfile;
using namespace std::chrono_literals;

// A previously resolved snapshot as a speech attempt carries it: only its voice and scope matter here.
ResolvedVoiceSnapshot requested(VoiceProfileID id, VoiceSelectionScope scope, std::uint64_t revision = 1) {
  ResolvedVoiceSnapshot snapshot;
  snapshot.profileID = id;
  snapshot.profileRevision = revision;
  snapshot.selectionScope = scope;
  return snapshot;
}

// Loads nothing, so a runtime over it starts from the default preference and looks healthy; only
// an attempt to save shows the failure. That lets a test tell a preference that was never stored
// from one that could not be stored.
class FailingSavePersistence final : public VoicePreferencePersisting {
 public:
  std::optional<VoicePreference> load(std::string_view) override { return std::nullopt; }
  void save(const VoicePreference&) override { throw std::runtime_error("disk full"); }
};

class AppVoiceRuntimeTest : public ::testing::Test {
 protected:
  // Wall time in milliseconds at which the fixture's certification starts. It ends 3,600,000 ms
  // later, so one hour on the manual clock covers the whole window.
  static constexpr std::int64_t verifiedMs = 1'765'000'000'000;
  static constexpr std::int64_t endMs = verifiedMs + 3'600'000;

  // Without a persistence argument the preference goes to a file under the fixture's directory.
  // Two calls in one test therefore share that file, which is how a test plays a restart. The
  // clock belongs to the fixture and is read again on later calls, so tests can move time after
  // the runtime is made.
  std::unique_ptr<AppVoiceRuntime> runtime(const AppVoiceRuntime::CatalogLoader& loader,
                                           std::shared_ptr<VoicePreferencePersisting> persistence = nullptr) {
    if (!persistence) persistence = std::make_shared<VoicePreferenceFilePersistence>(temporary.path() / "prefs");
    return AppVoiceRuntime::production("owner_a", loader, std::move(persistence), clock);
  }
  AppVoiceRuntime::CatalogLoader certifiedMaleLoader() {
    // The loader holds `this` and hands out the fixture's shared lifetime, so it must not be
    // called after the fixture is gone.
    return [this] { return voice_test::certifiedMaleCatalog(lifetime); };
  }

  testing::TemporaryDirectory temporary;
  // The wall reading is the start of certification, and the last argument is the continuous
  // reading, 1000 s. The lifetime below begins at 1'000'000'000'000 ns, the same 1000 s, so both
  // clocks agree at the start of a test. Change one of them and the other has to follow, or the
  // voice would not start at the beginning of its window.
  ManualClock clock{Date::fromUnixSeconds(static_cast<double>(verifiedMs) / 1000.0), 1000s, 1000s};
  std::shared_ptr<VoiceProfileCertificationLifetime> lifetime =
      VoiceProfileCertificationLifetime::make(verifiedMs, 1'000'000'000'000, endMs, 0);
};

TEST_F(AppVoiceRuntimeTest, MenuOfTheBuiltInCatalogWithAndWithoutDurability) {
  const Menu expectedHealthy{VoiceProfileID::femaleOriginal,
                             "原声女声",
                             A::certified,
                             1,
                             true,
                             {Entry{VoiceProfileID::femaleOriginal, "原声女声", A::certified, true},
                              Entry{VoiceProfileID::malePrimary, "男声", A::unavailable, false}}};
  EXPECT_EQ(runtime(AppVoiceRuntime::builtInCatalogLoader())->menuSnapshot(), expectedHealthy);

  // A rejected catalog falls back to the built-in one, so the menu differs in the health flag
  // alone. The same expectation serves again below for an unusable preference file: the menu
  // reports that settings are not durable, not which of the two inputs failed.
  Menu expectedRejected = expectedHealthy;
  expectedRejected.persistenceHealthy = false;
  const auto rejected = runtime([]() -> VoiceProfileCatalog { throw std::runtime_error("bad catalog"); });
  EXPECT_EQ(rejected->menuSnapshot(), expectedRejected);
  EXPECT_EQ(rejected->catalog(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));

  // An unusable preference file keeps choices in memory only.
  std::filesystem::create_directories(temporary.path() / "prefs");
  ::chmod((temporary.path() / "prefs").c_str(), 0700);
  // The file is named by the SHA-256 of the owner's ID, so the test must compute the same name to
  // plant a file that the runtime will find.
  const auto file = temporary.path() / "prefs" / (crypto::sha256Hex("owner_a") + ".voice-preference.json");
  std::ofstream(file) << "{}";
  ::chmod(file.c_str(), 0644);
  const auto volatileRuntime = runtime(AppVoiceRuntime::builtInCatalogLoader());
  EXPECT_EQ(volatileRuntime->menuSnapshot(), expectedRejected);
  // A default preference has revision 1 and a changed choice adds one, so the first selection
  // gives 2 even though it lives only in memory. The male voice is unavailable in this catalog and
  // may still be chosen; availability limits speaking, not choosing.
  EXPECT_EQ(volatileRuntime->selectOwnerProfile(VoiceProfileID::malePrimary, clock.wallNow()).revision, 2u);
  EXPECT_EQ(volatileRuntime->menuSnapshot().selectedID, VoiceProfileID::malePrimary);
}

TEST_F(AppVoiceRuntimeTest, ChoosingACandidateVoiceKeepsAnswersAsText) {
  // This catalog has a reference for the male voice but no certification, which makes the voice a
  // candidate rather than unavailable.
  const auto legacy = runtime([] { return VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2); });
  EXPECT_EQ(legacy->selectOwnerProfile(VoiceProfileID::malePrimary, clock.wallNow()).revision, 2u);
  const Menu menu = legacy->menuSnapshot();
  EXPECT_EQ(menu.selectedID, VoiceProfileID::malePrimary);
  EXPECT_EQ(menu.selectedAvailability, A::candidate);
  EXPECT_EQ(menu.preferenceRevision, 2u);
  EXPECT_TRUE(menu.profiles[1].selected);
  // No voice at all comes back, although the female voice is certified. Falling back to it would
  // answer in a voice the owner did not choose.
  EXPECT_EQ(legacy->resolveForSpeechAttempt("en", std::nullopt), std::nullopt);

  // The choice survived in the preference file.
  const auto reopened = runtime([] { return VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2); });
  EXPECT_EQ(reopened->menuSnapshot().selectedID, VoiceProfileID::malePrimary);
}

TEST_F(AppVoiceRuntimeTest, AnExpiredVoiceShowsAsCandidateAndIsNeverSpokenAgain) {
  const auto certified = runtime(certifiedMaleLoader());
  (void)certified->selectOwnerProfile(VoiceProfileID::malePrimary, clock.wallNow());
  EXPECT_EQ(certified->menuSnapshot().selectedAvailability, A::certified);
  const auto spoken = certified->resolveForSpeechAttempt("zh-CN", std::nullopt);
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->profileID, VoiceProfileID::malePrimary);
  // The attempt asked for "zh-CN"; the snapshot carries the normalized tag, so callers must not
  // expect their own spelling back.
  EXPECT_EQ(spoken->language, "zh-Hans");

  // 3600 s is exactly the length of the window, so this also pins the end as exclusive: at the
  // last instant itself the voice is already a candidate.
  clock.advance(3600s);
  EXPECT_EQ(certified->menuSnapshot().selectedAvailability, A::candidate);
  // By the wall clock the time is again 10 ms after verification and inside the window, yet the
  // voice stays refused. Turning the wall clock back must not revive an expired certification.
  clock.setWall(Date::fromUnixSeconds(static_cast<double>(verifiedMs + 10) / 1000.0));
  EXPECT_EQ(certified->resolveForSpeechAttempt("en", std::nullopt), std::nullopt);
  EXPECT_EQ(certified->menuSnapshot().profiles[1].availability, A::candidate);
  // Expiry touches the male voice only. A request that names the female voice at session scope
  // overrides the owner's stored male choice and is still answered.
  ASSERT_TRUE(certified->resolveForSpeechAttempt(
      "en", requested(VoiceProfileID::femaleOriginal, VoiceSelectionScope::session)));
}

TEST_F(AppVoiceRuntimeTest, RequestedScopeCarriesOnlyTheVoiceAndScope) {
  const auto certified = runtime(certifiedMaleLoader());
  // Revision 99 does not exist in the catalog. The answer below has revision 3, which shows that
  // the profile is looked up afresh and the old snapshot is not passed through.
  ResolvedVoiceSnapshot stale = requested(VoiceProfileID::malePrimary, VoiceSelectionScope::turn, 99);
  const auto turn = certified->resolveForSpeechAttempt("en", stale);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->profileID, VoiceProfileID::malePrimary);
  EXPECT_EQ(turn->profileRevision, 3u);
  EXPECT_EQ(turn->selectionScope, VoiceSelectionScope::turn);
  // At owner scope the voice named in the snapshot is ignored and the stored preference decides.
  // Nothing was selected here, so the default female voice comes back although the snapshot still
  // names the male one.
  stale.selectionScope = VoiceSelectionScope::owner;
  EXPECT_EQ(certified->resolveForSpeechAttempt("en", stale)->profileID, VoiceProfileID::femaleOriginal);
  // An attempt turns a language it cannot serve into an empty answer, while `resolve` below
  // reports its failure by throwing. Callers of the two need different handling.
  EXPECT_EQ(certified->resolveForSpeechAttempt("ja", stale), std::nullopt);
  EXPECT_THROW((void)certified->resolve("auto", std::nullopt, std::nullopt), VoiceProfileFailure);
}

TEST_F(AppVoiceRuntimeTest, AFailedSaveKeepsTheOldVoiceAndMarksSettingsNotDurable) {
  const auto failing = runtime(AppVoiceRuntime::builtInCatalogLoader(), std::make_shared<FailingSavePersistence>());
  // The load succeeded with no stored preference, and that counts as healthy. The flag falls only
  // once a save has failed.
  EXPECT_TRUE(failing->persistenceHealthy());
  EXPECT_EQ(voice_test::failureOf([&] { (void)failing->selectOwnerProfile(VoiceProfileID::malePrimary, clock.wallNow()); }),
            VoiceProfileFailure(VoiceProfileError::persistenceFailed));
  const Menu menu = failing->menuSnapshot();
  EXPECT_EQ(menu.selectedID, VoiceProfileID::femaleOriginal);
  // The revision stays at 1 with the old voice, so a failed save leaves no half-applied choice in
  // memory for a later reader to see.
  EXPECT_EQ(menu.preferenceRevision, 1u);
  EXPECT_FALSE(menu.persistenceHealthy);
  (void)failing->selectOwnerProfile(VoiceProfileID::femaleOriginal, clock.wallNow());  // no change, no save
  // Choosing the voice already selected does not reach the throwing `save`, so the call succeeds.
  // It must not restore the flag either, since no write has proved that the store works again.
  EXPECT_FALSE(failing->persistenceHealthy());
}

// A negative continuous reading cannot be turned into a count of nanoseconds. It becomes the
// largest 64-bit value, which no certification with an end can accept, so an unreadable clock
// refuses instead of granting time.
TEST_F(AppVoiceRuntimeTest, AnUnreadableContinuousClockRefusesEveryLimitedCertification) {
  ManualClock broken(clock.wallNow(), 1000s, -1ns);
  EXPECT_EQ(AppVoiceRuntime::continuousNanoseconds(broken), UINT64_MAX);
  // The persistence that fails on save does no harm here, because this test selects nothing and
  // only its empty load is used.
  const auto certified = AppVoiceRuntime::production("owner_a", certifiedMaleLoader(),
                                                     std::make_shared<FailingSavePersistence>(), broken);
  EXPECT_EQ(certified->resolveForSpeechAttempt("en", requested(VoiceProfileID::malePrimary, VoiceSelectionScope::turn)),
            std::nullopt);
  // With no request the default female voice answers. Its certification has no time limit, so the
  // broken clock does not matter to it.
  EXPECT_TRUE(certified->resolveForSpeechAttempt("en", std::nullopt));
  // Even a wall time before 1970 and a continuous reading of 0 leave the unlimited voice
  // certified.
  EXPECT_EQ(certified->menuSnapshot(Date::fromUnixSeconds(-5), 0).profiles[0].availability, A::certified);
}

TEST_F(AppVoiceRuntimeTest, IsolatedRuntimeIsHealthyOnlyOutsideTheFullModes) {
  // An isolated runtime takes no persistence and no loader: it has its own owner ID and the
  // built-in catalog. In synthetic QA that is the expected state and counts as healthy; in normal
  // mode the same runtime reports its settings as not durable.
  const auto qa = AppVoiceRuntime::isolated(AppProcessMode::syntheticQA, clock);
  EXPECT_TRUE(qa->persistenceHealthy());
  EXPECT_EQ(qa->preference().ownerID, "isolated-runtime");
  EXPECT_EQ(qa->catalog(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));
  EXPECT_FALSE(AppVoiceRuntime::isolated(AppProcessMode::normal, clock)->persistenceHealthy());
  // The directory is derived from the home directory, so a temporary home keeps the expected path
  // independent of the user running the test.
  testing::TemporaryHome home;
  EXPECT_EQ(AppVoiceRuntime::preferenceDirectory(), home.path() / ".local/share/roridud/VoicePreferences");
}

TEST(VoiceProfileControlPresentationTest, TextsByAvailabilityAndScope) {
  using S = VoiceSelectionScope;
  struct Case {
    A availability;
    S scope;
    VoiceProfileControlPresentation expected;
  };
  // Starts from a presentation of an empty entry and overwrites its texts and its ready flag, so
  // the table states the expected words itself instead of taking them from the code under test.
  const auto texts = [](std::string detail, std::string query, std::string outcome, bool ready) {
    VoiceProfileControlPresentation p(Entry{}, S::owner);
    p.selectionDetail = std::move(detail);
    p.queryText = std::move(query);
    p.observerOutcome = std::move(outcome);
    p.rendererReady = ready;
    return p;
  };
  const Case table[] = {
      {A::certified, S::session,
       texts("声音偏好已切换为男声；渲染器可用", "当前对话声音偏好：男声，已可用。", "preference_saved_ready", true)},
      {A::certified, S::turn,
       texts("声音偏好已切换为男声；渲染器可用", "当前声音偏好：男声，已可用。", "preference_saved_ready", true)},
      {A::candidate, S::owner,
       texts("已保存男声偏好；声音待认证，回答将保留为文字，不会自动换声",
             "当前声音偏好：男声，声音待认证；回答会保留为文字，不会自动换声。", "preference_saved_candidate", false)},
      {A::unavailable, S::session,
       texts("已保存男声偏好；当前声音不可用，回答将保留为文字，不会自动换声",
             "当前对话声音偏好：男声，当前不可用；回答会保留为文字，不会自动换声。", "preference_saved_unavailable",
             false)},
  };
  for (const auto& c : table) {
    // The result must be the same for both values: the texts follow availability and scope, not
    // the selected flag. Session scope says "当前对话" where turn and owner scope say only "当前".
    for (bool selected : {true, false}) {
      EXPECT_EQ(VoiceProfileControlPresentation(Entry{VoiceProfileID::malePrimary, "男声", c.availability, selected},
                                                c.scope),
                c.expected)
          << c.expected.queryText;
    }
  }
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST(AppVoiceRuntimeClockTest, ScalesTicksWithoutOverflowingTheProduct) {
  // The largest value stands for a time that cannot be known. A zero numerator or denominator
  // gives it, and so does a result too large for 64 bits: the row that ends in "* 3 + 3" divides
  // by 3 to one more than the largest count that can still be multiplied by 125.
  constexpr std::uint64_t unavailable = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t ticks;
    std::uint32_t numerator;
    std::uint32_t denominator;
    std::uint64_t nanoseconds;
  };
  const Case cases[] = {
      {3, 125, 3, 125},
      {4, 125, 3, 166},
      {4, 125, 0, unavailable},
      {4, 0, 3, unavailable},
      // A product of the whole count would overflow; the split one does not.
      {unavailable - 2, 1, 3, (unavailable - 2) / 3},
      {(unavailable / 125) * 3 + 3, 125, 3, unavailable},
      {123'456'789, 1, 1, 123'456'789},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppVoiceRuntime::scaledContinuousNanoseconds(c.ticks, c.numerator, c.denominator), c.nanoseconds)
        << c.ticks << " " << c.numerator << "/" << c.denominator;
  }
}

// The launch's composition: the catalog file (a missing one is the built-in catalog, and no failure), the owner's
// preference file, and the health that says whether both are the durable ones.
// A catalog loaded away from the runtime's users: until it is in, the runtime answers as for a catalog that cannot
// be verified (the built-in one, the male voice never spoken), without calling the settings undurable; the load's
// outcome settles it once, whatever comes after, and answers read meanwhile on another thread see either catalog
// whole (ThreadSanitizer).
TEST_F(AppVoiceRuntimeTest, ACatalogLoadedLaterStandsAsTheBuiltInOneUntilItsLoadSettlesOnce) {
  // Turn scope names the voice directly, so the answers depend on the catalog alone and not on a
  // stored preference.
  const auto male = requested(VoiceProfileID::malePrimary, VoiceSelectionScope::turn);
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "the catalog loads" : "the catalog fails");
    const auto awaiting = AppVoiceRuntime::awaitingCatalog(
        "owner_a", std::make_shared<VoicePreferenceFilePersistence>(temporary.path() / "prefs"), clock);
    EXPECT_EQ(awaiting->catalog(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));
    EXPECT_EQ(awaiting->menuSnapshot().profiles[1].availability, A::unavailable);
    EXPECT_EQ(awaiting->resolveForSpeechAttempt("en", male), std::nullopt);
    // Waiting is not a failure: the flag stays up until the load has an outcome, or a menu opened
    // early would warn about settings that are fine.
    EXPECT_TRUE(awaiting->persistenceHealthy());

    // Reads overlap the settling below. The male voice is either absent or has revision 3, so a
    // mixture of the two catalogs would show up here or under ThreadSanitizer. The thread must be
    // joined before `awaiting` leaves scope, since it holds references to it.
    std::thread reader([&] {
      for (int i = 0; i < 2'000; ++i) {
        const Menu menu = awaiting->menuSnapshot();
        const auto spoken = awaiting->resolveForSpeechAttempt("en", male);
        if (spoken) {
          EXPECT_EQ(spoken->profileRevision, 3u);
        }
        EXPECT_EQ(menu.profiles.size(), 2u);
      }
    });
    // An empty optional means that the load failed. The runtime then keeps the built-in catalog
    // and only its health changes.
    awaiting->settleCatalog(loads ? AppVoiceRuntime::loadCatalog(certifiedMaleLoader()) : std::nullopt);
    reader.join();
    // Later outcomes change nothing.
    awaiting->settleCatalog(loads ? std::nullopt : AppVoiceRuntime::loadCatalog(certifiedMaleLoader()));

    // The opposite outcome was offered after the first one, so these checks would fail in both
    // rounds if the second call counted.
    EXPECT_EQ(awaiting->persistenceHealthy(), loads);
    EXPECT_EQ(awaiting->menuSnapshot().profiles[1].availability, loads ? A::certified : A::unavailable);
    const auto spoken = awaiting->resolveForSpeechAttempt("en", male);
    EXPECT_EQ(spoken.has_value(), loads);
  }
  // The loader's exception ends inside `loadCatalog` and becomes an empty optional, the form
  // `settleCatalog` takes. Thus a failed load can be handed over from elsewhere without an
  // exception crossing threads.
  EXPECT_EQ(AppVoiceRuntime::loadCatalog([]() -> VoiceProfileCatalog { throw std::runtime_error("bad catalog"); }),
            std::nullopt);
}

TEST(AppVoiceRuntimeCompositionTest, HealthyOnlyWithTheCatalogFileAndTheOwnersPreference) {
  namespace fs = std::filesystem;
  testing::TemporaryHome home;
  ManualClock clock;
  const fs::path catalog = home.path() / ".config/roridud/voice-catalog.json";
  const fs::path preferences = home.path() / "prefs";
  // Builds a new runtime from the same two paths each time, like another launch. Files changed
  // between calls are picked up by the next runtime and not by earlier ones.
  const auto compose = [&] {
    return AppVoiceRuntime::production(
        "owner_a", AppVoiceRuntime::fileCatalogLoader(VoiceProfileCatalogFileLoader(catalog, std::nullopt), catalog),
        std::make_shared<VoicePreferenceFilePersistence>(preferences), clock);
  };

  const auto withoutFile = compose();
  EXPECT_EQ(withoutFile->catalog(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));
  EXPECT_TRUE(withoutFile->persistenceHealthy()) << "no catalog file is no setting lost";

  fs::create_directories(catalog.parent_path());
  // Directories are created with a mode that depends on the umask, so the test sets owner-only
  // access itself and gives the same result on any machine.
  fs::permissions(home.path() / ".config", fs::perms::owner_all);
  fs::permissions(catalog.parent_path(), fs::perms::owner_all);
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the mode changes and the file is loaded.
  std::ofstream(catalog) << R"({"schema_version":2,"revision":4,"female_original":{"reference_id":")"
                         << VoiceProfileCatalog::builtInFemaleReferenceID << R"(","certification_receipt":null},"male_primary":null})";
  fs::permissions(catalog, fs::perms::owner_read | fs::perms::owner_write);
  const auto healthy = compose();
  // Revision 4 comes from the file just written, which proves that the file was used and not the
  // built-in fallback.
  EXPECT_EQ(healthy->catalog().revision(), 4U);
  EXPECT_TRUE(healthy->persistenceHealthy());

  // An owner's preference file that may not be read (others may write it): the loaded catalog, an in-memory
  // default preference, and settings that are not durable.
  (void)healthy->selectOwnerProfile(VoiceProfileID::malePrimary, clock.wallNow());
  const fs::path file = preferences / (crypto::sha256Hex("owner_a") + ".voice-preference.json");
  ASSERT_TRUE(fs::exists(file));
  // Adds one bit and leaves the others, so the content of the file is still the valid male choice.
  // Only its mode can explain why the next runtime does not use it.
  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  const auto unreadable = compose();
  EXPECT_EQ(unreadable->catalog().revision(), 4U);
  // The stored male choice is ignored as a whole and the default returns, while the catalog,
  // loaded separately, keeps revision 4.
  EXPECT_EQ(unreadable->preference().defaultProfileID, VoiceProfileID::femaleOriginal);
  EXPECT_FALSE(unreadable->persistenceHealthy());
}

}  // namespace
}  // namespace roridud
