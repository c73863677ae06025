#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/AppPaths.hpp"
#include "base/Error.hpp"
#include "base/Hex.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

enum class SampleError { notFound, tooLarge };

std::string_view describe(SampleError e) {
  switch (e) {
    case SampleError::notFound: return "the item was not found";
    case SampleError::tooLarge: return "the item is too large";
  }
  return "unknown";
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  const Bytes bytes{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "0001abff");
  EXPECT_EQ(hex::encodeUpper(bytes), "0001ABFF");
  EXPECT_EQ(hex::decode("0001ABff"), bytes);
  EXPECT_EQ(hex::decode(""), Bytes{});
  for (const char* bad : {"0", "0g", "zz", "00 1", "-1"}) EXPECT_EQ(hex::decode(bad), std::nullopt) << bad;
  EXPECT_TRUE(hex::isLowercase("00ab", 4));
  EXPECT_FALSE(hex::isLowercase("00AB", 4));
  EXPECT_FALSE(hex::isLowercase("00ab", 6));
}

TEST(Error, CarriesCaseAndFixedOrComposedSentence) {
  try {
    throw Error<SampleError>(SampleError::notFound);
  } catch (const Error<SampleError>& e) {
    EXPECT_EQ(e.code(), SampleError::notFound);
    EXPECT_STREQ(e.what(), "the item was not found");
  }
  const Error<SampleError> composed(SampleError::tooLarge, "the item is 9 bytes over");
  EXPECT_EQ(composed.code(), SampleError::tooLarge);
  EXPECT_EQ(composed.message(), "the item is 9 bytes over");
}

TEST(AppPaths, MapsFoldersFromHomeAndXdg) {
  testing::TemporaryHome home;
  const auto h = home.path();
  EXPECT_EQ(AppPaths::home(), h);
  EXPECT_EQ(AppPaths::applicationSupport(), h / ".local/share/roridud");
  EXPECT_EQ(AppPaths::logs(), h / ".local/state/roridud/logs");
  EXPECT_EQ(AppPaths::caches(), h / ".cache/roridud");
  EXPECT_EQ(AppPaths::configuration(), h / ".config/roridud");
  EXPECT_EQ(AppPaths::agentVoiceState(), h / ".local/state/agent-voice");

  home.environment().set("XDG_DATA_HOME", "/srv/data");
  home.environment().set("XDG_STATE_HOME", "relative/ignored");
  home.environment().set("XDG_CACHE_HOME", "/srv/cache");
  EXPECT_EQ(AppPaths::applicationSupport(), "/srv/data/roridud");
  EXPECT_EQ(AppPaths::logs(), h / ".local/state/roridud/logs");
  EXPECT_EQ(AppPaths::caches(), "/srv/cache/roridud");
}

// A folder above what the program keeps that others may write lets them swap the program's configuration and data
// for their own; a sticky one (a shared /tmp) does not, and one not made yet is made owner-only later.
TEST(AppPaths, FindsTheFirstFolderAboveTheKeptOnesThatOthersMayWrite) {
  testing::TemporaryHome home;
  namespace fs = std::filesystem;
  const fs::path h = home.path();
  fs::permissions(h, fs::perms(0700));
  fs::create_directories(h / ".config/roridud");
  fs::create_directories(h / ".local/share/roridud");
  fs::create_directories(h / ".local/state");
  fs::create_directories(h / ".cache");
  for (const fs::path& folder :
       {h / ".config", h / ".config/roridud", h / ".local", h / ".local/share", h / ".local/state", h / ".cache"}) {
    fs::permissions(folder, fs::perms(0700));
  }
  struct Row {
    fs::path folder;
    unsigned mode;
    bool exposed;
  };
  for (const Row& row : {Row{h, 0775, true}, Row{h / ".local", 0757, true}, Row{h / ".config/roridud", 0770, true},
                         Row{h, 01777, false}, Row{h / ".local/share", 0755, false}}) {
    SCOPED_TRACE(row.folder.string() + " " + std::to_string(row.mode));
    fs::permissions(row.folder, fs::perms(row.mode));
    const auto exposed = AppPaths::exposedFolder();
    fs::permissions(row.folder, fs::perms(0700));
    ASSERT_EQ(exposed.has_value(), row.exposed);
    if (!row.exposed) continue;
    EXPECT_EQ(exposed->folder, row.folder);
    EXPECT_EQ(exposed->mode, row.mode);
    EXPECT_NE(AppPaths::describe(*exposed).find("chmod go-w " + row.folder.string()), std::string::npos);
  }
  EXPECT_FALSE(AppPaths::exposedFolder()) << "an owner-only home";

  // Another user may also own a folder on the way (and so change its mode), or make the next one down first in a
  // sticky folder everyone may write (a home of 1777 before ~/.cache was made), each change kept for the next.
  // The tests run as root, who may hand a folder to another user.
  using Why = AppPaths::ExposedFolder::Why;
  struct Other {
    const char* name;
    std::function<void()> change;
    fs::path folder;
    Why why;
    std::string advice;
  };
  const Other others[] = {
      {"a sticky home before the cache folder",
       [&] {
         fs::remove(h / ".cache");
         fs::permissions(h, fs::perms(01777));
       },
       h, Why::othersMayCreate, "可抢先建好 " + (h / ".cache").string() + " 并替换 Roridud 的配置与数据；请运行 chmod go-w " + h.string()},
      {"another user's folder",
       [&] { ASSERT_EQ(::chown((h / ".config").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0); }, h / ".config",
       Why::othersOwn, "属于另一个用户（uid " + std::to_string(::geteuid() + 1) + "）"},
  };
  for (const Other& other : others) {
    other.change();
    const auto exposed = AppPaths::exposedFolder();
    ASSERT_TRUE(exposed.has_value()) << other.name;
    EXPECT_EQ(exposed->folder, other.folder) << other.name;
    EXPECT_EQ(exposed->why, other.why) << other.name;
    EXPECT_NE(AppPaths::describe(*exposed).find(other.advice), std::string::npos)
        << other.name << ": " << AppPaths::describe(*exposed);
  }
}

}  // namespace
}  // namespace roridud
