#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/OracleOutput.hpp"
#include "support/ScopedEnvironment.hpp"
#include "sync/SyncContentPolicy.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud::sync {
namespace {

namespace policy = SyncContentPolicy;

// The error a check throws, or nothing when it passes.
std::optional<SyncError> refusal(const std::function<void()>& check) {
  try {
    check();
    return std::nullopt;
  } catch (const SyncError& error) {
    return error;
  }
}

const SyncError prohibited(SyncError::Case::prohibitedContent);
const SyncError badRecordID(SyncError::Case::invalidRecordID);
SyncError reason(const char* text) { return SyncError::invalidPayload(text); }

SyncPayload setting(SyncSettingKey key, SyncSettingValue value) { return {SyncSettingPayload{key, std::move(value)}}; }

SyncCorrectionPayload confirmed(CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon) {
  SyncCorrectionPayload c;
  c.kind = kind;
  c.scope = {CorrectionScopeKind::app, "com.example.editor"};
  c.cue = "rori dud";
  c.preferredValue = "Roridud";
  c.confidence = 0.95;
  c.version = 2;
  c.confirmationReceiptID = "receipt_1";
  c.independentEvidenceCount = 3;
  c.distinctTurnCount = 3;
  c.distinctAttributionReceiptCount = 5;
  c.confirmedAtMillis = 1000;
  c.sourceUpdatedAtMillis = 1000;
  c.memoryID = policy::syncMemoryID(c);
  return c;
}

std::optional<SyncError> correctionRefusal(const SyncCorrectionPayload& c) {
  return refusal([&] { policy::validate("correction:" + c.memoryID, SyncPayload{c}); });
}

TEST(SyncContentPolicy, SettingsAndIdentifiersAsATable) {
  using K = SyncSettingKey;
  struct Case {
    std::string recordID;
    SyncPayload payload;
    std::optional<SyncError> want;
  };
  const std::vector<Case> cases = {
      {"setting:speechRate", setting(K::speechRate, {0.5}), std::nullopt},
      {"setting:speechRate", setting(K::speechRate, {2.0}), std::nullopt},
      {"setting:speechRate", setting(K::speechRate, {0.49}), reason("setting type mismatch")},
      {"setting:speechRate", setting(K::speechRate, {2.01}), reason("setting type mismatch")},
      {"setting:speechRate", setting(K::speechRate, {std::numeric_limits<double>::quiet_NaN()}), reason("setting type mismatch")},
      {"setting:speechRate", setting(K::speechRate, {std::string("1")}), reason("setting type mismatch")},
      {"setting:speechrate", setting(K::speechRate, {1.0}), reason("setting identity mismatch")},
      {"setting:preferredProvider", setting(K::preferredProvider, {std::string("Codex")}), reason("setting type mismatch")},
      {"setting:preferredProvider", setting(K::preferredProvider, {std::string("claude")}), std::nullopt},
      {"setting:preferredProvider", setting(K::preferredProvider, {true}), reason("setting type mismatch")},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("zh-Hans")}), std::nullopt},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("en-US-x1")}), std::nullopt},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("yue")}), std::nullopt},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("en_US")}), reason("invalid language")},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("en-")}), reason("invalid language")},
      {"setting:preferredLanguage", setting(K::preferredLanguage, {std::string("english")}), reason("invalid language")},
      {"lexicon:a", {SyncLexiconPayload{"a", "", "en"}}, reason("invalid text length")},
      {"lexicon:a", {SyncLexiconPayload{"a", "b", "en_US"}}, reason("invalid locale")},
      {"lexicon:" + std::string(120, 'x'), {SyncLexiconPayload{"a", "b", "en"}}, std::nullopt},
      {"lexicon:" + std::string(121, 'x'), {SyncLexiconPayload{"a", "b", "en"}}, badRecordID},
      {"lexicon:a/b", {SyncLexiconPayload{"a", "b", "en"}}, badRecordID},
      {"lexicon:a b", {SyncLexiconPayload{"a", "b", "en"}}, badRecordID},
      {"", {SyncLexiconPayload{"a", "b", "en"}}, badRecordID},
      {"fact:1", {SyncFactPayload{"k", "notes in /Users/me/x", "p", SyncFactOrigin::explicitUser}}, prohibited},
      {"fact:1", {SyncFactPayload{"k", "see FILE://host/x", "p", SyncFactOrigin::explicitUser}}, prohibited},
      {"fact:1", {SyncFactPayload{"k", "the TOKEN: abcdef123456", "p", SyncFactOrigin::explicitUser}}, prohibited},
      {"fact:1", {SyncFactPayload{"k", std::string(4096, 'a'), "p", SyncFactOrigin::explicitUser}}, std::nullopt},
      {"fact:1", {SyncFactPayload{"k", std::string(4097, 'a'), "p", SyncFactOrigin::explicitUser}}, reason("invalid text length")},
      {"fact:1", {SyncFactPayload{"k", std::string(2000 * 3, 'a'), "p", SyncFactOrigin::explicitUser}}, reason("invalid text length")},
      {"event:1", {SyncEventPayload{SyncEventType::failed, "done", 0}}, reason("invalid event timestamp")},
      {"event:1", {SyncEventPayload{SyncEventType::failed, "done", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { policy::validate(c.recordID, c.payload); }), c.want) << c.recordID;
  }
  // 2000 three-byte characters: fewer than 4096 characters, but 6000 bytes.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u20ac";
  EXPECT_EQ(refusal([&] { policy::validateText(wide, 4096); }), reason("invalid text length"));
  EXPECT_EQ(refusal([&] { policy::validateText(std::string("a\0b", 3), 10); }), reason("invalid text length"));
}

