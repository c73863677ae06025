/*
 * Checks what SyntheticQACampaign::load accepts, which error it gives for a broken rule, and what
 * it leaves on disk. The tests start from the valid CampaignDirectory, change one thing in its
 * manifest, its files or its environment, and compare the outcome as a word from describe. Rows
 * with two faults pin the order in which the load decides. A successful load claims output files
 * in the directory, so a test that expects one needs a directory where no load has succeeded
 * before.
 */
#include "qa/SyntheticQACampaign.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/Json.hpp"
#include "qa/QAFormat.hpp"
#include "SyntheticQACampaignDirectory.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using LoadError = SyntheticQACampaign::LoadError;
using testing::CampaignDirectory;
using testing::kNow;
using testing::readFile;
using testing::writeCampaignFile;

// Turns both alternatives of the result into one word, so that a failed comparison prints the
// error's name and not a number.
std::string describe(const SyntheticQACampaign::LoadResult& result) {
  if (std::holds_alternative<std::unique_ptr<SyntheticQACampaign>>(result)) return "loaded";
  // Indexed by the enumerator's value, so the names must stay in the order of LoadError, and a new
  // error needs its name here.
  static const char* names[] = {"disabled", "invalidManifest", "stale", "wrongBinary", "invalidFixture"};
  return names[static_cast<int>(std::get<LoadError>(result))];
}

