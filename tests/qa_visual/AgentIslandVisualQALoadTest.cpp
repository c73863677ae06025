/*
 * Exercises App::load, which takes an environment, an executable path and a time and returns
 * either the loaded campaign or one error. Campaign sets up a valid case on disk in temporary
 * directories, and the tests then change one aspect at a time: a field, the raw text, a variable,
 * a path or a file mode. Because the unchanged case is accepted, a refusal can be traced to that
 * change. The last test checks the rule for leaf names, which needs no files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/Json.hpp"
#include "qa/QAFormat.hpp"
#include "qa/visual/AgentIslandVisualQAApplication.hpp"
#include "qa/SyntheticQACampaignDirectory.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using App = AgentIslandVisualQAApplication;
using Error = AgentIslandVisualQAError;

using testing::kNow;

// The default mode gives access to the owner alone, which the loader demands of a manifest; 0644
// is refused further down.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  testing::writeCampaignFile(path, content, mode);
}

// The campaign directory a runner prepares, with an "executable" of its own whose digest the manifest names.
struct Campaign {
  std::string digest;
  testing::TemporaryDirectory programs;
  // Initialised from programs.path(), so programs must stay declared above it. The program lives
  // outside root, which leaves the campaign directory to the manifest.
  fs::path executable = programs.path() / "roridud";
  testing::TemporaryDirectory root;

  Campaign() {
    writeFile(executable, "the program under test", 0700);
    // The digest is taken over the same text that was just written to the executable. Change one
    // without the other and manifests that should be accepted end in wrongBinary.
    digest = qa::digestHex(std::string_view("the program under test"));
  }

  // A manifest that load accepts as it stands, and the starting point for the changes in the
  // tests. The expiry lies 600 s ahead, inside the 900 s allowed, and unused settings are written
  // as null because a left-out key is refused.
  json::Value manifest() const {
    return {{"schema_version", 1},
            {"expires_at", qa::formatInternetDateTime(kNow.adding(600), qa::FractionalSeconds::refused)},
            {"app_binary_sha256", digest},
            {"snapshots", {"working", "question"}},
            {"live_state", "working"},
            {"hold_seconds", 4},
            {"timeline", json::Value::array()},
            {"soak_interval_seconds", nullptr},
            {"review_motion", nullptr}};
  }

  ProcessEnvironment environment(const fs::path& manifest) const {
    return {{"RORIDUD_AGENT_ISLAND_QA", "1"}, {"RORIDUD_AGENT_ISLAND_QA_MANIFEST", manifest.string()}};
  }

  App::LoadResult load(const std::string& text, mode_t mode = 0600) const {
    // The same path is written on every call, so a second load in one campaign replaces the first
    // manifest and sets the mode anew.
    writeFile(root.path() / "manifest.json", text, mode);
    // The fixed kNow stands in for the clock, so expiry results do not depend on when the test
    // runs.
    return App::load(environment(root.path() / "manifest.json"), executable, kNow);
  }
  App::LoadResult load(const json::Value& manifest) const { return load(json::write(manifest)); }
};

// An empty result means the manifest was accepted, which lets the tests compare acceptance and
// refusal with one expression.
std::optional<Error> errorOf(const App::LoadResult& result) {
  if (const auto* error = std::get_if<Error>(&result)) return *error;
  return std::nullopt;
}

TEST(AgentIslandVisualQALoadTest, AnAcceptedManifestDecodesEveryFieldAndNamesItsDirectory) {
  Campaign campaign;
  json::Value manifest = campaign.manifest();
  manifest["timeline"] = {{{"at_seconds", 0.5}, {"state", "detail"}, {"animated", true}},
                          {{"at_seconds", 2}, {"state", "question"}, {"animated", false}}};
  const auto result = campaign.load(manifest);
  // The streamed message is evaluated only when the assertion fails, and then the result holds an
  // Error, so dereferencing errorOf is valid there.
  ASSERT_TRUE(std::holds_alternative<LoadedAgentIslandVisualQA>(result)) << static_cast<int>(*errorOf(result));
  const auto& loaded = std::get<LoadedAgentIslandVisualQA>(result);
  EXPECT_EQ(loaded.directory, campaign.root.path());
  using S = AgentIslandCanonicalState;
  EXPECT_EQ(loaded.manifest.snapshots, (std::vector<S>{S::working, S::question}));
  EXPECT_EQ(loaded.manifest.timeline,
            (std::vector<AgentIslandVisualQATimelineStep>{{0.5, S::detail, true}, {2, S::question, false}}));
  EXPECT_EQ(loaded.manifest.expiresAt, kNow.adding(600));
  // The null in the manifest must arrive as an empty optional, not as an interval of zero.
  EXPECT_FALSE(loaded.manifest.soakIntervalSeconds);
  EXPECT_TRUE(loaded.manifest.scriptedMotion());
}

// Each field rule and its bounds, one manifest change a row.
TEST(AgentIslandVisualQALoadTest, FieldRulesAcceptTheirBoundsAndRefuseJustPastThem) {
  // Builds steps one second apart. With the default start, 20 steps end at 19.1 s and 21 end at
  // 20.1 s; both fit a hold of 30, so only the number of steps decides between those two rows.
  const auto steps = [](int count, double first = 0.1) {
    json::Value timeline = json::Value::array();
    for (int i = 0; i < count; ++i) timeline.push_back({{"at_seconds", first + i}, {"state", "working"}, {"animated", true}});
    return timeline;
  };
  // The change is applied to a fresh valid manifest, and an empty expected value means it must
  // still be accepted.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::optional<Error> expected;
  };
  // Rows that set several fields do so to isolate one rule. A soak needs a hold of 60 to 1900 s,
  // so the base hold of 4 would be refused before the interval was really tested: the 5.01 row
  // sets 60 and fails on the interval alone. Without a soak the hold runs from 0.05 to 120 s. A
  // step must come before the hold ends, so one at 4 s with the base hold of 4 is refused.
  const Case cases[] = {
      {"hold 0.05", [](json::Value& m) { m["hold_seconds"] = 0.05; }, std::nullopt},
      {"hold 120", [](json::Value& m) { m["hold_seconds"] = 120; }, std::nullopt},
      {"hold 0.049", [](json::Value& m) { m["hold_seconds"] = 0.049; }, Error::invalidManifest},
      {"hold 120.5", [](json::Value& m) { m["hold_seconds"] = 120.5; }, Error::invalidManifest},
      {"soak 0.25, hold 60", [](json::Value& m) { m["soak_interval_seconds"] = 0.25, m["hold_seconds"] = 60; }, std::nullopt},
      {"soak 5, hold 1900", [](json::Value& m) { m["soak_interval_seconds"] = 5, m["hold_seconds"] = 1900; }, std::nullopt},
      {"soak, hold 59.9", [](json::Value& m) { m["soak_interval_seconds"] = 1, m["hold_seconds"] = 59.9; }, Error::invalidManifest},
      {"soak, hold 1900.1", [](json::Value& m) { m["soak_interval_seconds"] = 1, m["hold_seconds"] = 1900.1; }, Error::invalidManifest},
      {"soak 5.01", [](json::Value& m) { m["soak_interval_seconds"] = 5.01, m["hold_seconds"] = 60; }, Error::invalidManifest},
      {"soak with a timeline", [&](json::Value& m) { m["soak_interval_seconds"] = 1, m["hold_seconds"] = 60, m["timeline"] = steps(1); },
       Error::invalidManifest},
      {"20 steps", [&](json::Value& m) { m["hold_seconds"] = 30, m["timeline"] = steps(20); }, std::nullopt},
      {"21 steps", [&](json::Value& m) { m["hold_seconds"] = 30, m["timeline"] = steps(21); }, Error::invalidManifest},
      {"first step at 0.09", [&](json::Value& m) { m["timeline"] = steps(1, 0.09); }, Error::invalidManifest},
      {"a step at the hold", [&](json::Value& m) { m["timeline"] = steps(1, 4); }, Error::invalidManifest},
      {"two steps at once",
       [](json::Value& m) {
         // The states differ and only the time repeats, so this shows that step times must
         // strictly increase.
         m["timeline"] = {{{"at_seconds", 1}, {"state", "working"}, {"animated", true}},
                          {{"at_seconds", 1}, {"state", "detail"}, {"animated", true}}};
       },
       Error::invalidManifest},
      {"a step to hidden", [](json::Value& m) { m["timeline"] = {{{"at_seconds", 1}, {"state", "hidden"}, {"animated", true}}}; },
       Error::invalidManifest},
      {"review motion with a soak", [](json::Value& m) { m["review_motion"] = true, m["soak_interval_seconds"] = 1, m["hold_seconds"] = 60; },
       Error::invalidManifest},
      {"review motion with a timeline", [&](json::Value& m) { m["review_motion"] = true, m["timeline"] = steps(1); },
       Error::invalidManifest},
      {"review motion false with a soak", [](json::Value& m) { m["review_motion"] = false, m["soak_interval_seconds"] = 1, m["hold_seconds"] = 60; },
       std::nullopt},
      {"no snapshot", [](json::Value& m) { m["snapshots"] = json::Value::array(); }, Error::invalidManifest},
      {"a snapshot twice", [](json::Value& m) { m["snapshots"] = {"working", "working"}; }, Error::invalidManifest},
      {"only hidden", [](json::Value& m) { m["snapshots"] = {"hidden"}; }, std::nullopt},
      {"an unknown state", [](json::Value& m) { m["live_state"] = "sleeping"; }, Error::invalidManifest},
      {"schema 2", [](json::Value& m) { m["schema_version"] = 2; }, Error::invalidManifest},
      {"hold as text", [](json::Value& m) { m["hold_seconds"] = "4"; }, Error::invalidManifest},
      {"fractional expiry",
       [](json::Value& m) { m["expires_at"] = qa::formatInternetDateTime(kNow.adding(60), qa::FractionalSeconds::accepted); },
       Error::invalidManifest},
      {"upper-case digest", [](json::Value& m) {
         // Only the letters a to f change, so the value still names the same digest. It is refused
         // as invalidManifest, not wrongBinary, which shows that the spelling is checked apart
         // from the match; the next row is well formed and fails on the match.
         std::string digest = m["app_binary_sha256"].get<std::string>();
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["app_binary_sha256"] = digest;
       },
       Error::invalidManifest},
      {"another build's digest", [](json::Value& m) { m["app_binary_sha256"] = std::string(64, 'f'); }, Error::wrongBinary},
      {"expiry at the start", [](json::Value& m) { m["expires_at"] = "2027-01-15T08:00:00Z"; }, Error::stale},
      {"expiry 900 s on", [](json::Value& m) { m["expires_at"] = "2027-01-15T08:15:00Z"; }, std::nullopt},
      {"expiry 901 s on", [](json::Value& m) { m["expires_at"] = "2027-01-15T08:15:01Z"; }, Error::stale},
  };
  for (const Case& c : cases) {
    // Each row gets its own directories, so no file or mode carries over from the row before.
    Campaign campaign;
    json::Value manifest = campaign.manifest();
    c.change(manifest);
    EXPECT_EQ(errorOf(campaign.load(manifest)), c.expected) << c.name;
  }
}

// The shape is checked on the raw bytes before anything decodes them.
TEST(AgentIslandVisualQALoadTest, TheShapeMustBeExactWithNullsWrittenOut) {
  Campaign campaign;
  const std::string valid = json::write(campaign.manifest());
  // Replaces the first match only, so "{" hits the document's opening brace. The patterns rely on
  // json::write putting no spaces around colons and commas. A pattern that is not found makes
  // replace throw std::out_of_range, so an edit cannot silently do nothing.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // These are edits of the text because a json::Value cannot hold the same key twice. The repeated
  // hold_seconds even carries the same value, 4, so the repetition itself is what gets refused.
  const std::pair<const char*, std::string> refused[] = {
      {"review_motion left out", replaced(",\"review_motion\":null", "")},
      {"an extra key", replaced("{", "{\"extra\":1,")},
      {"a key twice", replaced("{", "{\"hold_seconds\":4,")},
      {"a step with a fourth key",
       replaced("\"timeline\":[]", "\"timeline\":[{\"at_seconds\":1,\"state\":\"working\",\"animated\":true,\"x\":1}]")},
      {"trailing bytes", valid + "x"},
      {"not JSON", "{\"schema_version\": 1,"},
  };
  // Shows that the unedited text loads, so the refusals below come from the edits.
  EXPECT_EQ(errorOf(campaign.load(valid)), std::nullopt);
  for (const auto& [name, text] : refused) {
    // A new campaign can load text made for the first one, because each writes the same program
    // bytes and so has the same digest.
    Campaign other;
    EXPECT_EQ(errorOf(other.load(text)), Error::invalidManifest) << name;
  }
}

TEST(AgentIslandVisualQALoadTest, TheEnvironmentAndTheFilesAreOwnerOnly) {
  Campaign campaign;
  const std::string valid = json::write(campaign.manifest());
  const fs::path manifest = campaign.root.path() / "manifest.json";
  writeFile(manifest, valid);
  // Only the environment varies here; the executable and the time stay valid.
  const auto load = [&](const ProcessEnvironment& environment) { return errorOf(App::load(environment, campaign.executable, kNow)); };
  EXPECT_EQ(load(campaign.environment(manifest)), std::nullopt);
  EXPECT_EQ(load({{"RORIDUD_AGENT_ISLAND_QA_MANIFEST", manifest.string()}}), Error::disabled) << "no mode variable";
  // The mode variable must be exactly "1"; other text that reads as true does not turn the mode
  // on.
  EXPECT_EQ(load({{"RORIDUD_AGENT_ISLAND_QA", "true"}, {"RORIDUD_AGENT_ISLAND_QA_MANIFEST", manifest.string()}}),
            Error::disabled);
  EXPECT_EQ(load({{"RORIDUD_AGENT_ISLAND_QA", "1"}, {"RORIDUD_AGENT_ISLAND_QA_MANIFEST", "manifest.json"}}),
            Error::disabled) << "a relative path";
  EXPECT_EQ(load({{"RORIDUD_AGENT_ISLAND_QA", "1"}}), Error::disabled);
  // The path is absolute, so it gets past the disabled check that stops the relative one and is
  // refused as a manifest instead.
  EXPECT_EQ(load(campaign.environment("/manifest.json")), Error::invalidManifest) << "directly in /";
  // The manifest is valid here, so the error comes from the executable, which does not exist and
  // has no digest to match.
  EXPECT_EQ(errorOf(App::load(campaign.environment(manifest), campaign.programs.path() / "missing", kNow)),
            Error::wrongBinary);

  // A link anywhere on the way, a directory or file others may touch, a size past the bound.
  const fs::path link = campaign.programs.path() / "link";
  // The link is placed in the programs directory so that the campaign directory itself stays
  // unchanged. The manifest behind it is the one accepted above, and only the way to it differs.
  fs::create_directory_symlink(campaign.root.path(), link);
  EXPECT_EQ(load(campaign.environment(link / "manifest.json")), Error::invalidManifest);
  ::chmod(campaign.root.path().c_str(), 0755);
  EXPECT_EQ(load(campaign.environment(manifest)), Error::invalidManifest) << "directory 0755";
  ::chmod(campaign.root.path().c_str(), 0700);
  // The directory is back at 0700 by now, so the file's own mode is the only thing left to refuse.
  EXPECT_EQ(errorOf(campaign.load(valid, 0644)), Error::invalidManifest) << "file 0644";

  // Whitespace pads the document to exactly the bound, then one byte past it.
  std::string padded = valid;
  // The spaces go in just before the closing brace, where JSON allows whitespace. A text of 300
  // bytes would get 32,468 spaces and come to 32,768.
  padded.insert(padded.size() - 1, std::string(32'768 - valid.size(), ' '));
  ASSERT_EQ(padded.size(), 32'768U);
  // This load writes the file with the default 0600 again, so the 0644 from above plays no part in
  // the size checks.
  EXPECT_EQ(errorOf(campaign.load(padded)), std::nullopt);
  // One more space makes 32,769 bytes. The content means the same as before, so only the size can
  // cause the refusal.
  padded.insert(padded.size() - 1, " ");
  EXPECT_EQ(errorOf(campaign.load(padded)), Error::invalidManifest);
}

TEST(AgentIslandVisualQALoadTest, LeavesAreLettersDigitsDotsDashesAndUnderscores) {
  // Three dots are an ordinary file name; only "." and "..", which name directories, are refused
  // for their dots.
  for (const char* leaf : {"island-qa.1_x", "A", "..."}) EXPECT_TRUE(App::validLeaf(leaf)) << leaf;
  // The last entry ends in the two UTF-8 bytes of an accented letter, so letters outside ASCII do
  // not count as letters here.
  for (const char* leaf : {"", ".", "..", "a b", "a/b", "caf\xc3\xa9"}) EXPECT_FALSE(App::validLeaf(leaf)) << leaf;
}

}  // namespace
}  // namespace roridud
