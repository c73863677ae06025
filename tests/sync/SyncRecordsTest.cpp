/*
 * Checks the rules of the sync data types without an oracle or a folder: which JSON is accepted,
 * which optional fields are left out, how keys sort, and how errors are worded and classed. The
 * tests build values in memory and pass them through the JSON conversions or the operation writer.
 * They share one small helper and no state, so their order does not matter. The last test follows
 * a whole state into stored text and back to typed entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/DeterministicRandomSource.hpp"
#include "base/Json.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud::sync {
namespace {

template <class T>
bool reads(const std::string& text) {
  // Parsing happens inside the try as well, so a case meant to be refused must still be
  // well-formed JSON, or it may fail for its syntax and not for the rule it names.
  try {
    (void)fromJson<T>(json::parse(text));
    return true;
  } catch (const json::JsonException&) {
    // Only the JSON exception counts as a refusal; another type passes through and fails the test.
    return false;
  }
}

TEST(SyncRecords, ReadingRulesAcceptAndRefuseAsATable) {
  const std::string key = R"("key":{"kind":"setting","recordID":"setting:speechRate"})";
  // Wraps a payload in fields that are otherwise valid, so the verdict depends on the payload
  // alone.
  const auto record = [&](const std::string& payload) {
    return R"({"createdAtMillis":1,)" + key + R"(,"logicalClock":1,"payload":)" + payload +
           R"(,"sourceDeviceID":"mac-one"})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Reading judges the parts one by one and does not compare them: a lexicon payload under a
  // setting key is accepted, while a payload whose value does not fit its own kind is refused. A
  // value needs the field its type names and ignores the others, so "choice" may carry a stray
  // number but "number" may not lack its own.
  const std::vector<Case> cases = {
      {"choice ignores other keys", record(R"({"kind":"setting","value":{"key":"speechRate","value":{"type":"choice","choice":"x","number":3}}})"), true},
      {"number without its key", record(R"({"kind":"setting","value":{"key":"speechRate","value":{"type":"number","choice":"x"}}})"), false},
      {"unknown value type", record(R"({"kind":"setting","value":{"key":"speechRate","value":{"type":"text","text":"x"}}})"), false},
      {"unknown setting key", record(R"({"kind":"setting","value":{"key":"volume","value":{"type":"bool","bool":true}}})"), false},
      {"fact kind over a lexicon value", record(R"({"kind":"fact","value":{"term":"a","replacement":"b","locale":"en"}})"), false},
      {"payload kind differs from the key's", record(R"({"kind":"lexicon","value":{"term":"a","replacement":"b","locale":"en"}})"), true},
      {"unknown payload kind", record(R"({"kind":"note","value":{}})"), false},
      {"required key null", R"({"createdAtMillis":null,)" + key + R"(,"logicalClock":1,"payload":{"kind":"lexicon","value":{"term":"a","replacement":"b","locale":"en"}},"sourceDeviceID":"m"})", false},
      {"clock of the wrong type", R"({"createdAtMillis":1,)" + key + R"(,"logicalClock":"1","payload":{"kind":"lexicon","value":{"term":"a","replacement":"b","locale":"en"}},"sourceDeviceID":"m"})", false},
      {"negative clock", R"({"createdAtMillis":1,)" + key + R"(,"logicalClock":-1,"payload":{"kind":"lexicon","value":{"term":"a","replacement":"b","locale":"en"}},"sourceDeviceID":"m"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<SyncVersionedRecord>(c.text), c.accepted) << c.name;
  EXPECT_FALSE(reads<SyncOperation>(R"({"operation":"replace","value":{}})"));
  // The key alone is not enough for a deletion; its remaining required fields are missing here.
  EXPECT_FALSE(reads<SyncOperation>("{\"operation\":\"delete\",\"value\":{" + key + "}}"));
  // A deletion reads from an upsert's fields: the payload is only an undeclared key there.
  EXPECT_TRUE(reads<SyncOperation>("{\"operation\":\"delete\",\"value\":" + record("{}") + "}"));
}

TEST(SyncRecords, TombstoneMetadataWritesOnlyThePresentOptionals) {
  // Two of the eight fields are empty, so six keys are written; filling both below brings the
  // count to eight.
  SyncCorrectionTombstoneMetadata metadata{"t", "o", CorrectionTombstoneKind::personalizationClear, "owner",
                                           std::nullopt, 4, std::nullopt, 9};
  SyncDeletion deletion{{SyncRecordKind::correction, "correction:x"}, "mac-one", 3, 5, metadata};
  EXPECT_EQ(toJson(deletion)["correctionTombstone"].size(), 6U);
  deletion.correctionTombstone->syncTargetID = "correction_y";
  // A negative time is legal and must survive the round trip.
  deletion.correctionTombstone->deletedThroughMillis = -3;
  EXPECT_EQ(toJson(deletion)["correctionTombstone"].size(), 8U);
  EXPECT_EQ(fromJson<SyncDeletion>(toJson(deletion)), deletion);
  deletion.correctionTombstone.reset();
  // An absent optional leaves no key at all, not a key with null.
  EXPECT_FALSE(toJson(deletion).contains("correctionTombstone"));
}

TEST(SyncRecords, KeysOrderByKindTextThenIdentifier) {
  std::vector<SyncRecordKey> keys = {{SyncRecordKind::setting, "a"},   {SyncRecordKind::lexicon, "z"},
                                     {SyncRecordKind::correction, "b"}, {SyncRecordKind::event, "a"},
                                     {SyncRecordKind::fact, "a"},       {SyncRecordKind::correction, "a"}};
  // The kind decides before the identifier: lexicon "z" sorts ahead of setting "a". Comparing the
  // kind's text keeps the order independent of where an enumerator is declared.
  std::sort(keys.begin(), keys.end());
  const std::vector<SyncRecordKey> expected = {{SyncRecordKind::correction, "a"}, {SyncRecordKind::correction, "b"},
                                               {SyncRecordKind::event, "a"},      {SyncRecordKind::fact, "a"},
                                               {SyncRecordKind::lexicon, "z"},    {SyncRecordKind::setting, "a"}};
  EXPECT_EQ(keys, expected);
}

TEST(SyncRecords, NonFiniteNumbersCannotBeWritten) {
  // JSON has no number for infinity or NaN. The writer must throw, since nlohmann's own dump would
  // quietly write null and the reader would get a different value.
  SyncVersionedRecord record{{SyncRecordKind::setting, "setting:speechRate"}, "mac-one", 1,
                             {SyncSettingPayload{SyncSettingKey::speechRate, {std::numeric_limits<double>::infinity()}}},
                             0};
  EXPECT_THROW((void)encodeOperation({record}), json::JsonException);
  SyncCorrectionPayload correction;
  correction.confidence = std::numeric_limits<double>::quiet_NaN();
  // Swaps in the second payload type, so the check covers a number in a correction as well as one
  // in a setting.
  record.payload = {correction};
  EXPECT_THROW((void)encodeOperation({record}), json::JsonException);
}

TEST(SyncErrors, DescriptionsAndRejectionCodes) {
  EXPECT_EQ(SyncError::invalidPayload("kind mismatch").description(), "Sync payload is invalid: kind mismatch");
  EXPECT_EQ(SyncError::invalidRootKeyLength(16).description(), "Sync root key must be 32 bytes, not 16.");
  EXPECT_EQ(SyncPairingKeyError::keychain(-25300).description(),
            "The E2EE root-key keyring operation failed with status -25300.");
  // Equality includes the detail text, not just the error's case.
  EXPECT_NE(SyncError::invalidPayload("a"), SyncError::invalidPayload("b"));
  // Taking the error by value with auto keeps its concrete type in the exception pointer; a
  // parameter of a base type would slice it.
  const auto code = [](auto error) { return rejectionCode(std::make_exception_ptr(error)); };
  EXPECT_EQ(code(SyncError(SyncError::Case::tombstonedRecord)), SyncRejectionCode::policy);
  EXPECT_EQ(code(SyncError(SyncError::Case::authenticationFailed)), SyncRejectionCode::authentication);
  EXPECT_EQ(code(SyncError(SyncError::Case::capacityExceeded)), SyncRejectionCode::capacity);
  EXPECT_EQ(code(SyncError(SyncError::Case::invalidOwner)), SyncRejectionCode::malformed);
  // An exception that is no sync error is classed as malformed too, so the caller gets a code for
  // it.
  EXPECT_EQ(code(std::runtime_error("x")), SyncRejectionCode::malformed);
  // The constructor itself checks the length: 16 bytes are refused where 32 are needed.
  EXPECT_THROW(SyncKeys(Bytes(16, 1)), SyncError);
}

TEST(SyncState, EntriesWrittenThroughTheStoreRecordReadBackEqual) {
  crypto::DeterministicRandomSource random(3);
  // A quarter of a second is exact in binary, so the comparison after rereading does not hinge on
  // rounding the fraction.
  auto state = freshSyncState(OwnerID("owner-1"), "mac-one", Date{800000000.25}, random);
  // The prefix "sync-state-" takes 11 characters and the rest 36, which makes 47.
  EXPECT_EQ(state.storageID.size(), 47U);
  EXPECT_EQ(state.storageID.rfind("sync-state-", 0), 0U);
  EXPECT_EQ(state.logicalClock, 0U);
  EXPECT_EQ(state.createdAt, state.updatedAt);
  // One entry holds only a deletion and the other only a record, so each side is tested both
  // present and absent.
  const std::vector<SyncMergedEntry> entries = {
      {{SyncRecordKind::correction, "correction:a"}, std::nullopt,
       SyncDeletion{{SyncRecordKind::correction, "correction:a"}, "mac-two", 4, 1, std::nullopt}},
      {{SyncRecordKind::lexicon, "lexicon:a"},
       SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:a"}, "mac-one", 5, {SyncLexiconPayload{"a/b", "c", "en"}}, 2},
       std::nullopt}};
  // The state keeps its entries as JSON, not as typed values; mergedEntries turns them back below
  // and must return them in this order.
  for (const auto& entry : entries) state.entries.push_back(toJson(entry));
  state.seenEnvelopeIDs = {"env_b", "env_a", "env_c"};
  state.logicalClock = 5;
  // Goes through real text, not just a JSON tree, so the escaping of "a/b" and the number
  // formatting are tested as well.
  const auto reread = SyncStateSnapshotRecord::fromJson(json::parse(json::write(state.toJson())));
  EXPECT_EQ(reread, state);
  EXPECT_EQ(mergedEntries(reread), entries);
  EXPECT_FALSE(toJson(entries[0]).contains("record"));
}

}  // namespace
}  // namespace roridud::sync
