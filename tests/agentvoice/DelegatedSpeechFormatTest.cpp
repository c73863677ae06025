// The request, the fingerprint and the delivery store: what other agent processes write and what this process
// remembers of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AgentVoiceTestSupport.hpp"
#include "agentvoice/DelegatedDeliveryStore.hpp"

namespace roridud {
namespace {

// Feeds raw JSON text to the request decoder, compares fingerprints and claimed file names with
// the answers of the separate oracle program, and runs the delivery store's functions on record
// lists held in memory. Reading a request has two stages: decoding may refuse the text, and the
// version and bounds check may refuse what was decoded. The store functions change the caller's
// list in place, so the tests inspect that same list after pruning, replacing or encoding. Times
// are plain Unix seconds passed in by the test.
std::optional<DelegatedSpeech> decodeText(const std::string& text) { return DelegatedSpeech::decode(asBytes(text)); }

TEST(DelegatedSpeechFormatTest, RequestsAreReadStrictlyAndHeldToTheirVersionAndBounds) {
  // The shared fields have no braces, so that each case can put its own version, scope or extra
  // keys in front of them.
  const std::string base = R"("id":"e1","kind":"completed","source":"codex","project":"alpha","text":"done")";
  struct Case {
    std::string json;
    bool accepted;  // decodes and meets the version rule and the bounds
  };
  // The refusals sit right beside accepted neighbours: an id of 128 characters passes and one of
  // 129 does not, an empty text passes and a missing one does not. Null optional fields and
  // unknown keys are tolerated, while a version given as a string or an unknown scope name is
  // refused.
  const Case cases[] = {
      {"{\"version\":1," + base + "}", true},
      {"{\"version\":2," + base + "}", false},  // version 2 must name its scope
      {"{\"version\":2,\"scope\":\"background\"," + base + "}", true},
      {"{\"version\":3,\"scope\":\"system\"," + base + "}", false},
      {"{\"version\":1,\"scope\":\"galaxy\"," + base + "}", false},
      {"{\"version\":1,\"created_at\":null,\"run_id\":null,\"extra\":[1]," + base + "}", true},
      {"{\"version\":1,\"version\":1," + base + "}", false},  // a repeated key has two readings
      {"{\"version\":\"1\"," + base + "}", false},
      {R"({"version":1,"id":"e1","kind":"completed","source":"codex","project":"alpha"})", false},
      {R"({"version":1,"id":"e1","kind":"completed","source":"codex","project":"alpha","text":""})", true},
      {"{\"version\":1,\"id\":\"" + std::string(128, 'i') +
           R"(","kind":"k","source":"s","project":"p","text":"t"})",
       true},
      {"{\"version\":1,\"id\":\"" + std::string(129, 'i') +
           R"(","kind":"k","source":"s","project":"p","text":"t"})",
       false},
      {"{\"version\":1,\"id\":\"i\",\"kind\":\"k\",\"source\":\"s\",\"project\":\"" + std::string(257, 'p') +
           R"(","text":"t"})",
       false},
      {R"({"version":1,"id":"e1","kind":"k","source":"s","project":"p","text":"t")", false},  // half written
  };
  for (const auto& [json, accepted] : cases) {
    const auto decoded = decodeText(json);
    // Either stage may cause the refusal. The test on decoded comes first because an empty
    // optional must not be dereferenced.
    EXPECT_EQ(decoded && decoded->meetsVersionAndBounds(), accepted) << json;
  }
}

TEST(DelegatedSpeechFormatTest, OnlyAProjectThatIsSafeAndNotBlankIsSpoken) {
  // Zero-width spaces count as blank although they are not ordinary whitespace, and an absolute
  // path is refused so that it is not read aloud.
  for (const auto& [project, speakable] : std::vector<std::pair<std::string, bool>>{
           {"alpha", true}, {"   \n\t", false}, {"/home/user/secret/project", false}, {"\u200b\u200b", false}}) {
    EXPECT_EQ(testing::request("e", project).hasSpeakableProject(), speakable) << project;
  }
}

