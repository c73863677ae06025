// The resource campaign's load: the manifest rule table, the environment, the directory, the binding, and the
// pass without which the workload's derivable segment key cannot be composed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

#include "BoundedSessionResourceQACampaignDirectory.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
using ResourceCampaign = BoundedSessionResourceQACampaign;
using ResourceLoadError = ResourceCampaign::LoadError;

// The segment key is derived from the manifest beside the ciphertext: nothing outside the resource mode's own
// load may build its provider or the driver that owns one, since no pass can be made, copied or moved elsewhere.
static_assert(!std::is_default_constructible_v<BoundedSessionResourceQAModePass>);
// Type traits judge access from outside the class, so a private constructor counts as no
// constructor here. Making one public would stop this file from compiling.
static_assert(!std::is_copy_constructible_v<BoundedSessionResourceQAModePass>);
static_assert(!std::is_move_constructible_v<BoundedSessionResourceQAModePass>);
// The three text arguments alone, without a pass, must not be enough to build a provider.
static_assert(!std::is_constructible_v<BoundedSessionResourceQAKeyProvider, std::string_view, std::string_view,
                                       std::string_view>);
// Without a copy constructor, a provider that a load has built cannot be duplicated by whoever
// gets to see it.
static_assert(!std::is_copy_constructible_v<BoundedSessionResourceQAKeyProvider>);
static_assert(!std::is_default_constructible_v<BoundedSessionResourceQAKeyProvider>);
// As with the provider, this argument list has no pass in it and must therefore not compile into a
// driver.
static_assert(!std::is_constructible_v<BoundedSessionResourceQAWorkloadDriver, std::string, std::string_view,
                                       std::string_view, const std::filesystem::path&, const Clock&>);

// Returns nothing for an accepted load. The result is taken by reference, so the caller keeps
// owning the campaign and can go on to inspect the files it claimed.
std::optional<ResourceLoadError> resourceLoadError(ResourceCampaignDirectory::LoadResult& result) {
  if (auto* error = std::get_if<ResourceLoadError>(&result)) return *error;
  return std::nullopt;
}

struct ResourceManifestCase {
  const char* name;
  // Edits the valid diagnostic manifest in place, so a row needs to state only what differs from
  // an accepted one.
  std::function<void(json::Value&)> change;
  std::optional<ResourceLoadError> expected;  // nothing: accepted
};

