#include <gtest/gtest.h>

#include <filesystem>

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
  for (const fs::path& folder : {h / ".config", h / ".config/roridud", h / ".local", h / ".local/share"}) {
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
}

}  // namespace
}  // namespace roridud