TEST(DelegatedSpeechFormatTest, FingerprintsAndClaimNamesMatchTheIndependentOracle) {
  auto bound = testing::request("e1");
  bound.sessionBindingID = "binding-1";
  bound.runtimeEventID = "event-1";
  bound.runtimeRunID = "run-1";
  bound.scope = DelegatedSpeechScope::background;
  auto sameEvent = bound;
  sameEvent.id = "e2";
  auto blankRun = bound;
  blankRun.runtimeRunID = "   ";
  auto noBinding = bound;
  noBinding.sessionBindingID.reset();
  nlohmann::json cases = nlohmann::json::array();
  // The answers come back by position: bound is 0, blankRun 1, noBinding 2, and the claim name
  // added after the loop is 3. The oracle gets the encoded form, the same text a writer would put
  // in the folder.
  for (const auto* speech : {&bound, &blankRun, &noBinding}) {
    cases.push_back({{"fingerprint", nlohmann::json::parse(speech->encode())}});
  }
  cases.push_back({{"claim", {"a.json", "0b8f0c1e-6a49-4d0e-9d0c-2f3c7a1b5e11"}}});

  const auto answers = testing::delegatedVoiceOracle(cases);
  // Must stop the test here, since indexing a value that is not an array throws.
  ASSERT_TRUE(answers.is_array());

  EXPECT_EQ(bound.fingerprint(), answers[0].get<std::string>());
  EXPECT_EQ(bound.fingerprint().size(), 64u);
  EXPECT_EQ(sameEvent.fingerprint(), bound.fingerprint());  // two files, one event
  // A run id of blanks counts as missing. Without all the binding parts there is no fingerprint,
  // and the result is the empty string.
  EXPECT_EQ(blankRun.fingerprint(), "");
  EXPECT_EQ(answers[1].get<std::string>(), "");
  EXPECT_EQ(noBinding.fingerprint(), "");
  EXPECT_EQ(AgentVoiceEventMonitor::claimedName("a.json", "0b8f0c1e-6a49-4d0e-9d0c-2f3c7a1b5e11"),
            answers[3].get<std::string>());
}

// The fields are filled by position: id, fingerprint, first seen, updated, hard failures,
// deferrals, outcome. The fingerprint stays empty, so these records can be found by id only.
DelegatedDeliveryRecord settledAt(std::string id, double updatedAt) {
  return {std::move(id), "", updatedAt, updatedAt, 0, 0, DelegatedDeliveryResolution::spoken};
}

