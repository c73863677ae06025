/*
 * Checks how the response mode is kept across launches and how its generation moves. Each test
 * works on a real file in a temporary home, often writing the JSON by hand, and opens a new store
 * on the same path to play a restart. A store that finds no file starts automatic, while one that
 * finds a file it cannot accept starts fully silent and unhealthy, both at generation 1. Each real
 * change advances the generation by one, saves, and then tells the observers; a failed save still
 * advances it but calls no observer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "StoreFixtures.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::writeOwnerOnly;

struct ResponseModeStoreTest : ::testing::Test {
  testing::TemporaryHome home;
  fs::path url = ResponseModeFilePersistence::defaultURL();

  // Every call builds a separate store that reads the file anew and shares no memory with an
  // earlier one.
  [[nodiscard]] std::unique_ptr<ResponseModeStore> open() const {
    return std::make_unique<ResponseModeStore>(std::make_shared<ResponseModeFilePersistence>(url));
  }
  // The pieces are pasted in unquoted and unchecked, which lets a test write malformed values:
  // generation 5 gives "generation":5, while "\"5\"" gives a JSON string in its place.
  static std::string document(std::string_view mode, std::string_view generation, std::string_view schema = "1") {
    return R"({"schemaVersion":)" + std::string(schema) + R"(,"snapshot":{"mode":")" + std::string(mode) +
           R"(","generation":)" + std::string(generation) + "}}";
  }
};

TEST_F(ResponseModeStoreTest, AnyDoubtAboutTheStoredModeStartsFullySilent) {
  const ResponseModeSnapshot failClosed{ResponseMode::fullySilent, 1};
  std::string padded = document("auto", "5");
  // JSON allows spaces after the opening brace, so the document stays valid. It is 61 bytes long,
  // 4036 spaces bring it to 4097, and its size is then the only thing to refuse.
  padded.insert(1, 4097 - padded.size(), ' ');
  const struct {
    const char* name;
    std::string contents;
    ResponseModeSnapshot snapshot;
    bool healthy;
  } cases[] = {
      {"stored", document("silent", "7"), {ResponseMode::silent, 7}, true},
      {"largest accepted generation", document("auto", "18446744073709551614"), {ResponseMode::automatic, UINT64_MAX - 1}, true},
      {"schema 2", document("auto", "5", "2"), failClosed, false},
      {"generation 0", document("auto", "0"), failClosed, false},
      {"exhausted generation", document("auto", "18446744073709551615"), failClosed, false},
      {"generation beyond 64 bits", document("auto", "18446744073709551616"), failClosed, false},
      {"generation as text", document("auto", "\"5\""), failClosed, false},
      {"unknown mode", document("fully_silent", "5"), failClosed, false},
      {"missing snapshot", R"({"schemaVersion":1})", failClosed, false},
      {"not JSON", "auto", failClosed, false},
      {"4097 bytes of valid JSON", padded, failClosed, false},
  };
  for (const auto& c : cases) {
    writeOwnerOnly(url, c.contents);
    const auto store = open();
    EXPECT_EQ(store->snapshot(), c.snapshot) << c.name;
    EXPECT_EQ(store->isHealthy(), c.healthy) << c.name;
    EXPECT_EQ(fileContents(url), c.contents) << c.name << ": nothing is written at launch";
  }

  // The first change after a refusal writes a fresh file and heals the store.
  writeOwnerOnly(url, document("auto", "0"));
  auto store = open();
  // The count goes on from the fail-closed generation 1, not from the number in the refused file,
  // hence 2.
  EXPECT_EQ(store->set(ResponseMode::automatic), (ResponseModeSnapshot{ResponseMode::automatic, 2}));
  EXPECT_TRUE(store->isHealthy());
  EXPECT_EQ(open()->snapshot(), (ResponseModeSnapshot{ResponseMode::automatic, 2}));
}

TEST_F(ResponseModeStoreTest, TransitionsAdvanceTheGenerationAndTellObservers) {
  auto store = open();
  // A missing file is no cause for doubt: the store starts automatic, unlike the refused files
  // above.
  EXPECT_EQ(store->snapshot(), (ResponseModeSnapshot{ResponseMode::automatic, 1}));
  EXPECT_FALSE(fs::exists(url)) << "no file until the first change";

  std::vector<ResponseModeSnapshot> seen;
  std::vector<ResponseModeSnapshot> seenFromInside;
  auto observation = store->observe([&](const ResponseModeSnapshot& snapshot) { seen.push_back(snapshot); });
  // An observer may read the store: it runs after the store's lock is released.
  auto reader = store->observe([&](const ResponseModeSnapshot&) { seenFromInside.push_back(store->snapshot()); });
  EXPECT_TRUE(seen.empty()) << "not called at registration";

  EXPECT_EQ(store->set(ResponseMode::silent), (ResponseModeSnapshot{ResponseMode::silent, 2}));
  // Selecting the current mode keeps the generation, and the single entry in seen below shows that
  // observers are not called for it.
  EXPECT_EQ(store->set(ResponseMode::silent), (ResponseModeSnapshot{ResponseMode::silent, 2})) << "no change";
  EXPECT_EQ(seen, (std::vector<ResponseModeSnapshot>{{ResponseMode::silent, 2}}));
  // The store already returns the new snapshot by the time its observers run.
  EXPECT_EQ(seenFromInside, seen);
  EXPECT_EQ(open()->snapshot(), (ResponseModeSnapshot{ResponseMode::silent, 2})) << "survives a restart";

  // True only when the conditional set is refused as stateChanged; a set that goes through gives
  // false, and another exception type fails the test.
  const auto stateChanged = [&](ResponseMode mode, ResponseModeSnapshot expected) {
    try {
      store->set(mode, expected);
    } catch (const ResponseModeStoreFailure& failure) {
      return failure.code() == ResponseModeStoreError::stateChanged;
    }
    return false;
  };
  // Both the mode and the generation must match the store's current snapshot, which is silent at 2
  // here.
  EXPECT_TRUE(stateChanged(ResponseMode::silent, {ResponseMode::silent, 1})) << "stale even for the same mode";
  EXPECT_TRUE(stateChanged(ResponseMode::automatic, {ResponseMode::automatic, 2}));
  EXPECT_EQ(store->set(ResponseMode::fullySilent, {ResponseMode::silent, 2}),
            (ResponseModeSnapshot{ResponseMode::fullySilent, 3}));

  observation->cancel();
  // Cancelling a second time has no effect.
  observation->cancel();
  reader.reset();  // released without cancel()
  store->set(ResponseMode::automatic);
  // Two calls were seen, for generations 2 and 3; the change to generation 4 came after both
  // observations had ended.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seenFromInside.size(), 2u) << "a released observation is no longer called";

  // An observation may outlive its store, so cancelling must cope with a store that has been
  // destroyed.
  auto late = store->observe([](const ResponseModeSnapshot&) {});
  store.reset();
  late->cancel();  // the store is gone: nothing to do
}

TEST_F(ResponseModeStoreTest, AFailedSaveRunsFullySilentOneGenerationOnAndLeavesTheOldFile) {
  auto store = open();
  store->set(ResponseMode::silent);
  const std::string saved = fileContents(url);
  int calls = 0;
  auto observation = store->observe([&](const ResponseModeSnapshot&) { ++calls; });

  // A folder another user could write to is refused by the atomic write.
  ASSERT_EQ(::chmod(url.parent_path().c_str(), 0755), 0);
  try {
    store->set(ResponseMode::automatic);
    ADD_FAILURE() << "the save should have failed";
  } catch (const ResponseModeStoreFailure& failure) {
    EXPECT_EQ(failure.code(), ResponseModeStoreError::persistenceFailure);
  }
  // From silent at 2 the failed change lands on fully silent at 3. The generation advances
  // although nothing was saved, so a caller still holding generation 2 is recognised as stale.
  EXPECT_EQ(store->snapshot(), (ResponseModeSnapshot{ResponseMode::fullySilent, 3}));
  EXPECT_FALSE(store->isHealthy());
  EXPECT_EQ(calls, 0) << "the caller applies the fail-closed mode itself";
  // The file still holds the older, louder mode; a launch now would start silent, not fully silent.
  EXPECT_EQ(fileContents(url), saved);

  ASSERT_EQ(::chmod(url.parent_path().c_str(), 0700), 0);
  // The retry takes generation 4; the 3 used by the failure is not given out again.
  EXPECT_EQ(store->set(ResponseMode::automatic), (ResponseModeSnapshot{ResponseMode::automatic, 4}));
  EXPECT_TRUE(store->isHealthy());
}

TEST_F(ResponseModeStoreTest, TheLastGenerationRefusesEveryChange) {
  // The stored value is UINT64_MAX - 2. Two changes bring it to UINT64_MAX, and a third has no
  // number left to take.
  writeOwnerOnly(url, document("silent", "18446744073709551613"));
  auto store = open();
  EXPECT_EQ(store->set(ResponseMode::automatic).generation, UINT64_MAX - 1);
  EXPECT_EQ(store->set(ResponseMode::silent).generation, UINT64_MAX);
  try {
    store->set(ResponseMode::automatic);
    ADD_FAILURE() << "the generation is exhausted";
  } catch (const ResponseModeStoreFailure& failure) {
    EXPECT_EQ(failure.code(), ResponseModeStoreError::generationExhausted);
  }
  // Exhaustion changes nothing, in contrast to a failed save, which falls to fully silent.
  EXPECT_EQ(store->snapshot(), (ResponseModeSnapshot{ResponseMode::silent, UINT64_MAX}));
  EXPECT_EQ(store->set(ResponseMode::silent).generation, UINT64_MAX) << "selecting the current mode still works";
  EXPECT_EQ(open()->snapshot(), (ResponseModeSnapshot{ResponseMode::fullySilent, 1}))
      << "a stored exhausted generation is refused at the next launch";
}

// CI runs as root: a file or folder handed to nobody is another user's, and is refused.
TEST_F(ResponseModeStoreTest, AFileOrFolderOfAnotherUserIsRefused) {
  const auto nobody = testing::nobodyUid();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to nobody";
  for (const bool folder : {false, true}) {
    // Written afresh in each round, because the file round ends with silent at 2 in the file.
    writeOwnerOnly(url, document("auto", "5"));
    const fs::path target = folder ? url.parent_path() : url;
    ASSERT_EQ(::chown(target.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
    auto store = open();
    EXPECT_EQ(store->snapshot(), (ResponseModeSnapshot{ResponseMode::fullySilent, 1})) << folder;
    EXPECT_FALSE(store->isHealthy()) << folder;
    if (folder) {
      // The save has to write into the foreign folder, so the store cannot heal as it does in the
      // file round.
      EXPECT_THROW(store->set(ResponseMode::silent), ResponseModeStoreFailure);
    } else {
      // Our own folder: the atomic write replaces the foreign file with one of ours.
      EXPECT_EQ(store->set(ResponseMode::silent), (ResponseModeSnapshot{ResponseMode::silent, 2}));
    }
    // Hands the folder back to the current user. In the file round the replacement is already
    // ours, and this changes nothing.
    ASSERT_EQ(::chown(target.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
}

}  // namespace
}  // namespace roridud