// The expected error also tells the kinds of refusal apart: invalidManifest for form and fixed
// values, stale for the expiry, and wrongBinary for a well-formed digest that belongs to another
// build.
TEST(BoundedSessionResourceQALoadTest, EachManifestRuleDecidesItsOwnError) {
  // Key and value are captured by copy, because the returned function runs long after this call
  // has ended.
  const auto set = [](const char* key, json::Value value) {
    return [key, value](json::Value& m) { m[key] = value; };
  };
  // Duration, conversation, checkpoint spacing and expected checkpoints.
  const auto durations = [](int duration, int conversation, int checkpoint, int expected) {
    // The four numbers depend on each other. Recording time is duration minus conversation, it
    // must hold exactly the expected number of checkpoints, and some time must be left over. 10 -
    // 3 = 7 s holds two checkpoints of 3 s and leaves 1 s, which is accepted; 10 - 4 = 6 s holds
    // two and leaves nothing, which is refused.
    return [=](json::Value& m) {
      m["duration_seconds"] = duration;
      m["conversation_seconds"] = conversation;
      m["recording_checkpoint_seconds"] = checkpoint;
      m["expected_recording_checkpoints"] = expected;
    };
  };
  // The full tier passes with 1805 - 900 = 905 s of recording, three checkpoints of 300 s and 5 s
  // left over. Its neighbours at 1806 s, 899 s and 301 s also leave a remainder after three
  // checkpoints (6, 6 and 2 s), so their refusal shows that this tier fixes its numbers and does
  // not merely check that they fit.
  const auto signedTier = [&](json::Value& m) {
    m["evidence_tier"] = "signed_synthetic_bounded_sessions";
    durations(1805, 900, 300, 3)(m);
  };
  // The expiry must lie after the load time and at most 3000 s ahead: 0 and 3001 are stale, 3000
  // passes. It is written without fractional seconds because a fraction is refused as a matter of
  // form, before staleness could be what decides.
  const auto expiresIn = [](double seconds) {
    return [seconds](json::Value& m) {
      m["expires_at"] = qa::formatInternetDateTime(kNow.adding(seconds), qa::FractionalSeconds::refused);
    };
  };
  // The limit rows keep the checkpoint arithmetic valid so that the limit alone decides. For 121
  // s, 121 - 118 = 3 s holds one checkpoint of 2 s and leaves 1 s, so the refusal comes from the
  // 120 s limit. For a 61 s checkpoint, 119 s holds one and leaves 58 s, so the refusal comes from
  // the 60 s limit. Types are strict as well: text "2", 10.5 and true do not stand in for whole
  // numbers.
  const std::vector<ResourceManifestCase> cases{
      {"the diagnostic example", [](json::Value&) {}, std::nullopt},
      {"schema 3", set("schema_version", 3), ResourceLoadError::invalidManifest},
      {"schema as text", set("schema_version", "2"), ResourceLoadError::invalidManifest},
      {"campaign id of another mode", set("campaign_id", "qa-0123abcd-" + std::string(30, 'e')),
       ResourceLoadError::invalidManifest},
      {"campaign id too short", set("campaign_id", "g11-0123abcd-" + std::string(26, 'e')),
       ResourceLoadError::invalidManifest},
      {"upper-case binary digest", set("app_binary_sha256", std::string(64, 'A')), ResourceLoadError::invalidManifest},
      {"nonce not a digest", set("source_nonce_sha256", std::string(63, 'c')), ResourceLoadError::invalidManifest},
      {"another workload", set("workload", "bounded_session_control_v2"), ResourceLoadError::invalidManifest},
      {"chunk of 10 ms", set("chunk_milliseconds", 10), ResourceLoadError::invalidManifest},
      {"real time factor 2", set("real_time_factor", 2), ResourceLoadError::invalidManifest},
      {"another status file", set("status_file", "status2.json"), ResourceLoadError::invalidManifest},
      {"another result file", set("result_file", "out.json"), ResourceLoadError::invalidManifest},
      {"an unknown tier", set("evidence_tier", "signed"), ResourceLoadError::invalidManifest},
      {"10/4/3/2 leaves no remainder", set("conversation_seconds", 4), ResourceLoadError::invalidManifest},
      {"expected checkpoints one short", set("expected_recording_checkpoints", 1), ResourceLoadError::invalidManifest},
      {"duration 121", durations(121, 118, 2, 1), ResourceLoadError::invalidManifest},
      {"checkpoint 61", durations(120, 1, 61, 1), ResourceLoadError::invalidManifest},
      {"the longest diagnostic run", durations(120, 1, 60, 1), std::nullopt},
      {"conversation as long as the run", set("conversation_seconds", 10), ResourceLoadError::invalidManifest},
      {"the full tier", signedTier, std::nullopt},
      {"the full tier, 1806 s", [&](json::Value& m) { signedTier(m), m["duration_seconds"] = 1806; },
       ResourceLoadError::invalidManifest},
      {"the full tier, 899 s of conversation",
       [&](json::Value& m) { signedTier(m), m["conversation_seconds"] = 899; }, ResourceLoadError::invalidManifest},
      {"the full tier, checkpoints of 301 s",
       [&](json::Value& m) { signedTier(m), m["recording_checkpoint_seconds"] = 301; }, ResourceLoadError::invalidManifest},
      {"the full tier, 2 checkpoints",
       [&](json::Value& m) { signedTier(m), m["expected_recording_checkpoints"] = 2; }, ResourceLoadError::invalidManifest},
      {"expiry at the load time", expiresIn(0), ResourceLoadError::stale},
      {"expiry 3000 s ahead", expiresIn(3000), std::nullopt},
      {"expiry 3001 s ahead", expiresIn(3001), ResourceLoadError::stale},
      {"expiry with a fraction",
       set("expires_at", qa::formatInternetDateTime(kNow.adding(60), qa::FractionalSeconds::accepted)),
       ResourceLoadError::invalidManifest},
      {"a sixteenth key", set("note", "x"), ResourceLoadError::invalidManifest},
      {"a null result file", set("result_file", nullptr), ResourceLoadError::invalidManifest},
      {"the workload as a number", set("workload", 1), ResourceLoadError::invalidManifest},
      {"a fractional duration", set("duration_seconds", 10.5), ResourceLoadError::invalidManifest},
      {"the real time factor as true", set("real_time_factor", true), ResourceLoadError::invalidManifest},
      {"an expiry that is no date", set("expires_at", "tomorrow"), ResourceLoadError::invalidManifest},
      {"the manifest an array", [](json::Value& m) { m = json::Value::array({m}); },
       ResourceLoadError::invalidManifest},
      {"a missing key", [](json::Value& m) { m.erase("workload"); }, ResourceLoadError::invalidManifest},
      {"another build's digest", set("app_binary_sha256", std::string(64, 'a')), ResourceLoadError::wrongBinary},
  };
  for (const ResourceManifestCase& c : cases) {
    // A new directory per row is necessary: an accepted load leaves result.json behind, and a
    // directory already holding one is refused.
    ResourceCampaignDirectory campaign;
    c.change(campaign.manifest);
    auto result = campaign.load(json::write(campaign.manifest));
    EXPECT_EQ(resourceLoadError(result), c.expected) << c.name;
    // An accepted load claims the result empty; a refused one claims nothing.
    if (c.expected) {
      // This holds for stale and wrongBinary too, so the claim must come after the expiry and the
      // digest have been checked.
      EXPECT_FALSE(fs::exists(campaign.directory / "result.json")) << c.name;
    } else {
      EXPECT_TRUE(fs::is_regular_file(campaign.directory / "result.json")) << c.name << ": claimed at load";
      EXPECT_EQ(fs::file_size(campaign.directory / "result.json"), 0U) << c.name;
    }
  }
}

