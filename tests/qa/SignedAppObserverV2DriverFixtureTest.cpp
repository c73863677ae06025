/*
 * Writes driver fixtures to disk and checks which error a broken one gives, or that it loads.
 * DriverFixtureSetup holds a manifest and the binding it must agree with, so a case can change one
 * side to make them disagree, or both sides to get past the comparison and reach another rule. The
 * rule test starts each case from a fresh setup and compares the error code of loadIfRequired with
 * the expected one. The second test keeps a loaded fixture and then spoils a capture file, because
 * audio() checks the file again when it is used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ObserverCampaignDirectory.hpp"
#include "qa/SignedAppObserverV2DriverFixture.hpp"

namespace roridud {
namespace observer_driver_fixture_test {

using testing::kObserverNow;
using testing::writeObserverFile;
using FixtureError = SignedAppObserverV2DriverFixtureError;
using J = SignedAppObserverV2Journey;
namespace fs = std::filesystem;

// A driver fixture as a runner prepares it beside the campaign: the manifest in an owner-only directory, the
// capture files in an owner-only audio directory, and the driver binding it must match.
struct DriverFixtureSetup {
  testing::TemporaryDirectory manifestRoot;
  testing::TemporaryDirectory audioRoot;
  SignedAppObserverV2DriverBinding binding;
  json::Value manifest;
  // The manifest plays this in 20 ms chunks of 960 bytes, which makes exactly 100 chunks. The
  // cases on odd sizes and partial chunks start from that.
  std::string answer = std::string(96'000, '\x02');          // 2 s at 48,000 bytes a second
  // A little over the 0.35 s that the 16,800-byte case shows to be refused. In 10 ms chunks of 480
  // bytes it makes 36 whole chunks.
  std::string conversation = std::string(17'280, '\x03');    // 0.36 s

  DriverFixtureSetup() {
    binding.campaignID = "observer-campaign.1";
    binding.nonce = std::string(64, 'a');
    binding.scenarioPlanSHA256 = std::string(64, 'b');
    // The uid comes from the running process here and in the manifest, so the two agree whichever
    // user runs the tests. The other runner values are fixed and are repeated in the manifest
    // below.
    binding.runner = {4242, static_cast<std::uint32_t>(::geteuid()), 4240, "123456789", std::string(64, '1'),
                      std::string(64, '2'), std::string(40, '3')};
    binding.scheduleStartedMonotonicNanoseconds = 5'000'000'000'000;
    // The cases reach these entries by index: 1 is the answer, 2 the conversation, 3 the text
    // journey. Reordering them, or the manifest's journeys, would make a case change the wrong
    // entry.
    binding.schedule = {{J::campaignBinding, "corr-anchor", "app", 0, 1000},
                        {J::answerRender, "corr-answer", "app", 1000, 20000},
                        {J::boundedConversation, "corr-conversation", "app", 20000, 80000},
                        {J::textEditWrite, "corr-text", "textedit", 80000, 90000}};
    writeObserverFile(audioRoot.path() / "answer.pcm", answer);
    writeObserverFile(audioRoot.path() / "turn.pcm", conversation);
    // One file serves all four turns of the conversation, so the manifest lists the same capture
    // four times and that is accepted.
    const json::Value turn = capture("turn.pcm", conversation, 10);
    // Valid as it stands, with little slack: max_turns 5 is four conversation turns plus one
    // answer, and hard_deadline_ms 80000 is the very end of the conversation. The journeys are
    // listed conversation first although the answer starts earlier, which lets the planning test
    // see them sorted by start.
    manifest = {{"schema_version", 1},
                {"kind", "roridud.observer-v2.driver-fixture"},
                {"content_free", true},
                {"campaign_id", binding.campaignID},
                {"nonce", binding.nonce},
                {"scenario_plan_sha256", binding.scenarioPlanSHA256},
                {"expires_at", qa::formatInternetDateTime(kObserverNow.adding(600), qa::FractionalSeconds::accepted)},
                {"runner",
                 {{"pid", 4242},
                  {"uid", ::geteuid()},
                  {"process_group_id", 4240},
                  {"start_time_ns", "123456789"},
                  {"executable_sha256", std::string(64, '1')},
                  {"code_identity_sha256", std::string(64, '2')},
                  {"cdhash", std::string(40, '3')}}},
                {"audio_directory", audioRoot.path().string()},
                {"max_turns", 5},
                {"hard_deadline_ms", 80000},
                {"journeys",
                 {journey("bounded-conversation", "corr-conversation", "bounded_conversation_turns", 20000, 80000,
                          {turn, turn, turn, turn}),
                  journey("answer-render", "corr-answer", "answer_render", 1000, 20000,
                          {capture("answer.pcm", answer, 20)})}}};
  }

  static json::Value capture(const std::string& file, const std::string& bytes, int chunk) {
    // The digest and size are taken from the same bytes that are written to the file, so a capture
    // is right until a case edits it.
    return {{"file", file}, {"sha256", qa::digestHex(bytes)}, {"bytes", bytes.size()}, {"chunk_ms", chunk}};
  }
  // The three texts are the scenario, its correlation in the schedule and the terminal contract.
  // The offsets are milliseconds from the schedule start and must equal those of the binding's
  // entry.
  static json::Value journey(const std::string& id, const std::string& correlation, const std::string& contract,
                             std::int64_t start, std::int64_t end, std::vector<json::Value> captures) {
    return {{"scenario_id", id},          {"correlation_id", correlation}, {"terminal_contract", contract},
            {"start_offset_ms", start},   {"end_offset_ms", end},          {"captures", captures}};
  }

  // A case that changes the fixture variable changes where the load looks, while the manifest is
  // still written here.
  [[nodiscard]] fs::path manifestPath() const { return manifestRoot.path() / "driver-fixture.json"; }
  // The three variables that the driver mode needs. The caller gets its own copy, so a case can
  // erase or replace one without touching the setup.
  [[nodiscard]] ProcessEnvironment environment() const {
    return {{"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"},
            {"RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER", "1"},
            {"RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE", manifestPath().string()}};
  }
};

// Turns the outcome of a load into a value that can be compared: the error code, or nullopt when
// nothing was thrown. An exception of another type is not caught, so it fails the test instead of
// passing for a refusal.
std::optional<FixtureError> fixtureRefusal(const std::function<void()>& load) {
  try {
    load();
  } catch (const SignedAppObserverV2DriverFixtureFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// One row of the rule table. The defaults are the driver mode with a synthetic source, so a row
// names a mode or source class only when that is what it tests.
struct FixtureRuleCase {
  const char* name;
  // Runs before the manifest is written. It may change the setup, which includes the binding and
  // the audio directory, as well as the manifest and the environment.
  std::function<void(DriverFixtureSetup&, json::Value& manifest, ProcessEnvironment& environment)> change;
  // The expected refusal, or nullopt when the fixture must load.
  std::optional<FixtureError> error;
  AppProcessMode mode = AppProcessMode::signedObserverDriver;
  SignedAppObserverV2SourceClass sourceMode = SignedAppObserverV2SourceClass::signedSynthetic;
  std::function<void(DriverFixtureSetup&)> afterWrite = nullptr;
  // Replaces the written manifest altogether, for text that a json::Value cannot hold, such as an
  // object with a repeated key.
  std::optional<std::string> rawText = std::nullopt;
};

// Counts from kObserverNow, the instant the load is given as its current time, so 0 expires at the
// moment of loading. The table shows the limits: 0 is refused, 3,600 s passes and 3,601 s is
// refused.
std::string fixtureExpiresIn(double seconds) {
  return qa::formatInternetDateTime(kObserverNow.adding(seconds), qa::FractionalSeconds::refused);
}

// One refusal per rule of the driver fixture, in the order the load takes them, and the edges that pass.
TEST(SignedAppObserverV2DriverFixture, RefusesEachRuleWithItsError) {
  using M = AppProcessMode;
  // For rows where the setup already is what the test needs, or where rawText replaces the
  // manifest.
  const auto none = [](auto&, auto&, auto&) {};
  // A row changes as little as it can, since an earlier rule would otherwise refuse first and hide
  // the one under test. Where a value has a limit, the rows sit on both sides of it when the
  // passing side is not already covered by the prepared fixture.
  const std::vector<FixtureRuleCase> cases = {
      {"as prepared", none, std::nullopt},
      {"plain observer mode with the driver variable \"0\"",
       [](auto&, auto&, auto& env) {
         // With the fixture path gone, the driver variable is the one thing left to object to. Its
         // value \"0\" does not count as absent: outside the driver mode its mere presence is
         // refused.
         env.erase("RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE");
         env["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER"] = "0";
       },
       FixtureError::unexpectedFixture, M::signedObserverQA},
      {"a live campaign, variables missing",
       [](auto&, auto&, auto& env) { env.clear(); }, FixtureError::wrongSourceMode, M::signedObserverDriver,
       SignedAppObserverV2SourceClass::signedAppLive},
      {"driver variable \"true\"", [](auto&, auto&, auto& env) { env["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER"] = "true"; },
       FixtureError::fixtureRequired},
      {"relative fixture path",
       [](auto&, auto&, auto& env) { env["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE"] = "driver-fixture.json"; },
       FixtureError::fixtureRequired},
      {"a name beginning with a dot",
       [](auto& s, auto&, auto& env) {
         // The path stays absolute, so this is refused for its file name and not as a missing
         // path, which would give fixtureRequired.
         env["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE"] = (s.manifestRoot.path() / ".fixture.json").string();
       },
       FixtureError::invalidFixture},
      {"a manifest of 262,145 bytes", [](auto&, auto& m, auto&) { m["kind"] = std::string(262'145, 'k'); },
       FixtureError::invalidFixture},
      {"an extra key in a capture", [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["extra"] = 1; },
       FixtureError::invalidFixture},
      {"a missing runner key", [](auto&, auto& m, auto&) { m["runner"].erase("uid"); }, FixtureError::invalidFixture},
      {"a repeated key", none, FixtureError::invalidFixture, M::signedObserverDriver,
       SignedAppObserverV2SourceClass::signedSynthetic, nullptr, std::string(R"({"kind":"a","kind":"a"})")},
      {"a malformed date", [](auto&, auto& m, auto&) { m["expires_at"] = "2027-01-15 10:00:00Z"; },
       FixtureError::invalidFixture},
      {"schema version 2", [](auto&, auto& m, auto&) { m["schema_version"] = 2; }, FixtureError::invalidFixture},
      {"content_free as 1", [](auto&, auto& m, auto&) { m["content_free"] = 1; }, FixtureError::invalidFixture},
      {"a negative uid", [](auto&, auto& m, auto&) { m["runner"]["uid"] = -1; }, FixtureError::invalidFixture},
      {"max_turns as text", [](auto&, auto& m, auto&) { m["max_turns"] = "5"; }, FixtureError::invalidFixture},
      {"a capture file in a folder",
       [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["file"] = "sub/answer.pcm"; },
       FixtureError::audioRejected},
      {"cdhash of 39 digits", [](auto&, auto& m, auto&) { m["runner"]["cdhash"] = std::string(39, '3'); },
       FixtureError::invalidFixture},
      {"runner pid 1, not the wrong runner", [](auto&, auto& m, auto&) { m["runner"]["pid"] = 1; },
       FixtureError::invalidFixture},
      {"nine journeys",
       [](auto&, auto& m, auto&) {
         // Two journeys plus seven copies make nine. The copies also repeat a spoken journey,
         // which on its own gives wrongSchedule, so invalidFixture shows that the count is judged
         // first.
         for (int i = 0; i < 7; ++i) m["journeys"].push_back(m["journeys"][1]);
       },
       FixtureError::invalidFixture},
      {"expires now", [](auto&, auto& m, auto&) { m["expires_at"] = fixtureExpiresIn(0); }, FixtureError::staleFixture},
      {"expires 3,601 s ahead", [](auto&, auto& m, auto&) { m["expires_at"] = fixtureExpiresIn(3601); },
       FixtureError::staleFixture},
      {"expires 3,600 s ahead", [](auto&, auto& m, auto&) { m["expires_at"] = fixtureExpiresIn(3600); }, std::nullopt},
      {"another nonce", [](auto&, auto& m, auto&) { m["nonce"] = std::string(64, 'c'); }, FixtureError::wrongCampaign},
      {"another start time", [](auto&, auto& m, auto&) { m["runner"]["start_time_ns"] = "987654321"; },
       FixtureError::wrongRunner},
      {"audio directory 0750", [](auto& s, auto&, auto&) { ::chmod(s.audioRoot.path().c_str(), 0750); },
       FixtureError::unsafeAudioRoot},
      {"audio directory a link to an owner-only one",
       [](auto& s, auto& m, auto&) {
         // The link's target is the prepared owner-only directory with the right files in it, so
         // the link itself is the reason for the refusal.
         const fs::path link = s.manifestRoot.path() / "audio-link";
         fs::create_directory_symlink(s.audioRoot.path(), link);
         m["audio_directory"] = link.string();
       },
       FixtureError::unsafeAudioRoot},
      {"a text journey",
       [](auto&, auto& m, auto&) {
         // Scenario, correlation and offsets all match the last entry of the binding's schedule,
         // so the journey is not refused for being unknown there.
         m["journeys"][1]["scenario_id"] = "textedit-write";
         m["journeys"][1]["correlation_id"] = "corr-text";
         m["journeys"][1]["start_offset_ms"] = 80000;
         m["journeys"][1]["end_offset_ms"] = 90000;
       },
       FixtureError::wrongSchedule},
      {"the same spoken journey twice", [](auto&, auto& m, auto&) { m["journeys"].push_back(m["journeys"][1]); },
       FixtureError::wrongSchedule},
      {"a spoken journey the schedule lacks",
       [](auto& s, auto&, auto&) { s.binding.schedule.erase(s.binding.schedule.begin() + 1); },
       FixtureError::wrongSchedule},
      {"another correlation", [](auto&, auto& m, auto&) { m["journeys"][1]["correlation_id"] = "corr-x"; },
       FixtureError::wrongSchedule},
      {"answer_render on write-typed-text",
       [](auto& s, auto& m, auto&) {
         // Both sides change, so the journey is still found in the schedule with the same
         // correlation and offsets. That leaves the answer_render contract as the thing that does
         // not fit.
         s.binding.schedule[1].journey = J::writeTypedText;
         m["journeys"][1]["scenario_id"] = "write-typed-text";
       },
       FixtureError::wrongContract},
      {"bounded-conversation with three captures", [](auto&, auto& m, auto&) { m["journeys"][0]["captures"].erase(0); },
       FixtureError::wrongBudget},
      {"16,800 bytes: exactly 0.35 s",
       [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["bytes"] = 16'800; }, FixtureError::audioRejected},
      {"an odd size", [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["bytes"] = 96'001; },
       FixtureError::audioRejected},
      {"not a whole number of chunks",
       [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["bytes"] = 96'000 + 480; },
       FixtureError::audioRejected},
      {"chunk_ms 9", [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["chunk_ms"] = 9; },
       FixtureError::audioRejected},
      {"chunk_ms 101", [](auto&, auto& m, auto&) { m["journeys"][1]["captures"][0]["chunk_ms"] = 101; },
       FixtureError::audioRejected},
      {"2,880,000 bytes with chunk_ms 100 (60 s) in a window of 68 s",
       [](auto& s, auto& m, auto&) {
         // At 48,000 bytes a second this is 60 s, and a 100 ms chunk is 4,800 bytes, giving 600
         // whole chunks. The file on disk still holds 96,000 bytes and the load accepts that: the
         // size is compared with the file when audio() reads it.
         m["journeys"][1]["captures"][0]["bytes"] = 2'880'000;
         m["journeys"][1]["captures"][0]["chunk_ms"] = 100;
         // The window becomes 1000 to 69000, or 68 s. That is the 60 s of audio plus the same 8 s
         // margin that the two cases with a 2 s capture show.
         s.binding.schedule[1].endOffsetMilliseconds = 69000;
         m["journeys"][1]["end_offset_ms"] = 69000;
         // The conversation moves behind the longer answer and keeps its 60 s window. Binding and
         // manifest must move together, or the load would refuse the offsets.
         s.binding.schedule[2].startOffsetMilliseconds = 69000;
         s.binding.schedule[2].endOffsetMilliseconds = 129000;
         m["journeys"][0]["start_offset_ms"] = 69000;
         m["journeys"][0]["end_offset_ms"] = 129000;
         // The deadline may not lie before the last end, so it follows the conversation to 129000.
         m["hard_deadline_ms"] = 129000;
       },
       std::nullopt},
      {"a 2 s capture in a window of 9,999 ms",
       [](auto& s, auto& m, auto&) {
         // The window is 20000 - 10001 = 9,999 ms, one less than the 2,000 ms of audio plus 8,000
         // ms of margin.
         s.binding.schedule[1].startOffsetMilliseconds = 10001;
         m["journeys"][1]["start_offset_ms"] = 10001;
       },
       FixtureError::wrongSchedule},
      {"a 2 s capture in a window of 10,000 ms",
       [](auto& s, auto& m, auto&) {
         // The window is 20000 - 10000 = 10,000 ms, exactly the audio plus the margin, so the
         // limit itself passes.
         s.binding.schedule[1].startOffsetMilliseconds = 10000;
         m["journeys"][1]["start_offset_ms"] = 10000;
       },
       std::nullopt},
      {"max_turns 4 for a conversation and an answer", [](auto&, auto& m, auto&) { m["max_turns"] = 4; },
       FixtureError::wrongBudget},
      {"hard deadline one below the last end", [](auto&, auto& m, auto&) { m["hard_deadline_ms"] = 79999; },
       FixtureError::wrongSchedule},
      {"hard deadline 900,001", [](auto&, auto& m, auto&) { m["hard_deadline_ms"] = 900'001; },
       FixtureError::wrongSchedule},
      {"hard deadline 900,000", [](auto&, auto& m, auto&) { m["hard_deadline_ms"] = 900'000; }, std::nullopt},
  };
  for (const FixtureRuleCase& c : cases) {
    // New directories, files and binding for every row, because a row may change permissions, add
    // a link or edit the schedule.
    DriverFixtureSetup setup;
    ProcessEnvironment environment = setup.environment();
    json::Value manifest = setup.manifest;
    // Must come before the write and the load, since it decides what is written and which binding
    // the manifest is compared with.
    c.change(setup, manifest, environment);
    writeObserverFile(setup.manifestPath(), c.rawText.value_or(json::write(manifest)));
    if (c.afterWrite) c.afterWrite(setup);
    // Declared outside the lambda so that the fixture can be looked at after the load.
    std::optional<SignedAppObserverV2DriverFixture> loaded;
    EXPECT_EQ(fixtureRefusal([&] {
                loaded = SignedAppObserverV2DriverFixture::loadIfRequired(c.mode, c.sourceMode, environment,
                                                                          setup.binding, kObserverNow);
              }),
              c.error)
        << c.name;
    // No exception is not enough for a passing row: the load also returns nullopt when no fixture
    // is called for, so a fixture must really be there.
    if (!c.error) {
      EXPECT_TRUE(loaded.has_value()) << c.name;
    }
  }
}

TEST(SignedAppObserverV2DriverFixture, PlansTheJourneysInStartOrderAndVerifiesEachCaptureAtUse) {
  DriverFixtureSetup setup;
  // Kept as written, because fixtureSHA256 is compared with the digest of exactly this text.
  const std::string text = json::write(setup.manifest);
  writeObserverFile(setup.manifestPath(), text);
  EXPECT_EQ(SignedAppObserverV2DriverFixture::loadIfRequired(AppProcessMode::signedObserverQA,
                                                             SignedAppObserverV2SourceClass::signedSynthetic, {},
                                                             setup.binding, kObserverNow),
            std::nullopt)
      << "not the driver mode and no variable: no fixture and no error";
  const auto fixture = SignedAppObserverV2DriverFixture::loadIfRequired(
      AppProcessMode::signedObserverDriver, SignedAppObserverV2SourceClass::signedSynthetic, setup.environment(),
      setup.binding, kObserverNow);
  ASSERT_TRUE(fixture.has_value());
  EXPECT_EQ(fixture->fixtureSHA256, qa::digestHex(text));
  EXPECT_EQ(fixture->maxTurns, 5);
  EXPECT_EQ(fixture->scheduleStartedMonotonicNanoseconds, setup.binding.scheduleStartedMonotonicNanoseconds);
  // Stops the test here if the count is wrong, since the lines below index both plans.
  ASSERT_EQ(fixture->plans.size(), 2u);
  EXPECT_EQ(fixture->plans[0].journey, J::answerRender) << "sorted by start, whatever the manifest's order";
  EXPECT_EQ(fixture->plans[0].captureMilliseconds(), 2000);
  EXPECT_EQ(fixture->plans[1].contract, SignedAppObserverV2DriverTerminalContract::boundedConversationTurns);
  // The schedule has this journey but the manifest does not, so there is no plan for it and the
  // lookup gives a null pointer.
  EXPECT_EQ(fixture->plan(J::textEditWrite), nullptr);
  ASSERT_NE(fixture->plan(J::answerRender), nullptr);

  // A copy of what the manifest promised: name, size and digest. It stays the same while the file
  // behind it is spoiled below.
  const auto capture = fixture->plan(J::answerRender)->captures[0];
  EXPECT_EQ(fixture->audio(capture).size(), 96'000u);
  struct Case {
    const char* name;
    // Runs after the fixture was loaded, so the damage can be noticed at use and not by the load.
    std::function<void(const fs::path&)> spoil;
  };
  // The second row keeps the size and changes the contents, and the third keeps the contents and
  // opens the file to other users, so neither can be caught by the size alone.
  const std::vector<Case> cases = {
      {"one byte short", [&](const fs::path& f) { writeObserverFile(f, std::string(95'999, '\x02')); }},
      {"another digest", [&](const fs::path& f) { writeObserverFile(f, std::string(96'000, '\x05')); }},
      {"mode 0644", [&](const fs::path& f) { ::chmod(f.c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    const fs::path file = setup.audioRoot.path() / "answer.pcm";
    // Puts the right contents back first, so the damage of one case does not carry over into the
    // next.
    writeObserverFile(file, setup.answer);
    c.spoil(file);
    EXPECT_EQ(fixtureRefusal([&] { (void)fixture->audio(capture); }), FixtureError::audioRejected) << c.name;
  }
}

}  // namespace observer_driver_fixture_test
}  // namespace roridud