TEST(DelegatedSpeechFormatTest, TheStoreKeepsAWeekOfSettledEventsAndAtMostTheNewest1024) {
  const double now = 1'800'000'000;
  std::vector<DelegatedDeliveryRecord> records;
  // The times run from now - 1,000 to now + 29, oldest first, so the expected newest-first order
  // can only come from prune.
  for (int i = 0; i < 1'030; ++i) records.push_back(settledAt("s" + std::to_string(i), now - 1'000 + i));
  // A week is 604,800 s, so this record is one second too old.
  records.push_back(settledAt("old", now - 604'801));
  DelegatedDeliveryRecord unsettled{"waiting", "", now - 9'000'000, now - 9'000'000, 1, 0, std::nullopt};
  records.push_back(unsettled);
  DelegatedDeliveryStore::prune(records, now);
  // Of 1,032 records, age removes "old" and the count bound removes seven more: the unsettled one
  // and s0 to s5.
  ASSERT_EQ(records.size(), 1'024u);
  EXPECT_EQ(records.front().eventID, "s1029");  // newest first
  // The remaining records have empty fingerprints too, so this also shows that an empty
  // fingerprint matches nothing.
  EXPECT_EQ(DelegatedDeliveryStore::find(records, "old", ""), nullptr);
  EXPECT_EQ(DelegatedDeliveryStore::find(records, "s5", ""), nullptr);  // among the six oldest
  // The unsettled record is not removed by age, only by the count bound, where it is the oldest.
  std::vector<DelegatedDeliveryRecord> few{unsettled, settledAt("old", now - 604'801)};
  DelegatedDeliveryStore::prune(few, now);
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].eventID, "waiting");
}

// The byte bound comes long before the count bound: ordinary records fill 256 KiB at about 900, and records of
// the largest id a writer may send (128 control characters, six bytes each once escaped) at about 300.
TEST(DelegatedSpeechFormatTest, TheOldestSettledRecordsGoUntilTheStoreFitsItsByteBound) {
  const double now = 1'800'000'000.123456;
  const std::string fingerprint(64, 'e');
  const struct {
    const char* name;
    std::string id;
  } sizes[] = {
      {"ordinary", "-codex-2f1c7a4e-9b0d-4c55-8e61-3d2a9f7b8c10-6d0e2b7a-41f3-4b8e-9c1a-5e7f3a2d9b04"},
      {"hostile", std::string(128, '\x01')},
  };
  for (const auto& size : sizes) {
    std::vector<DelegatedDeliveryRecord> records;
    // Older than a week and older than every settled record here, so it would be the first to go
    // if being unsettled did not protect it.
    records.push_back({"waiting" + size.id, fingerprint, now - 700'000, now - 700'000, 1, 0, std::nullopt});
    // With the unsettled record this makes exactly 1,024, all settled ones within the week, so
    // only the byte bound can remove anything.
    for (int i = 0; i < 1'023; ++i) {
      const double at = now - 600'000 + i;
      records.push_back({std::to_string(i) + size.id, fingerprint, at, at, 0, 0, DelegatedDeliveryResolution::spoken});
    }
    // Trims the list it is given as well as returning the text; the next check would fail if the
    // two disagreed.
    const std::string encoded = DelegatedDeliveryStore::encodeWithinBound(records);
    EXPECT_EQ(encoded, DelegatedDeliveryStore::encode(records)) << size.name;
    EXPECT_LE(encoded.size(), 262'144u) << size.name;
    // The slack of 2,000 bytes is more than one record takes, even a hostile one with about 770
    // bytes of escaped id. Stopping at the first fit therefore lands inside this window.
    EXPECT_GT(encoded.size(), 262'144u - 2'000) << size.name << ": no more removed than needed";
    // All records share one fingerprint, so the lookups pass an empty one and leave the id to
    // decide.
    EXPECT_TRUE(DelegatedDeliveryStore::find(records, "waiting" + size.id, "")) << size.name << ": unsettled stays";
    EXPECT_TRUE(DelegatedDeliveryStore::find(records, "1022" + size.id, "")) << size.name << ": newest stays";
    EXPECT_FALSE(DelegatedDeliveryStore::find(records, "0" + size.id, "")) << size.name << ": oldest goes";
  }
}

TEST(DelegatedSpeechFormatTest, ASaveReplacesEveryMatchAndTheStoreReadsBackOrNotAtAll) {
  std::vector<DelegatedDeliveryRecord> records{{"a", "f1", 1, 1, 0, 0, std::nullopt},
                                               {"b", "f2", 2, 2, 0, 0, std::nullopt},
                                               {"c", "f3", 3, 3, 0, 0, std::nullopt}};
  // Matches "a" by its id and "b" by its fingerprint, so both go and the one new record is added
  // at the end, behind "c".
  DelegatedDeliveryStore::replace(records, {"a", "f2", 4, 4, 1, 0, DelegatedDeliveryResolution::deferred});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].eventID, "c");
  EXPECT_EQ(records[1].hardFailures, 1);

  const auto text = DelegatedDeliveryStore::encode(records);
  EXPECT_EQ(DelegatedDeliveryStore::decode(text), records);
  auto json = nlohmann::json::parse(text);
  EXPECT_FALSE(json["records"][0].contains("outcome"));  // absent while unsettled
  // An unknown version, an unknown outcome name and a missing deferrals field each make the whole
  // store unreadable, instead of yielding a partial list.
  for (const auto& broken : {R"({"version":2,"records":[]})",
                             R"({"version":1,"records":[{"eventID":"a","fingerprint":"","firstSeenAt":1,"updatedAt":1,"hardFailures":0,"deferrals":0,"outcome":"lost"}]})",
                             R"({"version":1,"records":[{"eventID":"a","fingerprint":"","firstSeenAt":1,"updatedAt":1,"hardFailures":0}]})"}) {
    EXPECT_FALSE(DelegatedDeliveryStore::decode(broken)) << broken;
  }
}

}  // namespace
}  // namespace roridud