TEST(SyncContentPolicy, DeviceIdentifiers) {
  for (const std::string& ok : std::vector<std::string>{"mac", "Mäc-1.local_2", std::string(64, 'd')}) {
    EXPECT_FALSE(refusal([&] { policy::validateDeviceID(ok); })) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"ab", std::string(65, 'd'), "mac one", "mac:1", "mac/1"}) {
    EXPECT_EQ(refusal([&] { policy::validateDeviceID(bad); }), SyncError(SyncError::Case::invalidDeviceID)) << bad;
  }
}

TEST(SyncContentPolicy, CorrectionsMustBeConfirmedAggregates) {
  EXPECT_FALSE(correctionRefusal(confirmed()));
  const SyncError notAggregate = reason("correction is not a confirmed aggregate");
  const std::vector<std::pair<const char*, std::function<void(SyncCorrectionPayload&)>>> breaks = {
      {"trailing space in the cue", [](auto& c) { c.cue = "rori dud "; }},
      {"two spaces in the cue", [](auto& c) { c.cue = "rori  dud"; }},
      {"identity not recomputed", [](auto& c) { c.preferredValue = "Roridudd"; }},
      {"schema", [](auto& c) { c.schemaVersion = 1; }},
      {"stage", [](auto& c) { c.stage = CorrectionEvidenceStage::candidate; }},
      {"confidence", [](auto& c) { c.confidence = 0.89; }},
      {"NaN confidence", [](auto& c) { c.confidence = std::numeric_limits<double>::quiet_NaN(); }},
      {"version", [](auto& c) { c.version = 0; }},
      {"evidence", [](auto& c) { c.distinctTurnCount = 4; }},
      {"evidence floor", [](auto& c) { c.independentEvidenceCount = c.distinctTurnCount = 2; }},
      {"times", [](auto& c) { c.sourceUpdatedAtMillis = 999; }},
      {"same cue and value", [](auto& c) { c.preferredValue = "rori dud"; }},
      {"receipt identifier", [](auto& c) { c.confirmationReceiptID = "receipt#1"; }},
      {"sensitive value", [](auto& c) { c.preferredValue = "mail me at someone@example.com"; }},
  };
  for (const auto& [name, change] : breaks) {
    auto c = confirmed();
    change(c);
    if (std::string(name) != "identity not recomputed") c.memoryID = policy::syncMemoryID(c);
    EXPECT_EQ(correctionRefusal(c), notAggregate) << name;
  }
  EXPECT_EQ(correctionRefusal(confirmed(CorrectionMemoryKind::conversationalFact)), notAggregate);
  auto style = confirmed(CorrectionMemoryKind::style);
  EXPECT_FALSE(correctionRefusal(style));
  style.cue = std::string(121, 'c');
  style.memoryID = policy::syncMemoryID(style);
  EXPECT_EQ(correctionRefusal(style), reason("invalid correction style aggregate"));
  auto wrongKey = confirmed();
  EXPECT_EQ(refusal([&] { policy::validate("correction:other", SyncPayload{wrongKey}); }), notAggregate);
}

