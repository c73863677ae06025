#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "RecordTestSupport.hpp"
#include "base/Json.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/CorrectionRecord.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/TombstoneRecord.hpp"

namespace roridud {
namespace {

using testing::decoded;
using testing::expectDecodeFailure;
using testing::expectRoundTrip;
using testing::sealed;

ContextRecord context() {
  return {.id = StableRuntimeID<ContextRecordIDScope>("ctx-1"),
          .ownerID = OwnerID("owner_1"),
          .sourceID = "screen-ephemeral",
          .dataClass = std::nullopt,
          .provenance = "screen-ocr:abc",
          .content = "hello",
          .expiresAt = std::nullopt,
          .createdAt = Date{1},
          .updatedAt = Date{2}};
}

constexpr std::string_view contextJson =
    R"({"content":"hello","createdAt":1,"id":"ctx-1","ownerID":{"rawValue":"owner_1"},)"
    R"("provenance":"screen-ocr:abc","sourceID":"screen-ephemeral","updatedAt":2})";

OutboxRecord outbox() {
  return {.id = StableRuntimeID<OutboxRecordIDScope>("outbox-1"),
          .ownerID = OwnerID("owner_1"),
          .recordKind = "e2ee-folder-envelope-v1",
          .encryptedSyncEnvelope = {0xFB, 0xFF, 0x01},
          .attemptCount = 3,
          .nextAttemptAt = Date{8},
          .createdAt = Date{1},
          .updatedAt = Date{2}};
}

constexpr std::string_view outboxJson =
    R"({"attemptCount":3,"createdAt":1,"encryptedSyncEnvelope":"+\/8B","id":"outbox-1","nextAttemptAt":8,)"
    R"("ownerID":{"rawValue":"owner_1"},"recordKind":"e2ee-folder-envelope-v1","updatedAt":2})";

TEST(RecordContextTest, GoldenEncodingsRoundTrip) {
  expectRoundTrip(context(), contextJson);
  auto full = context();
  full.dataClass = "screen_ocr";
  full.expiresAt = Date{0.25};
  expectRoundTrip(full, R"({"content":"hello","createdAt":1,"dataClass":"screen_ocr","expiresAt":0.25,"id":"ctx-1",)"
                        R"("ownerID":{"rawValue":"owner_1"},"provenance":"screen-ocr:abc",)"
                        R"("sourceID":"screen-ephemeral","updatedAt":2})");
  expectRoundTrip(outbox(), outboxJson);
  expectRoundTrip(CorrectionRecord{.id = StableRuntimeID<CorrectionRecordIDScope>("correction_snapshot_1"),
                                   .ownerID = OwnerID("owner_1"),
                                   .envelopeSchemaVersion = 1,
                                   .snapshotPayload = {},
                                   .snapshotDigest = "sha256:e3b0",
                                   .createdAt = Date{1},
                                   .updatedAt = Date{1}},
                  R"({"createdAt":1,"envelopeSchemaVersion":1,"id":"correction_snapshot_1",)"
                  R"("ownerID":{"rawValue":"owner_1"},"snapshotDigest":"sha256:e3b0","snapshotPayload":"",)"
                  R"("updatedAt":1})");
  expectRoundTrip(TombstoneRecord{.id = StableRuntimeID<TombstoneIDScope>("tombstone_ctx-1"),
                                  .ownerID = OwnerID("owner_1"),
                                  .deletedRecordKind = "memory:source/1",
                                  .deletedRecordID = "ctx-1",
                                  .logicalClock = std::numeric_limits<std::uint64_t>::max(),
                                  .createdAt = Date{1},
                                  .updatedAt = Date{1}},
                  R"({"createdAt":1,"deletedRecordID":"ctx-1","deletedRecordKind":"memory:source\/1",)"
                  R"("id":"tombstone_ctx-1","logicalClock":18446744073709551615,"ownerID":{"rawValue":"owner_1"},)"
                  R"("updatedAt":1})");
}

TEST(RecordContextTest, OptionalMembersMayBeMissingOrNull) {
  auto object = json::parse(contextJson);
  object["dataClass"] = nullptr;
  object["expiresAt"] = nullptr;
  object["unknown"] = {1, 2};
  EXPECT_EQ(ContextRecord::fromJson(object), context());

  auto enqueued = json::parse(outboxJson);
  enqueued["nextAttemptAt"] = nullptr;
  auto expected = outbox();
  expected.nextAttemptAt.reset();
  EXPECT_EQ(OutboxRecord::fromJson(enqueued), expected);
  enqueued["ownerID"] = "owner_1";
  EXPECT_EQ(OutboxRecord::fromJson(enqueued), expected);
}

TEST(RecordContextTest, DecodingFailsTheWholeRecordOnAnyBadField) {
  auto broken = json::parse(contextJson);
  broken["id"] = "";
  expectDecodeFailure<ContextRecord>(json::write(broken), json::JsonError::invalidValue, "runtime IDs cannot be empty");
  broken = json::parse(contextJson);
  broken.erase("provenance");
  expectDecodeFailure<ContextRecord>(json::write(broken), json::JsonError::missingKey);

  broken = json::parse(outboxJson);
  broken["attemptCount"] = "3";
  expectDecodeFailure<OutboxRecord>(json::write(broken), json::JsonError::wrongType);
  broken = json::parse(outboxJson);
  broken["encryptedSyncEnvelope"] = "not base64!";
  expectDecodeFailure<OutboxRecord>(json::write(broken), json::JsonError::invalidBase64);
  broken = json::parse(outboxJson);
  broken["attemptCount"] = 9223372036854775808ULL;
  expectDecodeFailure<OutboxRecord>(json::write(broken), json::JsonError::outOfRange);

  expectDecodeFailure<TombstoneRecord>(
      R"({"createdAt":1,"deletedRecordID":"x","deletedRecordKind":"context","id":"t","logicalClock":-1,)"
      R"("ownerID":{"rawValue":"o"},"updatedAt":1})",
      json::JsonError::outOfRange);
}

TEST(RecordContextTest, EveryFieldTakesPartInEquality) {
  auto later = context();
  later.updatedAt = Date{3};
  EXPECT_FALSE(later == context());
  auto otherBytes = outbox();
  otherBytes.encryptedSyncEnvelope.back() = 0x02;
  EXPECT_FALSE(otherBytes == outbox());
  auto noRetry = outbox();
  noRetry.nextAttemptAt.reset();
  EXPECT_FALSE(noRetry == outbox());
}

// The store reads a context row through `fromCanonicalText` first: wherever it gives a record, it is the one
// the parse gives, byte for byte; texts it cannot vouch for are left to the parse, readable or not.
TEST(RecordContextTest, TheCanonicalTextReadsAsTheParseReadsItOrNotAtAll) {
  const std::string tail = R"(,"id":"ctx-1","ownerID":{"rawValue":"owner_1"},"provenance":"p","sourceID":"s","updatedAt":2})";
  const auto withDate = [&](std::string_view date) { return R"({"content":"x","createdAt":)" + std::string(date) + tail; };
  struct Case {
    std::string text;
    bool readStraight;
  };
  const Case cases[] = {
      {std::string(contextJson), true},
      {R"({"content":"hello","createdAt":1,"dataClass":"fact","expiresAt":0.25,"id":"ctx-1",)"
       R"("ownerID":{"rawValue":"owner_1"},"provenance":"screen-ocr:abc","sourceID":"s","updatedAt":2})",
       true},
      {R"({"content":"caf)" "\xC3\xA9 \xE5\x8C\x97" R"(","createdAt":1)" + tail, true},
      {withDate("-12.5"), true},
      {withDate("788123456.1234567"), true},
      {withDate("9007199254740993"), true},
      {withDate("-0"), true},
      {withDate("0.000"), true},
      {withDate("1e+16"), false},
      {withDate("01"), false},
      {withDate("1."), false},
      {R"({"content":"a\"b","createdAt":1)" + tail, false},
      {R"({"content":"a)" "\xC3" R"(","createdAt":1)" + tail, false},
      {R"({"content":"x","createdAt":1,"dataClass":null)" + tail, false},
      {R"({ "content":"x","createdAt":1)" + tail, false},
      {R"({"content":"x","createdAt":1,"id":"","ownerID":{"rawValue":"o"},"provenance":"p","sourceID":"s","updatedAt":2})",
       false},
      {withDate("1") + " ", false},
  };
  for (const Case& c : cases) {
    const std::optional<ContextRecord> straight = ContextRecord::fromCanonicalText(c.text);
    EXPECT_EQ(straight.has_value(), c.readStraight) << c.text;
    if (!straight) continue;
    const ContextRecord parsed =
        ContextRecord::fromJson(json::parse(c.text, json::ParseOptions{json::ParseMode::lenient}));
    EXPECT_EQ(json::write(straight->toJson()), json::write(parsed.toJson())) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(straight->createdAt.sinceReference),
              std::bit_cast<std::uint64_t>(parsed.createdAt.sinceReference))
        << c.text;
  }
}

// What a build passes over by its source is told from the text's end: only where no escape could hide it.
TEST(RecordContextTest, TheSourceOfACanonicalTextIsReadFromItsEnd) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> source;
  };
  const Case cases[] = {
      {contextJson, "screen-ephemeral"},
      {R"({"content":"x","provenance":"{\"a\":\"b\"}","sourceID":"__memory_write_v1_proposal__","updatedAt":-2.5})",
       "__memory_write_v1_proposal__"},
      {R"({"sourceID":"first","sourceID":"last","updatedAt":2})", "last"},
      // A value that ends in an escaped quotation mark: the member may be inside a string.
      {R"({"provenance":"a\",\"sourceID\":\"fake","updatedAt":2})", std::nullopt},
      {R"({"provenance":"x\","sourceID":"fake","updatedAt":2})", std::nullopt},
      {R"({"sourceID":"needs\/a parse","updatedAt":2})", std::nullopt},
      {R"({"a":{"sourceID":"inner","updatedAt":2}})", std::nullopt},
      {R"({"sourceID":"s","updatedAt":2,"other":1})", std::nullopt},
      {R"({"sourceID":"s", "updatedAt":2})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextRecord::sourceIDOfCanonicalText(c.text), c.source) << c.text;
}

}  // namespace
}  // namespace roridud
