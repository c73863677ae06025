/*
 * Pins the exact output and the exact limits of the campaign helpers: JSON text, date text, expiry
 * windows, whole-value patterns, digests, and the checks made on manifest files and directories.
 * Most expectations are literals, so a change of one byte or one boundary shows up here. The tests
 * share no state. Those that need files create them in a temporary directory of their own and set
 * each mode explicitly, because the mode is often the very thing being judged.
 */
#include "qa/QAFormat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAIdentityLabels.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::qa {
namespace {

namespace fs = std::filesystem;

TEST(QAFormatTest, TheThreeWritersDifferOnlyInOrderAndSlashes) {
  // The keys are out of alphabetical order at both levels, so the sorted writers have to reorder
  // the nested object too. The value with a slash is what separates the two of them.
  const json::Value document = {{"zeta", "a/b"}, {"alpha", 1}, {"mid", json::Value{{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(writeSortedPlainSlashes(document), R"({"alpha":1,"mid":{"x":null,"y":true},"zeta":"a/b"})");
  EXPECT_EQ(writeSortedEscapedSlashes(document), R"({"alpha":1,"mid":{"x":null,"y":true},"zeta":"a\/b"})");
  // This writer keeps the order in which the pairs are given, escapes the slash and the line
  // break, and leaves the non-ASCII letter as it is. A repeated key throws instead of one value
  // silently winning.
  EXPECT_EQ(writeDeclared({{"zeta", "a/b"}, {"alpha", 1}, {"text", "é\n"}}),
            "{\"zeta\":\"a\\/b\",\"alpha\":1,\"text\":\"é\\n\"}");
  EXPECT_THROW((void)writeDeclared({{"a", 1}, {"a", 2}}), json::JsonException);
}

TEST(QAFormatTest, InternetDateTimesAreStrict) {
  const auto refused = FractionalSeconds::refused;
  const auto accepted = FractionalSeconds::accepted;
  struct Case {
    const char* text;
    FractionalSeconds fractions;
    std::optional<double> unixSeconds;
  };
  // The first three rows are one instant: 03:30 at +01:00 is 02:30Z, and 20:00 at -06:30 is 02:30Z
  // on the next day. Fractions pass only when accepted, and then neither without digits nor with
  // ten of them. 2024 has a 29 February and 2025 has none; hour 24, second 60, lower-case letters,
  // an offset without its colon and surrounding characters are all refused.
  const Case cases[] = {
      {"2026-12-13T02:30:00Z", refused, 1797129000},
      {"2026-12-13T03:30:00+01:00", refused, 1797129000},
      {"2026-12-12T20:00:00-06:30", refused, 1797129000},
      {"2024-02-29T00:00:00Z", refused, 1709164800},
      {"1970-01-01T00:00:00Z", refused, 0},
      {"2026-12-13T02:30:00.250Z", accepted, 1797129000.25},
      {"2026-12-13T02:30:00.250Z", refused, std::nullopt},
      {"2026-12-13T02:30:00.Z", accepted, std::nullopt},
      {"2026-12-13T02:30:00.1234567890Z", accepted, std::nullopt},
      {"2025-02-29T00:00:00Z", refused, std::nullopt},
      {"2026-13-01T00:00:00Z", refused, std::nullopt},
      {"2026-12-13T24:00:00Z", refused, std::nullopt},
      {"2026-12-13T23:59:60Z", refused, std::nullopt},
      {"2026-12-13t02:30:00Z", refused, std::nullopt},
      {"2026-12-13T02:30:00z", refused, std::nullopt},
      {"2026-12-13 02:30:00Z", refused, std::nullopt},
      {"2026-12-13T02:30:00", refused, std::nullopt},
      {"2026-12-13T02:30Z", refused, std::nullopt},
      {"2026-12-13T02:30:00+0100", refused, std::nullopt},
      {"2026-12-13T02:30:00Z ", refused, std::nullopt},
      {"2026-12-13T02:30:00Z\n", refused, std::nullopt},
      {"+2026-12-13T02:30:00Z", refused, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parseInternetDateTime(c.text, c.fractions);
    // Stops at the first disagreement about acceptance, so the value is read only when both sides
    // have one.
    ASSERT_EQ(parsed.has_value(), c.unixSeconds.has_value()) << c.text;
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->unixSeconds(), *c.unixSeconds) << c.text;
    }
  }
  // The fraction .2509 is cut to .250, where rounding would give .251. One second before 1970 has
  // to come out as the last second of 1969, and the round trip returns the whole second only.
  const Date date = Date::fromUnixSeconds(1797129000.2509);
  EXPECT_EQ(formatInternetDateTime(date, refused), "2026-12-13T02:30:00Z");
  EXPECT_EQ(formatInternetDateTime(date, accepted), "2026-12-13T02:30:00.250Z");
  EXPECT_EQ(formatInternetDateTime(Date::fromUnixSeconds(-1), refused), "1969-12-31T23:59:59Z");
  EXPECT_EQ(parseInternetDateTime(formatInternetDateTime(date, refused), refused)->unixSeconds(), 1797129000);
}

// A time passes when it is later than now and at most 900 seconds ahead: equal to now fails,
// exactly 900 passes, 901 fails, and a time already past fails.
TEST(QAFormatTest, FreshnessWindowIsOpenBelowAndClosedAbove) {
  const Date now = Date::fromUnixSeconds(1'000'000);
  EXPECT_FALSE(freshWithin(now, now, 900));
  EXPECT_TRUE(freshWithin(now.adding(0.001), now, 900));
  EXPECT_TRUE(freshWithin(now.adding(900), now, 900));
  EXPECT_FALSE(freshWithin(now.adding(901), now, 900));
  EXPECT_FALSE(freshWithin(now.adding(-5), now, 900));
}

TEST(QAFormatTest, PatternsMatchTheWholeValueOnly) {
  const AnchoredPattern campaign("^qa-[a-f0-9]{8}-[a-f0-9-]{27,40}$");
  // The last group holds 27 characters, the fewest the pattern allows; the 41 used below are one
  // more than it allows.
  const std::string good = "qa-0123abcd-" + std::string(27, 'a');
  EXPECT_TRUE(campaign.matches(good));
  EXPECT_FALSE(campaign.matches(good + "\n")) << "ICU's $ before a final line break";
  EXPECT_FALSE(campaign.matches("x" + good));
  EXPECT_FALSE(campaign.matches("qa-0123ABCD-" + std::string(27, 'a')));
  EXPECT_FALSE(campaign.matches("qa-0123abcd-" + std::string(41, 'a')));

  const std::string digest(64, 'a');
  EXPECT_TRUE(isDigestHex(digest));
  // The sixteen hex digits four times over, 64 characters, so each digit is shown to be accepted.
  // The refusals below change only the length, the case of one letter, or one letter to the first
  // beyond f.
  EXPECT_TRUE(isDigestHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isDigestHex(std::string(63, 'a')));
  EXPECT_FALSE(isDigestHex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isDigestHex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(isDigestHex("sha256:" + digest));
}

TEST(QAFormatTest, IdentityDigestsJoinWithTheUnitSeparator) {
  // Computed outside this code: hashlib.sha256("<label>\x1fa\x1f\x1fb").
  EXPECT_EQ(identityDigest(labels::responseEnvelopeIdentity, {"a", "", "b"}),
            "b30d1a74e5d851c71619d13a38875d26496109928ad63ad41252ecbe2dcabad1");
  EXPECT_EQ(identityDigest("L", {}), "72dfcfb0c470ac255cde83fb8fe38de8a128188e03ea5ba5b2a93adbea1062fa");
  // The SHA-256 of no bytes at all, which a hash must give for empty input rather than an error.
  EXPECT_EQ(digestHex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Joined with the separator, one part "ab" and two parts "a" and "b" give different bytes. Plain
  // concatenation would hash both as the same text.
  EXPECT_NE(identityDigest("L", {"ab"}), identityDigest("L", {"a", "b"}));
}

// The mode is applied after the write and does not depend on the umask; the default is readable
// and writable by the owner only.
void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

TEST(QAFormatTest, ExecutableDigestIsOfTheFileThatRuns) {
  testing::TemporaryDirectory directory;
  // The three bytes "abc" are a standard SHA-256 example, so the expected digest can be checked
  // with another tool.
  writeFile(directory.path() / "program", "abc", 0755);
  EXPECT_EQ(executableDigest(directory.path() / "program"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(executableDigest(directory.path() / "missing"), std::nullopt);
  EXPECT_EQ(executableDigest(directory.path()), std::nullopt) << "a directory";
  // The kernel's link names this test program whatever argv[0] says.
  const auto running = executableDigest(runningExecutable());
  // Needed before the comparison, since two empty optionals would compare equal and let the test
  // pass without a digest.
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running, executableDigest(fs::read_symlink("/proc/self/exe")));
}

TEST(QAFormatTest, ManifestEntryRefusesEveryUnfitEnvironmentAndFile) {
  testing::TemporaryDirectory campaign;
  writeFile(campaign.path() / "manifest.json", "{}");
  writeFile(campaign.path() / "wide.json", "{}", 0644);
  // 33 bytes, one more than the bound of 32 passed to each read below.
  writeFile(campaign.path() / "big.json", std::string(33, ' '));
  fs::create_directory(campaign.path() / "open");
  ::chmod((campaign.path() / "open").c_str(), 0750);
  // The file itself is owner-only, so the directory's 0750 is the only thing wrong with this path.
  writeFile(campaign.path() / "open" / "manifest.json", "{}");
  fs::create_symlink(campaign.path() / "manifest.json", campaign.path() / "link.json");
  // This file exists and is otherwise acceptable, so in the table it is refused for the length of
  // its name alone; the last call of the test reads it.
  writeFile(campaign.path() / std::string(129, 'm'), "{}");
  const std::string manifest = (campaign.path() / "manifest.json").string();

  using R = ManifestEntryRefusal;
  struct Case {
    const char* name;
    ProcessEnvironment environment;
    std::optional<R> refusal;
  };
  // Only the absence of the switch counts as disabled, even when a manifest is named. Once the
  // switch is present, a wrong value, an absent or relative path and an unfit file all give the
  // same refusal.
  const Case cases[] = {
      {"accepted", {{"M", "1"}, {"M_MANIFEST", manifest}}, std::nullopt},
      {"empty environment", {}, R::disabled},
      {"only the manifest", {{"M_MANIFEST", manifest}}, R::disabled},
      {"value true", {{"M", "true"}, {"M_MANIFEST", manifest}}, R::invalid},
      {"value with a space", {{"M", "1 "}, {"M_MANIFEST", manifest}}, R::invalid},
      {"no manifest variable", {{"M", "1"}}, R::invalid},
      {"relative path", {{"M", "1"}, {"M_MANIFEST", "manifest.json"}}, R::invalid},
      {"trailing slash", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/"}}, R::invalid},
      {"dot leaf", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/."}}, R::invalid},
      {"129-byte leaf", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/" + std::string(129, 'm')}},
       R::invalid},
      {"missing", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/none.json"}}, R::invalid},
      {"mode 0644", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/wide.json"}}, R::invalid},
      {"over the bound", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/big.json"}}, R::invalid},
      {"symbolic link", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/link.json"}}, R::invalid},
      {"directory 0750", {{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/open/manifest.json"}}, R::invalid},
  };
  for (const Case& c : cases) {
    const auto entry = readCampaignManifest(c.environment, "M", "M_MANIFEST", 32, validCampaignLeaf);
    if (!c.refusal) {
      // The assertion has to come before std::get, which throws when the variant holds the other
      // alternative.
      ASSERT_TRUE(std::holds_alternative<CampaignManifest>(entry)) << c.name;
      const auto& read = std::get<CampaignManifest>(entry);
      // The accepted path comes back split into its directory and its leaf, together with the
      // bytes that were read.
      EXPECT_EQ(read.directory, campaign.path());
      EXPECT_EQ(read.name, "manifest.json");
      EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "{}");
    } else {
      ASSERT_TRUE(std::holds_alternative<R>(entry)) << c.name;
      EXPECT_EQ(std::get<R>(entry), *c.refusal) << c.name;
    }
  }
  // The leaf rule is the mode's own: under one that bounds no length the 129-byte name is read.
  EXPECT_TRUE(std::holds_alternative<CampaignManifest>(
      readCampaignManifest({{"M", "1"}, {"M_MANIFEST", campaign.path().string() + "/" + std::string(129, 'm')}}, "M",
                           "M_MANIFEST", 32, SecureLocalFile::validLeafName)));
}

TEST(QAFormatTest, DirectoryListingIsExact) {
  testing::TemporaryDirectory campaign;
  writeFile(campaign.path() / "m.json", "");
  writeFile(campaign.path() / "f.pcm", "");
  // The last argument limits how many entries the directory may have: two files pass under 8 and
  // fail under 1, although the names match.
  EXPECT_TRUE(directoryHoldsExactly(campaign.path(), {"m.json", "f.pcm"}, 8));
  EXPECT_FALSE(directoryHoldsExactly(campaign.path(), {"m.json"}, 8));
  EXPECT_FALSE(directoryHoldsExactly(campaign.path(), {"m.json", "f.pcm"}, 1)) << "more entries than allowed";
  // A dot file counts as an entry like any other, so one that is not listed spoils the match.
  writeFile(campaign.path() / ".hidden", "");
  EXPECT_FALSE(directoryHoldsExactly(campaign.path(), {"m.json", "f.pcm"}, 8));
  // With the hidden file gone the names match again, so the next refusal can come only from the
  // group's permissions.
  fs::remove(campaign.path() / ".hidden");
  ::chmod(campaign.path().c_str(), 0750);
  EXPECT_FALSE(directoryHoldsExactly(campaign.path(), {"m.json", "f.pcm"}, 8));
  ::chmod(campaign.path().c_str(), 0700);
}

}  // namespace
}  // namespace roridud::qa