// What may not travel, as a table whose rows the python3 oracle also runs through the two expressions on its own.
// A text the detector alone finds (a value of a published token form with no key before it) is refused by the
// program and not by the oracle, never the other way round.
TEST(SyncContentPolicy, CredentialFormsAndDevicePathsMatchTheOracle) {
  struct Row {
    std::string text;
    bool refused;
    bool byTheDetectorAlone = false;
  };
  const std::vector<Row> rows = {
      {"authorization : x", true},
      {"Authorization:Basic", true},
      {"bearer abc.def", true},
      {"BEARER\ttoken-1", true},
      {"token:", true},
      {"my token = ", true},
      {"password=", true},
      {"the password is long", true},
      {"api_key:", true},
      {"API KEY=", true},
      {"apikey =x", true},
      {"secret :", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----begin private key-----", true},
      {"use sk-abcdefgh123 here", true},
      {"/home/alice/notes.txt", true},
      {"/root/.ssh/id_rsa", true},
      {"/mnt/share/x", true},
      {"/media/usb/x", true},
      {"see /run/user/1000/bus", true},
      {"/tmp/x", true},
      {"/var/log/x", true},
      {"/Users/me/x", true},
      {"file:///etc/hosts", true},
      {"C:\\Windows", true},
      {"a password manager", false},
      {"passwords", false},
      {"tokens matter", false},
      {"the secret garden", false},
      {"task-abcdefghij", false},
      {"sk-short", false},
      {"home/alice", false},
      {"walk/run/swim daily", false},
      {"work/home/office", false},
      {"notes=/home/alice/x", true},
      {"(see /var/lib/x)", true},
      {"path:\"/tmp/x\"", true},
      {"'/mnt/share/x'", true},
      {"/homes/x", false},
      {"and/or", false},
      {"Kubernetes", false},
      {"AKIAIOSFODNN7EXAMPLE", true, true},
      {"ghp_" + std::string(36, 'a'), true, true},
  };
  testing::TemporaryDirectory folder;
  const std::filesystem::path file = folder.path() / "rows.json";
  nlohmann::json texts = nlohmann::json::array();
  for (const Row& row : rows) texts.push_back(row.text);
  std::ofstream(file) << texts.dump();
  const auto oracle = nlohmann::json::parse(testing::oracleOutput(RORIDUD_SYNC_ORACLE, "prohibited " + file.string()));
  ASSERT_EQ(oracle.size(), rows.size()) << oracle.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool refused = refusal([&] { policy::rejectSecretsAndPaths(rows[i].text); }) == prohibited;
    EXPECT_EQ(refused, rows[i].refused) << rows[i].text;
    EXPECT_EQ(oracle[i].get<bool>(), rows[i].refused && !rows[i].byTheDetectorAlone) << "the oracle on " << rows[i].text;
  }
}

TEST(SyncContentPolicy, MemoryIdentityMatchesTheOracle) {
  const auto fixtures = nlohmann::json::parse(testing::oracleOutput(RORIDUD_SYNC_ORACLE, ""))["memory_ids"];
  ASSERT_EQ(fixtures.size(), 3U);
  for (const auto& f : fixtures) {
    SyncCorrectionPayload c;
    c.kind = *fromRawValue<CorrectionMemoryKind>(f["kind"].get<std::string>());
    c.scope = {*fromRawValue<CorrectionScopeKind>(f["scope_kind"].get<std::string>()), f["scope_id"]};
    c.cue = f["cue"];
    c.preferredValue = f["value"];
    EXPECT_EQ(policy::syncMemoryID(c), f["id"].get<std::string>()) << f.dump();
  }
  EXPECT_EQ(policy::normalizeCorrectionText(" a \t\n b  "), "a b");
}

TEST(SyncContentPolicy, CorrectionTombstones) {
  SyncCorrectionTombstoneMetadata t{"tomb_1", "op_1", CorrectionTombstoneKind::memoryForget, "memory_1",
                                    std::nullopt, 1, std::nullopt, 1};
  EXPECT_FALSE(refusal([&] { policy::validate(t); }));
  const SyncError invalid = reason("invalid correction tombstone");
  auto changed = t;
  changed.deletedThroughMillis = 0;
  EXPECT_EQ(refusal([&] { policy::validate(changed); }), invalid);
  changed = t;
  changed.syncTargetID = "a b";
  EXPECT_EQ(refusal([&] { policy::validate(changed); }), invalid);
  changed = t;
  changed.correctionLogicalClock = 0;
  EXPECT_EQ(refusal([&] { policy::validate(changed); }), invalid);
}

}  // namespace
}  // namespace roridud::sync