// The manifest text stays valid in these cases, except for the oversized padding and the repeated
// key near the end, so a refusal points at the surroundings and not at a manifest value.
TEST(BoundedSessionResourceQALoadTest, TheEnvironmentTheNamesAndTheDirectoryAreRefusedBeforeTheManifest) {
  struct EnvironmentCase {
    const char* name;
    // The variables are built from the directory because the manifest's path is not known until
    // the temporary directory exists.
    std::function<ProcessEnvironment(const ResourceCampaignDirectory&)> environment;
    ResourceLoadError expected;
  };
  const std::string mode(ResourceCampaign::kModeVariable);
  const std::string path(ResourceCampaign::kManifestVariable);
  // Without the mode variable the campaign is merely disabled. Once the variable is present, any
  // value here other than the exact text 1 is an error, so "01" is refused although it is
  // numerically equal.
  const std::vector<EnvironmentCase> cases{
      {"only the manifest variable",
       [&](const auto& c) { return ProcessEnvironment{{path, (c.directory / "manifest.json").string()}}; },
       ResourceLoadError::disabled},
      {"mode true",
       [&](const auto& c) { return ProcessEnvironment{{mode, "true"}, {path, (c.directory / "manifest.json").string()}}; },
       ResourceLoadError::invalidManifest},
      {"mode 01",
       [&](const auto& c) { return ProcessEnvironment{{mode, "01"}, {path, (c.directory / "manifest.json").string()}}; },
       ResourceLoadError::invalidManifest},
      {"a relative path", [&](const auto&) { return ProcessEnvironment{{mode, "1"}, {path, "manifest.json"}}; },
       ResourceLoadError::invalidManifest},
      {"no manifest variable", [&](const auto&) { return ProcessEnvironment{{mode, "1"}}; },
       ResourceLoadError::invalidManifest},
  };
  for (const EnvironmentCase& c : cases) {
    ResourceCampaignDirectory campaign;
    // The helper still writes a good manifest.json into the directory, so the environment alone is
    // at fault, even in the row with the relative path.
    auto result = campaign.load(json::write(campaign.manifest), "manifest.json", c.environment(campaign));
    EXPECT_EQ(resourceLoadError(result), c.expected) << c.name;
  }

  for (const char* reserved : {"status.json", "result.json"}) {
    ResourceCampaignDirectory campaign;
    // The helper uses the name both for the file and for the variable. The path therefore leads to
    // a real, valid manifest, and it is refused because the campaign needs that name for its own
    // output.
    auto result = campaign.load(json::write(campaign.manifest), reserved);
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << reserved;
  }
  // Whatever an earlier run left behind blocks the load, even an empty file or an empty folder, so
  // two runs cannot mix their results in one directory.
  for (const char* leftover : {"status.json", "result.json", "encrypted-segments"}) {
    ResourceCampaignDirectory campaign;
    if (std::string_view(leftover) == "encrypted-segments") {
      fs::create_directory(campaign.directory / leftover);
    } else {
      writeCampaignFile(campaign.directory / leftover, "");
    }
    auto result = campaign.load(json::write(campaign.manifest));
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << leftover;
  }
  {
    ResourceCampaignDirectory campaign;
    writeCampaignFile(campaign.directory / "manifest.json", json::write(campaign.manifest), 0644);
    // Calls the load directly, because the helper would write the manifest again itself.
    auto result = ResourceCampaign::load(campaign.environment(), campaign.executable, kNow,
                                 ResourceCampaign::Host{campaign.clock, campaign.main, [] {}, 1});
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << "a manifest others may read";
  }
  // A manifest that is not the user's one plain file is refused before it is read, and nothing is written.
  const std::vector<std::pair<const char*, std::function<void(ResourceCampaignDirectory&, const std::string&)>>>
      hostile = {
          {"a link to a manifest elsewhere",
           [](auto& c, const auto& text) {
             // The target sits in the second temporary directory and is a valid manifest, so the
             // refusal is about the link and not about what it leads to.
             writeCampaignFile(c.programs.path() / "elsewhere.json", text);
             fs::create_symlink(c.programs.path() / "elsewhere.json", c.directory / "manifest.json");
           }},
          {"a manifest with a second name",
           [](auto& c, const auto& text) {
             writeCampaignFile(c.directory / "manifest.json", text);
             // The file's content and place are right, but its link count is now 2, so it could be
             // changed through a name outside the campaign directory.
             fs::create_hard_link(c.directory / "manifest.json", c.programs.path() / "second.json");
           }},
          {"a folder in its place", [](auto& c, const auto&) { fs::create_directory(c.directory / "manifest.json"); }},
          {"a pipe in its place",
           [](auto& c, const auto&) { ASSERT_EQ(::mkfifo((c.directory / "manifest.json").c_str(), 0600), 0); }},
          {"a manifest past 32,768 bytes",
           [](auto& c, const auto& text) {
             // Trailing spaces leave the JSON valid and bring the file to exactly 32,769 bytes,
             // one past the limit. The subtraction relies on the manifest being shorter than that,
             // since an unsigned size would wrap around.
             writeCampaignFile(c.directory / "manifest.json", text + std::string(32'769 - text.size(), ' '));
           }},
      };
  for (const auto& [name, place] : hostile) {
    ResourceCampaignDirectory campaign;
    place(campaign, json::write(campaign.manifest));
    // In the pipe case a plain blocking open for reading would wait for a writer, and the test
    // would hang here instead of failing. The load has to recognise the file type without waiting
    // on it.
    auto result = ResourceCampaign::load(campaign.environment(), campaign.executable, kNow,
                                         ResourceCampaign::Host{campaign.clock, campaign.main, [] {}, 1});
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << name;
    // Refusal must come before the campaign creates anything, so neither a status file nor the
    // segment folder may appear.
    EXPECT_FALSE(fs::exists(campaign.directory / "status.json")) << name;
    EXPECT_FALSE(fs::exists(campaign.directory / "encrypted-segments")) << name;
  }
  {
    ResourceCampaignDirectory campaign;
    ::chmod(campaign.directory.c_str(), 0755);
    // The helper adds an ordinary manifest after the mode change, which leaves the directory's
    // permissions as the one thing wrong.
    auto result = campaign.load(json::write(campaign.manifest));
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << "a directory others may list";
  }
  {
    ResourceCampaignDirectory campaign;
    // Dropping the first brace and putting a new opening before the rest yields an object with
    // schema_version twice, both times 2. The values agree, so it is the repetition itself that is
    // refused, not a conflict between them.
    const std::string twice = "{\"schema_version\":2," + json::write(campaign.manifest).substr(1);
    auto result = campaign.load(twice);
    EXPECT_EQ(resourceLoadError(result), ResourceLoadError::invalidManifest) << "a key given twice";
  }
}

TEST(BoundedSessionResourceQALoadTest, AnAcceptedCampaignClaimsItsResultAndStartsItsChainAtTheGenesis) {
  ResourceCampaignDirectory campaign;
  // Written by the same call that loaded() uses, so this text equals the file's bytes and its
  // digest can be compared with the one the campaign recorded.
  const std::string text = json::write(campaign.manifest);
  auto loaded = campaign.loaded();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->manifestSHA256, qa::digestHex(text));
  // No receipt has been issued yet, so the first one will chain to the genesis digest.
  EXPECT_EQ(loaded->previousReceiptSHA256(), loaded->genesisReceiptSHA256());
  EXPECT_TRUE(qa::isDigestHex(loaded->sourceReceipt.sourceBoundarySHA256));
  EXPECT_EQ(loaded->sourceReceipt.sourceBoundary, "CapturePCMIngressQueue.enqueue");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(campaign.directory)) entries.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  // The exact list also shows that loading writes no status.json, while the segment folder already
  // exists.
  EXPECT_EQ(entries, (std::vector<std::string>{"encrypted-segments", "manifest.json", "result.json"}));
  EXPECT_EQ(fs::file_size(campaign.directory / "result.json"), 0U) << "claimed empty until the finish";
  // Loading does not start the workload: no session runs, the microphone is shown as off, and the
  // authority generation stands at 1, not 0.
  const auto snapshot = loaded->driver().snapshot();
  EXPECT_EQ(snapshot.phase, "idle");
  EXPECT_EQ(snapshot.sessionKind, "none");
  EXPECT_EQ(snapshot.privacyPillStatus, "hidden");
  EXPECT_FALSE(snapshot.privacyPillMicrophoneOn);
  EXPECT_EQ(snapshot.authorityGeneration, 1U);
}

}  // namespace
}  // namespace roridud
