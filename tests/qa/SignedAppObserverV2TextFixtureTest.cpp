/*
 * Checks how a binding manifest, and then a ready file, are read from disk and which error code a
 * bad one gives. A helper object provides a valid set of files, a case alters part of it, and the
 * code carried by the thrown failure is compared with the expected one. Control runs from the
 * environment variable and the driver's schedule to the manifest, and from there to a binding,
 * which in turn finds and reads the ready file. Files, modes and links are real, so the outcome
 * also depends on the file system and on the user running the tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TextFixtureFiles.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using qa::SignedAppObserverV2TextFixtureBinding;
using qa::SignedAppObserverV2TextFixtureError;
using qa::SignedAppObserverV2TextFixtureFailure;
using FixtureError = SignedAppObserverV2TextFixtureError;

// Turns the outcome of load into a value: the failure's code if it threw, nullopt if it returned.
// Comparing the result with an error therefore also fails when nothing was refused. Exceptions of
// other types are not caught here and reach the test framework, which reports them as failures.
template <class F>
std::optional<FixtureError> refusal(F&& load) {
  try {
    (void)load();
  } catch (const SignedAppObserverV2TextFixtureFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Two things decide: whether the variable is set and whether the schedule holds a journey that
// needs the text fixture. If neither is the case, the result is an empty optional and nothing is
// thrown. A mismatch gives unexpectedBinding or bindingRequired, depending on its direction.
TEST(SignedAppObserverV2TextFixtureBindingTest, TheVariableIsRequiredExactlyWhenTextJourneysAreScheduled) {
  testing::TextFixtureFiles files;
  SignedAppObserverV2DriverBinding spokenOnly = files.driver;
  // Neither campaignBinding nor answerRender needs the text fixture, unlike the schedule that
  // files.driver comes with.
  spokenOnly.schedule = {{SignedAppObserverV2Journey::campaignBinding, "corr", "process", 0, 10},
                         {SignedAppObserverV2Journey::answerRender, "c2", "voice", 10, 20}};
  // Builds a callable for refusal that holds both arguments by reference. The temporary from
  // files.environment() lives long enough because refusal runs the callable within the same full
  // expression; a callable stored for later would be left with a dangling reference.
  const auto load = [&](const ProcessEnvironment& environment, const SignedAppObserverV2DriverBinding& driver) {
    return [&environment, &driver] {
      return SignedAppObserverV2TextFixtureBinding::loadIfRequired(environment, driver, testing::kTextFixtureNow);
    };
  };
  const ProcessEnvironment none;
  // A variable that is set but empty still counts as set, so the spoken-only schedule refuses it
  // instead of treating it like an absent one.
  const ProcessEnvironment empty{{std::string(qa::kTextFixtureBindingVariable), ""}};
  const ProcessEnvironment relative{{std::string(qa::kTextFixtureBindingVariable), "binding/manifest.json"}};
  EXPECT_FALSE(SignedAppObserverV2TextFixtureBinding::loadIfRequired(none, spokenOnly, testing::kTextFixtureNow));
  EXPECT_EQ(refusal(load(empty, spokenOnly)), FixtureError::unexpectedBinding);
  EXPECT_EQ(refusal(load(files.environment(), spokenOnly)), FixtureError::unexpectedBinding);
  EXPECT_EQ(refusal(load(none, files.driver)), FixtureError::bindingRequired);
  EXPECT_EQ(refusal(load(relative, files.driver)), FixtureError::bindingRequired) << "not invalidBinding";
}

TEST(SignedAppObserverV2TextFixtureBindingTest, AProvenManifestBecomesTheBindingOfItsExactBytes) {
  testing::TextFixtureFiles files;
  const auto binding = files.load(files.manifestDocument());
  ASSERT_TRUE(binding);
  // The file is read back in binary and hashed as it stands. Writing the parsed JSON out again
  // could change spacing or key order and with them the digest.
  std::ifstream in(files.manifest, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(binding->bindingSHA256, crypto::sha256Hex(std::string_view(bytes)));
  EXPECT_EQ(binding->campaignID, "campaign-7");
  EXPECT_EQ(binding->fixtureExecutableURL, files.executable);
  EXPECT_EQ(binding->runtimeDirectoryURL, files.runtime);
  EXPECT_EQ(binding->readyFileName, "text-fixture-ready.json");
  EXPECT_EQ(binding->scheduleStartedMonotonicNanoseconds, 5'000'000'000ULL);
  EXPECT_EQ(binding->runner, files.driver.runner);
  ASSERT_EQ(binding->scenarios.size(), 5U);
  EXPECT_EQ(binding->scenarios[0].scenarioID, "textedit-write");
  EXPECT_EQ(binding->scenarios[0].expectedBundleIDSHA256, crypto::sha256Hex(std::string_view("org.xfce.mousepad")));
  EXPECT_EQ(binding->scenarios[1].expectedBundleIDSHA256, crypto::sha256Hex(std::string_view("")));
}

// Each case changes one thing of a valid manifest; the first failing step decides the error.
TEST(SignedAppObserverV2TextFixtureBindingTest, EachRuleRefusesWithItsOwnError) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    // An empty value means that the altered manifest must still load.
    std::optional<FixtureError> error;
  };
  // Breaks two rules at once to show their order. Copies of the first scenario bring the five up
  // to eight, and the changed campaign alone would give wrongCampaign; the expected invalidBinding
  // means that the scenarios are refused first.
  const auto eightScenarios = [](json::Value& d) {
    while (d["scenarios"].size() < 8) d["scenarios"].push_back(d["scenarios"][0]);
    d["campaign_id"] = "another-campaign";
  };
  // A wrong shape or range gives invalidBinding, while well-formed values that disagree with the
  // driver or the disk get a more specific code. The expiry must lie after now, 08:00:00Z, and at
  // most 3600 s ahead: 09:00:00Z loads, half a second more is stale, and 10:30:00+02:00 loads
  // because it equals 08:30:00Z. The parent pid is not compared with the driver's, so 77 passes,
  // but 0 is out of range. A pid of 4,294,967,296 would turn into 0 if cut to 32 bits.
  const Case cases[] = {
      {"an extra root key", [](json::Value& d) { d["extra"] = 1; }, FixtureError::invalidBinding},
      {"an extra runner key", [](json::Value& d) { d["runner"]["extra"] = 1; }, FixtureError::invalidBinding},
      {"an extra scenario key", [](json::Value& d) { d["scenarios"][1]["extra"] = 1; }, FixtureError::invalidBinding},
      {"a missing key", [](json::Value& d) { d.erase("fixture_source_sha256"); }, FixtureError::invalidBinding},
      {"schema version 2", [](json::Value& d) { d["schema_version"] = 2; }, FixtureError::invalidBinding},
      {"content not free", [](json::Value& d) { d["content_free"] = false; }, FixtureError::invalidBinding},
      {"an upper-case nonce", [](json::Value& d) { d["nonce"] = std::string(64, 'A'); }, FixtureError::invalidBinding},
      {"a prefixed digest", [](json::Value& d) { d["marker_sha256"] = "sha256:" + std::string(64, '0'); },
       FixtureError::invalidBinding},
      {"a ready file in a folder", [](json::Value& d) { d["ready_file"] = "sub/ready.json"; }, FixtureError::invalidBinding},
      {"a ready file named ..", [](json::Value& d) { d["ready_file"] = ".."; }, FixtureError::invalidBinding},
      {"runner pid 1", [](json::Value& d) { d["runner"]["pid"] = 1; }, FixtureError::invalidBinding},
      {"a start time with a leading zero", [](json::Value& d) { d["runner"]["start_time_ns"] = "0123"; },
       FixtureError::invalidBinding},
      {"a pid beyond 32 bits", [](json::Value& d) { d["runner"]["pid"] = 4'294'967'296LL; }, FixtureError::invalidBinding},
      {"an expiry that is no date", [](json::Value& d) { d["expires_at"] = "2027-01-15 08:30:00Z"; },
       FixtureError::invalidBinding},
      {"eight scenarios, before the campaign", eightScenarios, FixtureError::invalidBinding},
      {"no scenario", [](json::Value& d) { d["scenarios"] = json::Value::array(); }, FixtureError::invalidBinding},
      {"content_free as 1", [](json::Value& d) { d["content_free"] = 1; }, FixtureError::invalidBinding},
      {"a negative uid", [](json::Value& d) { d["runner"]["uid"] = -1; }, FixtureError::invalidBinding},
      {"a parent pid 0", [](json::Value& d) { d["runner"]["parent_pid"] = 0; }, FixtureError::invalidBinding},
      {"a start offset as text", [](json::Value& d) { d["scenarios"][0]["start_offset_ms"] = "0"; },
       FixtureError::invalidBinding},
      {"the runner an array", [](json::Value& d) { d["runner"] = json::Value::array({d["runner"]}); },
       FixtureError::invalidBinding},
      {"an expiry now", [](json::Value& d) { d["expires_at"] = "2027-01-15T08:00:00Z"; }, FixtureError::staleBinding},
      {"an expiry 3600.5 s ahead", [](json::Value& d) { d["expires_at"] = "2027-01-15T09:00:00.500Z"; },
       FixtureError::staleBinding},
      {"an expiry 3600 s ahead", [](json::Value& d) { d["expires_at"] = "2027-01-15T09:00:00Z"; }, std::nullopt},
      {"an expiry with a fraction", [](json::Value& d) { d["expires_at"] = "2027-01-15T08:30:00.250Z"; },
       std::nullopt},
      {"an expiry with an offset", [](json::Value& d) { d["expires_at"] = "2027-01-15T10:30:00+02:00"; },
       std::nullopt},
      {"another campaign", [](json::Value& d) { d["campaign_id"] = "campaign-8"; }, FixtureError::wrongCampaign},
      {"another plan", [](json::Value& d) { d["scenario_plan_sha256"] = std::string(64, '9'); },
       FixtureError::wrongCampaign},
      {"another runner parent", [](json::Value& d) { d["runner"]["parent_pid"] = 77; }, std::nullopt},
      {"another runner cdhash", [](json::Value& d) { d["runner"]["cdhash"] = std::string(40, '0'); },
       FixtureError::wrongRunner},
      {"another runner group", [](json::Value& d) { d["runner"]["process_group_id"] = 4343; }, FixtureError::wrongRunner},
      {"another marker", [](json::Value& d) { d["marker_sha256"] = std::string(64, '0'); }, FixtureError::markerRejected},
      {"another fixture digest", [](json::Value& d) { d["fixture_binary_sha256"] = std::string(64, '0'); },
       FixtureError::unsafeExecutable},
      {"a missing fixture", [](json::Value& d) { d["fixture_executable"] = "/nonexistent/text-fixture"; },
       FixtureError::unsafeExecutable},
      {"a journey not scheduled",
       [](json::Value& d) {
         // Id and kind change together so that they still fit each other; what remains wrong is
         // that the schedule has no such journey.
         d["scenarios"][0]["scenario_id"] = "rich-text-write";
         d["scenarios"][0]["target_kind"] = "rich_text";
       },
       FixtureError::wrongSchedule},
      {"a journey twice", [](json::Value& d) { d["scenarios"][2] = d["scenarios"][1]; }, FixtureError::wrongSchedule},
      {"a scheduled journey left out", [](json::Value& d) { d["scenarios"].erase(2); }, FixtureError::wrongSchedule},
      {"a spoken journey", [](json::Value& d) { d["scenarios"][0]["scenario_id"] = "answer-render"; },
       FixtureError::wrongSchedule},
      {"a fixture-owned digest of a name",
       [](json::Value& d) {
         // This digest is well formed and is the one that scenario 0 carries, so the refusal comes
         // from comparing it with what scenario 1 has to expect, not from its shape.
         d["scenarios"][1]["expected_bundle_id_sha256"] = crypto::sha256Hex(std::string_view("org.xfce.mousepad"));
       },
       FixtureError::wrongSchedule},
      {"another window", [](json::Value& d) { d["scenarios"][0]["end_offset_ms"] = 2001; }, FixtureError::wrongSchedule},
      {"another correlation", [](json::Value& d) { d["scenarios"][0]["correlation_id"] = "corr-x"; },
       FixtureError::wrongSchedule},
  };
  for (const Case& c : cases) {
    // New files and a new valid document for each row keep one row's change from reaching the
    // next.
    testing::TextFixtureFiles files;
    json::Value document = files.manifestDocument();
    c.change(document);
    EXPECT_EQ(refusal([&] { return files.load(document); }), c.error) << c.name;
  }
}

// The manifest stays valid JSON here while the files themselves change. A problem with the
// manifest or its folder gives invalidBinding; one with the executable or the runtime folder gives
// unsafeExecutable.
TEST(SignedAppObserverV2TextFixtureBindingTest, TheManifestAndTheFixtureMustBeTheUsersAlone) {
  struct Case {
    const char* name;
    std::function<void(testing::TextFixtureFiles&)> change;
    FixtureError error;
  };
  // A second hard link is refused although owner and mode stay the same, since the file could then
  // be changed through its other name. The last row gives the fixture to the next uid, which Linux
  // allows only to a privileged process, so that row needs one. Its ASSERT returns from the lambda
  // alone, and the loop still checks the refusal afterwards.
  const Case cases[] = {
      {"a manifest folder of mode 0750", [](auto& f) { ::chmod(f.manifestDirectory.c_str(), 0750); },
       FixtureError::invalidBinding},
      {"a manifest of mode 0644", [](auto& f) { ::chmod(f.manifest.c_str(), 0644); }, FixtureError::invalidBinding},
      {"a manifest with two links", [](auto& f) { fs::create_hard_link(f.manifest, f.root.path() / "link"); },
       FixtureError::invalidBinding},
      {"a manifest of 262,145 bytes",
       [](auto& f) {
         // Spaces after a JSON value do not change its meaning, so the length is what gets
         // refused: 262,145 is one byte more than 256 KiB.
         std::string text = json::write(f.manifestDocument());
         text.append(262'145 - text.size(), ' ');
         testing::writeFixtureFile(f.manifest, text);
       },
       FixtureError::invalidBinding},
      {"a runtime folder of mode 0755", [](auto& f) { ::chmod(f.runtime.c_str(), 0755); }, FixtureError::unsafeExecutable},
      {"a group-writable fixture", [](auto& f) { ::chmod(f.executable.c_str(), 0775); }, FixtureError::unsafeExecutable},
      {"a world-writable fixture", [](auto& f) { ::chmod(f.executable.c_str(), 0757); }, FixtureError::unsafeExecutable},
      {"a fixture behind a link",
       [](auto& f) {
         // The moved file keeps its bytes, owner and mode, and the old path still leads to it, so
         // the refusal has to come from the symbolic link itself.
         fs::rename(f.executable, f.root.path() / "real-fixture");
         fs::create_symlink(f.root.path() / "real-fixture", f.executable);
       },
       FixtureError::unsafeExecutable},
      {"a fixture with two links", [](auto& f) { fs::create_hard_link(f.executable, f.root.path() / "second"); },
       FixtureError::unsafeExecutable},
      {"a fixture of another user",
       [](auto& f) { ASSERT_EQ(::chown(f.executable.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0); },
       FixtureError::unsafeExecutable},
  };
  for (const Case& c : cases) {
    testing::TextFixtureFiles files;
    // The valid manifest must be on disk before the change, since some rows alter its mode, links
    // or length. Calling loadIfRequired directly afterwards leaves those alterations in place.
    testing::writeFixtureFile(files.manifest, json::write(files.manifestDocument()));
    c.change(files);
    EXPECT_EQ(refusal([&] {
                return SignedAppObserverV2TextFixtureBinding::loadIfRequired(files.environment(), files.driver,
                                                                            testing::kTextFixtureNow);
              }),
              c.error)
        << c.name;
  }
}

// This function reports a refusal as an empty optional, not as a thrown failure, so the checks ask
// whether there is a digest at all.
TEST(SignedAppObserverV2TextFixtureBindingTest, TheExecutableDigestTakesOnlyASafeFileOfOneToSixtyFourMebibytes) {
  testing::TextFixtureFiles files;
  using Binding = SignedAppObserverV2TextFixtureBinding;
  EXPECT_EQ(Binding::secureExecutableDigest(files.executable),
            crypto::sha256Hex(std::string_view("#!/bin/sh\nexit 0\n")));
  EXPECT_FALSE(Binding::secureExecutableDigest("text-fixture")) << "a relative path";
  const fs::path empty = files.root.path() / "empty";
  // The mode is the same as for the large file that is accepted below, which leaves the zero
  // length as the reason.
  testing::writeFixtureFile(empty, "", 0755);
  EXPECT_FALSE(Binding::secureExecutableDigest(empty));
  const fs::path large = files.root.path() / "large";
  testing::writeFixtureFile(large, "", 0755);
  // Growing a file this way fills it with zero bytes, so the test need not build the content in
  // memory. 64 * 1024 * 1024 is 67,108,864, which is still accepted; one byte more is not.
  fs::resize_file(large, 67'108'864);
  EXPECT_TRUE(Binding::secureExecutableDigest(large)) << "64 MiB is the bound itself";
  fs::resize_file(large, 67'108'865);
  EXPECT_FALSE(Binding::secureExecutableDigest(large));
  EXPECT_FALSE(Binding::secureExecutableDigest(files.root.path())) << "a folder";
}

// Each test starts with a binding loaded from a valid manifest and with no ready file on disk, so
// a test has to write one before it can expect a successful read.
class SignedAppObserverV2ReadyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = files_.load(files_.manifestDocument());
    // A fatal failure in SetUp keeps the test body from running, so no test works with a
    // default-constructed binding.
    ASSERT_TRUE(loaded);
    binding_ = *loaded;
  }
  // 900 is the fixture's own pid, and the list gives the target pids in scenario order. The first
  // target, 901, is a separate process, while the other four are the fixture itself.
  json::Value ready() const { return testing::TextFixtureFiles::readyDocument(binding_, 900, {901, 900, 900, 900, 900}); }
  std::optional<FixtureError> readRefusal() const {
    // No path is passed: the binding's runtime directory and ready file name lead to the file, so
    // binding_ must be loaded first.
    return refusal([&] { return binding_.readReady(); });
  }

  testing::TextFixtureFiles files_;
  SignedAppObserverV2TextFixtureBinding binding_;
};

// The reader checks the document's shape and matches its scenarios against the binding. Campaign,
// nonce and binding digest are handed on as they were read, even when they are wrong, and
// comparing them is the caller's task.
TEST_F(SignedAppObserverV2ReadyFileTest, TheReaderChecksShapeAndScenariosButLeavesTheCampaignToTheProbe) {
  json::Value document = ready();
  document["campaign_id"] = "another-campaign";
  files_.writeReady(document);
  const auto read = binding_.readReady();
  EXPECT_EQ(read.ready.campaignID, "another-campaign");
  EXPECT_EQ(read.ready.fixturePID, 900);
  ASSERT_EQ(read.ready.scenarios.size(), 5U);
  EXPECT_EQ(read.ready.scenarios[0].targetPID, 901);
  std::ifstream in(files_.runtime / "text-fixture-ready.json", std::ios::binary);
  // As for the manifest, the digest covers the bytes on disk and not the parsed values.
  EXPECT_EQ(read.digest, crypto::sha256Hex(std::string_view(std::string(std::istreambuf_iterator<char>(in), {}))));
  // Nor does the reader prove the forms of the campaign's values: they are the probe's to compare.
  document["campaign_id"] = "a b";
  document["nonce"] = "not a digest";
  document["binding_sha256"] = "";
  files_.writeReady(document);
  EXPECT_EQ(binding_.readReady().ready.nonce, "not a digest");

  // There is no error field because each row must end in invalidReady.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  // The scenarios must be those of the binding in the same order, so swapping two otherwise
  // correct entries is enough for a refusal. Types are strict too: 1 is not a boolean, and "900"
  // is not a number. Pids 0 and 1 are refused, as is 4,294,967,296, which does not fit in 32 bits.
  const Case invalid[] = {
      {"scenarios in another order", [](json::Value& d) { std::swap(d["scenarios"][0], d["scenarios"][1]); }},
      {"a scenario repeated", [](json::Value& d) { d["scenarios"][2] = d["scenarios"][1]; }},
      {"a scenario missing", [](json::Value& d) { d["scenarios"].erase(2); }},
      {"another digest", [](json::Value& d) { d["scenarios"][0]["expected_bundle_id_sha256"] = std::string(64, '0'); }},
      {"fixture pid 1", [](json::Value& d) { d["fixture_pid"] = 1; }},
      {"fixture pid 0", [](json::Value& d) { d["fixture_pid"] = 0; }},
      {"target pid 1", [](json::Value& d) { d["scenarios"][0]["target_pid"] = 1; }},
      {"an extra key", [](json::Value& d) { d["extra"] = true; }},
      {"an extra scenario key", [](json::Value& d) { d["scenarios"][0]["window"] = 1; }},
      {"another kind", [](json::Value& d) { d["kind"] = "roridud.observer-v2.text-fixture-binding"; }},
      {"a pid as text", [](json::Value& d) { d["fixture_pid"] = "900"; }},
      {"content_free as 1", [](json::Value& d) { d["content_free"] = 1; }},
      {"a scenario that is a text", [](json::Value& d) { d["scenarios"][0] = "textedit-write"; }},
      {"a target pid beyond 32 bits", [](json::Value& d) { d["scenarios"][0]["target_pid"] = 4'294'967'296LL; }},
      {"schema version as text", [](json::Value& d) { d["schema_version"] = "1"; }},
  };
  for (const Case& c : invalid) {
    // Each row changes a new valid document and writes it over the previous one, so changes do not
    // add up.
    json::Value changed = ready();
    c.change(changed);
    files_.writeReady(changed);
    EXPECT_EQ(readRefusal(), FixtureError::invalidReady) << c.name;
  }
}

// The steps share one folder and build on each other, so their order matters. The code
// readyUnavailable stands for trouble with the file or its folder, whereas invalidReady stands for
// a file that was read but holds a wrong document.
TEST_F(SignedAppObserverV2ReadyFileTest, AFileThatCannotBeReadSafelyIsUnavailable) {
  EXPECT_EQ(readRefusal(), FixtureError::readyUnavailable) << "no file yet";
  files_.writeReady(ready(), 0644);
  EXPECT_EQ(readRefusal(), FixtureError::readyUnavailable);
  std::string text = json::write(ready());
  // Trailing spaces keep the JSON valid, so a reader that ignored the length of 262,145 bytes
  // would find nothing wrong with the content.
  text.append(262'145 - text.size(), ' ');
  testing::writeFixtureFile(files_.runtime / "text-fixture-ready.json", text);
  EXPECT_EQ(readRefusal(), FixtureError::readyUnavailable);
  // The link's target holds a valid document, so a reader that followed the link would find good
  // content. The regular file has to be removed first because create_symlink fails on a name that
  // already exists.
  const fs::path elsewhere = files_.root.path() / "elsewhere.json";
  testing::writeFixtureFile(elsewhere, json::write(ready()));
  fs::remove(files_.runtime / "text-fixture-ready.json");
  fs::create_symlink(elsewhere, files_.runtime / "text-fixture-ready.json");
  EXPECT_EQ(readRefusal(), FixtureError::readyUnavailable);
  // Removes the link and not its target, so the next write puts a regular file into the runtime
  // folder. With a valid document in place again, the folder's mode of 0750 is what the last check
  // is about.
  fs::remove(files_.runtime / "text-fixture-ready.json");
  files_.writeReady(ready());
  ::chmod(files_.runtime.c_str(), 0750);
  EXPECT_EQ(readRefusal(), FixtureError::readyUnavailable);
}

}  // namespace
}  // namespace roridud
