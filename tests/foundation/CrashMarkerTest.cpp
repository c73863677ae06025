#include "foundation/CrashMarker.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "base/SecureLocalFile.hpp"
#include "foundation/CrashMarkerStorage.hpp"
#include "foundation/SecureLocalFileTestSupport.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace testing {
struct ProbeFailure {};  // thrown uncaught by a child; its marker name is "roridud.testing.ProbeFailure"
}  // namespace testing

namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// In a re-executed child (HOME points at the test's folder): install the marker, write what the harvest
// reported to RORIDUD_CRASH_MARKER_REPORT, then end as RORIDUD_CRASH_MARKER_CHILD says.
const bool kChildRan = [] {
  const char* action = childAction("RORIDUD_CRASH_MARKER_CHILD");
  if (action == nullptr) return false;
  const std::optional<std::string> reason = CrashMarker::installAndHarvest();
  const std::optional<std::string> again = CrashMarker::installAndHarvest();
  std::ofstream(childAction("RORIDUD_CRASH_MARKER_REPORT")) << reason.value_or("none") << (again ? " again" : "");
  const std::string what = action;
  if (what == "throw") throw ProbeFailure{};
  if (what == "abort") std::abort();
  std::exit(0);
}();

TEST(CrashMarkerNameTest, DemangledNamesUseDotsForScopes) {
  EXPECT_EQ(CrashMarker::exceptionMarkerName("std::runtime_error"), "std.runtime_error");
  EXPECT_EQ(CrashMarker::exceptionMarkerName("a::b<c::d>"), "a.b<c.d>");
  EXPECT_EQ(CrashMarker::exceptionMarkerName("Plain"), "Plain");
}

class CrashMarkerProcessTest : public ::testing::Test {
 protected:
  ChildEnding runChild(const std::string& action) {
    return runReexecutedChild({{"HOME", home.path().string()},
                               {"XDG_STATE_HOME", (home.path() / "state").string()},
                               {"RORIDUD_CRASH_MARKER_CHILD", action},
                               {"RORIDUD_CRASH_MARKER_REPORT", report.string()}});
  }

  TemporaryDirectory home;
  const fs::path report = home.path() / "report.txt";
  const fs::path marker = home.path() / "state" / "roridud" / "logs" / "last-abnormal-exit.marker";
};

TEST_F(CrashMarkerProcessTest, UncaughtExceptionAndSignalAreReportedAtTheNextLaunch) {
  ChildEnding ending = runChild("throw");
  EXPECT_TRUE(ending.signaled && ending.signal == SIGABRT);
  EXPECT_EQ(contentOf(report), "none");
  EXPECT_EQ(contentOf(marker), "exception:roridud.testing.ProbeFailure\n");

  ending = runChild("abort");
  EXPECT_TRUE(ending.signaled && ending.signal == SIGABRT);
  EXPECT_EQ(contentOf(report), "exception:roridud.testing.ProbeFailure");
  EXPECT_EQ(contentOf(marker), "signal:006\n");

  ending = runChild("exit");
  EXPECT_TRUE(ending.exited && ending.status == 0);
  EXPECT_EQ(contentOf(report), "signal:006");
  EXPECT_EQ(contentOf(marker), "") << "a clean exit leaves the marker armed and empty";
  EXPECT_EQ(modeOf(marker), 0600u);

  runChild("exit");
  EXPECT_EQ(contentOf(report), "none");
}

class CrashMarkerStorageTest : public ::testing::Test {
 protected:
  TemporaryDirectory temporary;
  const CrashMarkerStorage storage{temporary.path() / "logs", "last-abnormal-exit.marker", 256};
  const fs::path marker = storage.directoryURL / storage.fileName;

  void SetUp() override { SecureLocalFile::prepareOwnerOnlyDirectory(storage.directoryURL); }
};

TEST_F(CrashMarkerStorageTest, HarvestReportsOnlyLinesOfTheGrammar) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"signal:011\n", "signal:011"},
      {"  exception:std.bad_alloc \n", "exception:std.bad_alloc"},
      {"exception:" + std::string(96, 'a') + "\n", "exception:" + std::string(96, 'a')},
      {"exception:" + std::string(97, 'a') + "\n", std::nullopt},
      {"signal:1234\n", std::nullopt},
      {"signal:\n", std::nullopt},
      {"exception:a b\n", std::nullopt},
      {"garbage", std::nullopt},
      {std::string(300, 's'), std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    writePlainFile(marker, content);
    EXPECT_EQ(storage.harvest(), expected) << content;
    EXPECT_EQ(contentOf(marker), "") << "harvested or not, the marker is emptied: " << content;
  }
  fs::remove(marker);
  EXPECT_EQ(storage.harvest(), std::nullopt);
}

TEST_F(CrashMarkerStorageTest, UnfitMarkerIsMovedAsideUnderARejectedName) {
  writePlainFile(marker, "signal:011\n", 0644);
  EXPECT_EQ(storage.harvest(), std::nullopt);
  ASSERT_TRUE(storage.configureFatalWriters());
  EXPECT_EQ(modeOf(marker), 0600u);
  EXPECT_EQ(contentOf(marker), "");
  std::vector<std::string> rejected;
  for (const auto& entry : fs::directory_iterator(storage.directoryURL)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("rejected-crash-marker-")) rejected.push_back(name);
  }
  ASSERT_EQ(rejected.size(), 1u);
  const std::string uuid = rejected.front().substr(std::string("rejected-crash-marker-").size());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper-case canonical form: " << uuid;
  EXPECT_EQ(contentOf(storage.directoryURL / rejected.front()), "signal:011\n");

  ::chmod(storage.directoryURL.c_str(), 0755);
  EXPECT_FALSE(storage.configureFatalWriters()) << "the log folder must be owner-only";
  EXPECT_EQ(storage.harvest(), std::nullopt);
}

}  // namespace
}  // namespace roridud