// Changes the first occurrence only. A pattern that is not found fails the test at once; without
// that, a change in how the manifest is written would leave the text valid and hide the cause.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the manifest holds no " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// Goes through the whole life of one directory: a first load, the fields it took from the
// manifest, the empty files it claimed, the result written through its claim, and a second load
// that is refused.
TEST(SyntheticQACampaignLoadTest, LoadsAValidCampaignAndClaimsItsOutputs) {
  CampaignDirectory campaign;
  // Kept in a variable because the campaign's manifest digest is checked below against exactly
  // these bytes.
  const std::string text = json::write(campaign.manifest);
  auto result = campaign.load(text);
  ASSERT_EQ(describe(result), "loaded");
  const auto& loaded = *std::get<std::unique_ptr<SyntheticQACampaign>>(result);
  EXPECT_EQ(loaded.campaignID, "qa-0123abcd-" + std::string(27, 'e'));
  EXPECT_EQ(loaded.action.outcome, SyntheticQATypedOutcome::answer);
  EXPECT_EQ(std::string(loaded.audio.begin(), loaded.audio.end()), campaign.fixture);
  EXPECT_EQ(loaded.chunkMilliseconds, 20);
  EXPECT_EQ(loaded.startDelaySeconds, 1.5);
  EXPECT_EQ(loaded.expectedAtoms, (std::vector<std::string>{"hello", "天气"}));
  EXPECT_EQ(loaded.forbiddenAtoms, (std::vector<std::string>{"goodbye"}));
  EXPECT_EQ(loaded.referenceNormalizedSHA256, std::string(64, '5'));
  EXPECT_EQ(loaded.caseDefinitionSHA256, std::string(64, '6'));
  // The digest covers the manifest text as it was written, not a parsed and rewritten form of it.
  EXPECT_EQ(loaded.campaignManifestSHA256, qa::digestHex(text));
  EXPECT_EQ(loaded.performanceReceiptURL, campaign.directory / "played-samples.csv");
  // The cache root lies one level below fixed-tts, so only its parent has a name the test can
  // state.
  EXPECT_EQ(loaded.isolatedFixedSpeechCacheRootURL.parent_path(), campaign.directory / "fixed-tts");
  EXPECT_EQ(loaded.asrAdmission, "none");
  EXPECT_TRUE(loaded.prohibitedEffectCounts.empty());
  struct stat status{};
  ASSERT_EQ(::lstat((campaign.directory / "played-samples.csv").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask keeps the permission bits with setuid, setgid and sticky, so none of those may be set
  // either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Claimed but still empty: the load creates the samples file and writes nothing into it.
  EXPECT_EQ(status.st_size, 0);
  ASSERT_EQ(::lstat((campaign.directory / "app-result.json").c_str(), &status), 0) << "the result is claimed at load";
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 0);
  // The claim made at load is what fills the result file; the checks after it show that mode 0600
  // survives the write.
  loaded.resultClaim->writeOnce(asBytes("{}"), 65'536);
  EXPECT_EQ(readFile(campaign.directory / "app-result.json"), "{}");
  ASSERT_EQ(::lstat((campaign.directory / "app-result.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // One link means that the finished result has no second name left over from the way it was
  // written.
  EXPECT_EQ(status.st_nlink, 1u);
  // A second run against the same directory meets the first one's outputs.
  EXPECT_EQ(describe(SyntheticQACampaign::load(campaign.environment(), campaign.executable, kNow)),
            "invalidManifest");
}

// Each rule of the manifest, its shape, its fields, its freshness, its binding, its fixture and its directory,
// broken once; the first failing step decides the error.
TEST(SyntheticQACampaignLoadTest, EveryRuleRefusesWithItsError) {
  using Edit = std::function<std::string(CampaignDirectory&, json::Value&)>;
  // Sets one top-level key, adding it when it is absent, which is how the extra key gets in. The
  // edit is stored in the table and runs later, so key and value are captured by copy; references
  // to the parameters would dangle.
  const auto field = [](std::string key, json::Value value) -> Edit {
    return [key, value](CampaignDirectory&, json::Value& m) {
      m[key] = value;
      return json::write(m);
    };
  };
  // The same for a key inside the fixture object. The manifest's other values stay right, so the
  // changed one alone decides the error.
  const auto fixtureField = [](std::string key, json::Value value) -> Edit {
    return [key, value](CampaignDirectory&, json::Value& m) {
      m["fixture"][key] = value;
      return json::write(m);
    };
  };
  // The same for a key of the action, which the load checks against its own fixed set of keys: an
  // extra one is refused like one at the top level.
  const auto actionField = [](std::string key, json::Value value) -> Edit {
    return [key, value](CampaignDirectory&, json::Value& m) {
      m["action_schema"][key] = value;
      return json::write(m);
    };
  };
  // For damage that a json::Value cannot hold, such as a duplicate key, a trailing comma or an
  // escape cut short: the manifest is written out first and the text is then changed.
  const auto text = [](std::function<std::string(std::string)> change) -> Edit {
    return [change](CampaignDirectory&, json::Value& m) { return change(json::write(m)); };
  };
  // The atoms are atom0, atom1 and so on, all different and short, so a list of 33 is refused for
  // its length and not for a repeated or overlong atom.
  const auto atoms = [](std::size_t count) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back("atom" + std::to_string(i));
    return list;
  };
  // Right in length and made of hexadecimal digits, so the only thing wrong with it is the upper
  // case.
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;
  };
  // The rows go through the load's steps: shape, decode and fields, then freshness, binding and
  // fixture, with the directory last. The duplicate key row expects the written manifest to begin
  // with action_schema; if the writer ordered its keys otherwise, replaced would report it.
  const Case cases[] = {
      // the shape
      {"byte-order mark", text([](std::string t) { return "\xEF\xBB\xBF" + t; }), "invalidManifest"},
      {"trailing comma", text([](std::string t) { return t.insert(t.size() - 1, ","); }), "invalidManifest"},
      {"second top-level value", text([](std::string t) { return t + " {}"; }), "invalidManifest"},
      {"duplicate key",
       text([](std::string t) { return replaced(t, "{\"action_schema\"", "{\"kind\":\"x\",\"action_schema\""); }),
       "invalidManifest"},
      {"extra key", field("extra", 1), "invalidManifest"},
      {"missing key",
       [](CampaignDirectory&, json::Value& m) {
         // Even a key with a single accepted value has to be present; its absence is not read as
         // false.
         m.erase("barge_probe");
         return json::write(m);
       },
       "invalidManifest"},
      {"missing fixture key",
       [](CampaignDirectory&, json::Value& m) {
         // The set of keys is closed inside the fixture too, not only at the top level.
         m["fixture"].erase("wav_sha256");
         return json::write(m);
       },
       "invalidManifest"},
      {"extra action key", actionField("mood", "calm"), "invalidManifest"},
      {"key written with an escape", text([](std::string t) { return replaced(t, "\"kind\"", "\"\\u006bind\""); }),
       "invalidManifest"},
      {"object at another path", field("kind", json::Value::object()), "invalidManifest"},
      {"array at another path", field("campaign_id", json::Value::array()), "invalidManifest"},
      {"number in an atom list", fixtureField("expected_atoms", {1}), "invalidManifest"},
      {"unescaped control character",
       text([](std::string t) { return replaced(t, "case-one", "case\tone"); }), "invalidManifest"},
      {"malformed literal", text([](std::string t) { return replaced(t, "false", "fals"); }), "invalidManifest"},
      {"number with a leading zero", text([](std::string t) { return replaced(t, ":20", ":020"); }),
       "invalidManifest"},
      {"empty object", text([](std::string) { return std::string("{}"); }), "invalidManifest"},
      {"escape cut off by the end", text([](std::string t) { return t.substr(0, t.find("case-one")) + "case\\u00"; }),
       "invalidManifest"},
      {"ill-formed UTF-8 in a string", text([](std::string t) { return replaced(t, "case-one", "case-\xC3one"); }),
       "invalidManifest"},
      {"duplicate key in the fixture",
       text([](std::string t) { return replaced(t, "\"bytes\":", "\"bytes\":16802,\"bytes\":"); }), "invalidManifest"},
      // the decode
      {"integer as a string", field("chunk_milliseconds", "20"), "invalidManifest"},
      {"null", field("release_binding_sha256", nullptr), "invalidManifest"},
      {"bytes beyond 64 bits", text([](std::string t) { return replaced(t, "16802", "1e30"); }), "invalidManifest"},
      {"unknown outcome", actionField("outcome", "Answer"), "invalidManifest"},
      {"fractional expiry", field("expires_at", "2027-01-15T08:00:00.5Z"), "invalidManifest"},
      {"expiry without zone", field("expires_at", "2027-01-15T08:00:00"), "invalidManifest"},
      // the fields
      {"schema version 3", field("schema_version", 3), "invalidManifest"},
      {"another kind", field("kind", "roridud.qa.synthetic-voice-turn.v1.1"), "invalidManifest"},
      {"another contract version", field("product_contract_version", "1.1"), "invalidManifest"},
      {"invalid action", actionField("surface", "result_slip"), "invalidManifest"},
      {"campaign id pattern", field("campaign_id", "qa-0123abcd-short"), "invalidManifest"},
      {"campaign id with a line break", field("campaign_id", "qa-0123abcd-" + std::string(27, 'e') + "\n"),
       "invalidManifest"},
      {"upper-case binary digest for the right build",
       [](CampaignDirectory& c, json::Value& m) {
         // The digest names the right build and differs only in case. Expecting invalidManifest,
         // not wrongBinary, shows that the digest's form is checked before it is compared with the
         // executable.
         std::string digest = *qa::executableDigest(c.executable);
         // The cast to unsigned char is needed because toupper is undefined for a negative char.
         for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m["app_binary_sha256"] = digest;
         return json::write(m);
       },
       "invalidManifest"},
      {"release digest", field("release_binding_sha256", upper), "invalidManifest"},
      {"corpus digest", field("corpus_manifest_sha256", "sha256:" + std::string(57, 'a')), "invalidManifest"},
      {"fixture digest", fixtureField("sha256", upper), "invalidManifest"},
      {"wav digest", fixtureField("wav_sha256", std::string(63, 'a')), "invalidManifest"},
      {"reference text digest", fixtureField("reference_text_sha256", upper), "invalidManifest"},
      {"reference digest", fixtureField("reference_normalized_sha256", upper), "invalidManifest"},
      {"case definition digest", fixtureField("case_definition_sha256", upper), "invalidManifest"},
      {"case id pattern", fixtureField("case_id", "-case"), "invalidManifest"},
      {"fixture name with a slash", fixtureField("file", "sub/fixture.pcm"), "invalidManifest"},
      {"fixture name of 129 bytes", fixtureField("file", std::string(129, 'f')), "invalidManifest"},
      {"another result file", field("result_file", "result.json"), "invalidManifest"},
      {"fixture named as the result", fixtureField("file", "app-result.json"), "invalidManifest"},
      {"fixture named as the samples", fixtureField("file", "played-samples.csv"), "invalidManifest"},
      {"fixture named as the cache", fixtureField("file", "fixed-tts"), "invalidManifest"},
      {"fixture named as the manifest", fixtureField("file", "manifest.json"), "invalidManifest"},
      {"bytes 16800", fixtureField("bytes", 16'800), "invalidManifest"},
      {"odd bytes", fixtureField("bytes", 16'803), "invalidManifest"},
      {"bytes 960002", fixtureField("bytes", 960'002), "invalidManifest"},
      {"start delay 0.49", field("start_delay_seconds", 0.49), "invalidManifest"},
      {"start delay 8.01", field("start_delay_seconds", 8.01), "invalidManifest"},
      {"chunk 9", field("chunk_milliseconds", 9), "invalidManifest"},
      {"chunk 101", field("chunk_milliseconds", 101), "invalidManifest"},
      {"chunk with a fraction", field("chunk_milliseconds", 20.5), "invalidManifest"},
      {"real time factor 0.24", field("real_time_factor", 0.24), "invalidManifest"},
      {"real time factor 3.51", field("real_time_factor", 3.51), "invalidManifest"},
      {"barge probe", field("barge_probe", true), "invalidManifest"},
      {"shared speech cache", field("isolated_fixed_speech_cache", false), "invalidManifest"},
      {"33 expected atoms", fixtureField("expected_atoms", atoms(33)), "invalidManifest"},
      {"17 forbidden atoms", fixtureField("forbidden_atoms", atoms(17)), "invalidManifest"},
      {"empty atom", fixtureField("expected_atoms", {""}), "invalidManifest"},
      {"atom of 97 bytes", fixtureField("forbidden_atoms", {std::string(97, 'a')}), "invalidManifest"},
      {"repeated atom", fixtureField("expected_atoms", {"hello", "hello"}), "invalidManifest"},
      {"canonically equal atoms", fixtureField("expected_atoms", {"caf\xC3\xA9", "cafe\xCC\x81"}), "invalidManifest"},
      {"atom in both lists", fixtureField("forbidden_atoms", {"caf\xC3\xA9", "hello"}), "invalidManifest"},
      // freshness, then the binding, then the fixture
      {"expires at the load time",
       field("expires_at", qa::formatInternetDateTime(kNow, qa::FractionalSeconds::refused)), "stale"},
      {"expires 901 s ahead",
       field("expires_at", qa::formatInternetDateTime(kNow.adding(901), qa::FractionalSeconds::refused)), "stale"},
      {"expired and malformed",
       [](CampaignDirectory&, json::Value& m) {
         // Two faults at once: 60 s past expiry and a wrong kind. The field check comes first, so
         // the answer is invalidManifest and not stale.
         m["expires_at"] = qa::formatInternetDateTime(kNow.adding(-60), qa::FractionalSeconds::refused);
         m["kind"] = "other";
         return json::write(m);
       },
       "invalidManifest"},
      {"expired for another build",
       [](CampaignDirectory&, json::Value& m) {
         // Both values are well formed, so the fields pass. Freshness is then decided before the
         // binding, and the answer is stale.
         m["expires_at"] = qa::formatInternetDateTime(kNow.adding(-60), qa::FractionalSeconds::refused);
         m["app_binary_sha256"] = std::string(64, 'f');
         return json::write(m);
       },
       "stale"},
      {"another build", field("app_binary_sha256", std::string(64, 'f')), "wrongBinary"},
      {"another build with a wrong fixture",
       [](CampaignDirectory&, json::Value& m) {
         // The fixture holds 16,802 bytes and the manifest claims 16,804, yet the binding is
         // decided first and the fixture's error does not show.
         m["app_binary_sha256"] = std::string(64, 'f');
         m["fixture"]["bytes"] = 16'804;
         return json::write(m);
       },
       "wrongBinary"},
      {"executable gone",
       [](CampaignDirectory& c, json::Value& m) {
         // The manifest got its digest when the directory was built, so it is still well formed
         // here. With no file left to compare it with, the load treats the build as the wrong one.
         fs::remove(c.executable);
         return json::write(m);
       },
       "wrongBinary"},
      {"fixture two bytes short", fixtureField("bytes", 16'804), "invalidFixture"},
      {"fixture one bit off",
       [](CampaignDirectory& c, json::Value& m) {
         // Byte 100 goes from 0x01 to 0x11. The length and the mode 0600 stay right, so only the
         // digest can reveal the change.
         std::string flipped = c.fixture;
         flipped[100] ^= 0x10;
         writeCampaignFile(c.directory / "fixture.pcm", flipped);
         return json::write(m);
       },
       "invalidFixture"},
      {"fixture mode 0644",
       [](CampaignDirectory& c, json::Value& m) {
         ::chmod((c.directory / "fixture.pcm").c_str(), 0644);
         // The bytes and the digest are right; being readable by group and others is enough to
         // refuse the fixture.
         return json::write(m);
       },
       "invalidFixture"},
      {"fixture through a symbolic link",
       [](CampaignDirectory& c, json::Value& m) {
         // The target goes to the programs directory, so the campaign directory still has two
         // entries and the link leads to the right bytes. The refusal is therefore about the link
         // itself.
         fs::rename(c.directory / "fixture.pcm", c.programs.path() / "fixture.pcm");
         fs::create_symlink(c.programs.path() / "fixture.pcm", c.directory / "fixture.pcm");
         return json::write(m);
       },
       "invalidFixture"},
      {"fixture missing, directory with a third entry",
       [](CampaignDirectory& c, json::Value& m) {
         // Nothing is left under the name that the manifest gives, and the fixture's error is
         // expected, not the directory's invalidManifest.
         fs::rename(c.directory / "fixture.pcm", c.directory / "other.pcm");
         return json::write(m);
       },
       "invalidFixture"},
      // the directory
      {"a hidden third entry",
       [](CampaignDirectory& c, json::Value& m) {
         // A name that starts with a dot counts as an entry like any other, even when the file is
         // empty.
         writeCampaignFile(c.directory / ".runner", "");
         return json::write(m);
       },
       "invalidManifest"},
      {"an earlier run's speech cache",
       [](CampaignDirectory& c, json::Value& m) {
         // The directory is empty, but its name is one that the load itself uses, so it marks the
         // campaign directory as used before.
         fs::create_directory(c.directory / "fixed-tts");
         return json::write(m);
       },
       "invalidManifest"},
      {"a result already present",
       [](CampaignDirectory& c, json::Value& m) {
         // An empty file is enough, since a claimed result is empty too. This is the one row where
         // the result file exists after a refusal, and the loop below leaves it out of that check.
         writeCampaignFile(c.directory / "app-result.json", "");
         return json::write(m);
       },
       "invalidManifest"},
      {"directory mode 0750",
       [](CampaignDirectory& c, json::Value& m) {
         ::chmod(c.directory.c_str(), 0750);
         // The owner keeps full access under 0750, so the manifest can still be written and read;
         // the group's access alone is refused. The loop sets 0700 again before the directory goes
         // away.
         return json::write(m);
       },
       "invalidManifest"},
      {"manifest mode 0640", text([](std::string t) { return t; }), "invalidManifest"},
      {"manifest with a second link", text([](std::string t) { return t; }), "invalidManifest"},
  };
  // Each row gets a directory of its own, because an edit may move files, change modes or remove
  // the executable.
  for (const Case& c : cases) {
    CampaignDirectory campaign;
    // Runs before manifest.json exists, so an edit can reach the other files and the directory but
    // not the manifest file itself.
    const std::string manifest = c.edit(campaign, campaign.manifest);
    // The mode and link rows concern the file written after the edit, so they are picked by name
    // here and below. Renaming either row without its comparison would turn it into a valid
    // campaign, and the test would fail with loaded.
    const bool wide = std::string_view(c.name) == "manifest mode 0640";
    writeCampaignFile(campaign.directory / "manifest.json", manifest, wide ? 0640 : 0600);
    if (std::string_view(c.name) == "manifest with a second link") {
      // The second name lies in the programs directory, so the campaign directory keeps its two
      // entries and only the link count differs.
      fs::create_hard_link(campaign.directory / "manifest.json", campaign.programs.path() / "manifest.json");
    }
    // Called directly, since CampaignDirectory::load would write the manifest again with mode 0600
    // and undo the 0640 row.
    const auto result = SyntheticQACampaign::load(campaign.environment(), campaign.executable, kNow);
    EXPECT_EQ(describe(result), c.expected) << c.name;
    // A refusal must leave no output behind, whichever step it came from; otherwise a corrected
    // manifest could not be loaded from the same directory.
    if (!std::holds_alternative<std::unique_ptr<SyntheticQACampaign>>(result)) {
      EXPECT_FALSE(fs::exists(campaign.directory / "played-samples.csv")) << c.name << ": nothing written";
      if (std::string_view(c.name) != "a result already present") {
        EXPECT_FALSE(fs::exists(campaign.directory / "app-result.json")) << c.name << ": nothing written";
      }
    }
    ::chmod(campaign.directory.c_str(), 0700);
  }
}

// The mode variable decides first. Without it the campaign is disabled, even when a manifest is
// named. Once it is set, a value such as true, or 1 with a space after it, is an error and not a
// quiet way of being disabled.
TEST(SyntheticQACampaignLoadTest, TheEnvironmentAndTheManifestNameDecideFirst) {
  CampaignDirectory campaign;
  writeCampaignFile(campaign.directory / "manifest.json", json::write(campaign.manifest));
  const std::string manifestPath = (campaign.directory / "manifest.json").string();
  struct Case {
    const char* name;
    ProcessEnvironment environment;
    const char* expected;
  };
  // The manifest on disk is valid throughout, so the environment alone decides each row, including
  // the relative path and the path that ends in a slash and names no file.
  const Case cases[] = {
      {"empty environment", {}, "disabled"},
      {"only the manifest variable", {{"RORIDUD_SYNTHETIC_QA_MANIFEST", manifestPath}}, "disabled"},
      {"mode true", {{"RORIDUD_SYNTHETIC_QA", "true"}, {"RORIDUD_SYNTHETIC_QA_MANIFEST", manifestPath}},
       "invalidManifest"},
      {"mode with a space", {{"RORIDUD_SYNTHETIC_QA", "1 "}, {"RORIDUD_SYNTHETIC_QA_MANIFEST", manifestPath}},
       "invalidManifest"},
      {"no manifest variable", {{"RORIDUD_SYNTHETIC_QA", "1"}}, "invalidManifest"},
      {"relative manifest path", {{"RORIDUD_SYNTHETIC_QA", "1"}, {"RORIDUD_SYNTHETIC_QA_MANIFEST", "manifest.json"}},
       "invalidManifest"},
      {"path ending in a slash",
       {{"RORIDUD_SYNTHETIC_QA", "1"}, {"RORIDUD_SYNTHETIC_QA_MANIFEST", campaign.directory.string() + "/"}},
       "invalidManifest"},
  };
  // One directory serves all rows because none of them gets as far as claiming outputs.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(SyntheticQACampaign::load(c.environment, campaign.executable, kNow)), c.expected) << c.name;
  }
  // A manifest bearing a reserved name is refused even when every field is right.
  fs::rename(campaign.directory / "manifest.json", campaign.directory / "played-samples.csv");
  // The environment names the renamed file, so the path leads to a valid manifest. The refusal
  // comes from its name, which belongs to the samples file that the load would have to create.
  EXPECT_EQ(describe(SyntheticQACampaign::load(campaign.environment("played-samples.csv"), campaign.executable, kNow)),
            "invalidManifest");
}

// The counterpart of the refusals above: values exactly on a limit load, where the test before it
// shows the next value out being refused, such as a chunk of 9 against 10 or 101 against 100.
TEST(SyntheticQACampaignLoadTest, BoundsAreInclusiveWhereTheyAreAccepted) {
  struct Case {
    const char* name;
    std::function<void(CampaignDirectory&, json::Value&)> edit;
  };
  const Case cases[] = {
      {"fixture of 960000 bytes",
       [](CampaignDirectory& c, json::Value& m) {
         // The file, the byte count and the digest have to change together; leaving one as it was
         // would end in an error that has nothing to do with the upper limit.
         c.fixture = std::string(960'000, '\x02');
         writeCampaignFile(c.directory / "fixture.pcm", c.fixture);
         m["fixture"]["bytes"] = 960'000;
         m["fixture"]["sha256"] = qa::digestHex(c.fixture);
       }},
      {"chunk 10 and delay 0.5", [](CampaignDirectory&, json::Value& m) {
         // Both lower limits at once; 9 and 0.49 are refused.
         m["chunk_milliseconds"] = 10;
         m["start_delay_seconds"] = 0.5;
       }},
      {"chunk 100, delay 8, factor 3.5", [](CampaignDirectory&, json::Value& m) {
         m["chunk_milliseconds"] = 100;
         // Written as a whole number on purpose of the check: a field that normally carries a
         // fraction also takes 8 without one.
         m["start_delay_seconds"] = 8;
         m["real_time_factor"] = 3.5;
       }},
      {"factor 0.25 and expiry 900 s ahead", [](CampaignDirectory&, json::Value& m) {
         m["real_time_factor"] = 0.25;
         // 900 s is the furthest expiry accepted, 901 s is stale. The near end is exclusive: an
         // expiry equal to the load time is already stale.
         m["expires_at"] = qa::formatInternetDateTime(kNow.adding(900), qa::FractionalSeconds::refused);
       }},
      {"expiry with an offset", [](CampaignDirectory&, json::Value& m) {
         // The clock time reads 09:01:00, and replacing the Z at index 19 with +01:00 makes it
         // 08:01:00Z, 60 s after kNow. A load that ignored the offset would see 3,660 s, beyond
         // the 900 s limit, and answer stale.
         m["expires_at"] = qa::formatInternetDateTime(kNow.adding(3600 + 60), qa::FractionalSeconds::refused)
                               .replace(19, 1, "+01:00");
       }},
      {"empty atom lists and atoms of 96 bytes", [](CampaignDirectory&, json::Value& m) {
         // Neither list needs an atom, and 96 bytes is the longest atom that loads.
         m["fixture"]["expected_atoms"] = json::Value::array();
         m["fixture"]["forbidden_atoms"] = {std::string(96, 'z')};
       }},
  };
  for (const Case& c : cases) {
    CampaignDirectory campaign;
    c.edit(campaign, campaign.manifest);
    EXPECT_EQ(describe(campaign.load(json::write(campaign.manifest))), "loaded") << c.name;
  }

  // Exactly 48 KiB with the trailing whitespace a runner may leave; one byte more is refused.
  for (const std::size_t size : {std::size_t{49'152}, std::size_t{49'153}}) {
    CampaignDirectory campaign;
    std::string text = json::write(campaign.manifest) + "\n";
    // Pads with spaces to the exact size. The manifest must be shorter than the target, or the
    // unsigned subtraction would wrap round.
    text += std::string(size - text.size(), ' ');
    // 48 times 1,024 is 49,152. The two texts differ by one trailing space, so only the size limit
    // can separate them.
    EXPECT_EQ(describe(campaign.load(text)), size == 49'152 ? "loaded" : "invalidManifest") << size;
  }
}

}  // namespace
}  // namespace roridud
