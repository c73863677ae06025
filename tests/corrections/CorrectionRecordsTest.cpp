/*
 * Checks how a correction snapshot is written to JSON and read back. One sample memory is put into
 * an empty snapshot and encoded, and the parsed result is either spoiled and decoded again or
 * inspected as written. Decoding must end in a `json::JsonException` for each spoiled document,
 * and encoding must end in one for a NaN confidence.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "CorrectionTestSupport.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using testing::at;

CorrectionMemory sampleMemory() {
  CorrectionMemory memory;
  memory.memoryID = "correction_1";
  memory.ownerID = testing::kOwner;
  memory.cue = "teh";
  memory.preferredValue = "the";
  // The largest unsigned value lies above the signed 64-bit range, so it has to pass through the
  // encoder and parser as an unsigned number.
  memory.version = std::numeric_limits<std::uint64_t>::max();
  memory.validAt = at(0);
  memory.createdAt = at(1.5);
  memory.updatedAt = at(1.5);
  return memory;
}

// Starting from the encoder's own output means a case differs from a readable document only by the
// change it makes.
nlohmann::json snapshotJson() {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(sampleMemory());
  return nlohmann::json::parse(encodeCorrectionSnapshot(snapshot));
}

// Reading fails, as a whole, on a missing or null required key, a wrong type, an unknown or mis-cased raw value
// and empty identifiers; the two quoted messages are the ones the stored rows have always carried.
TEST(CorrectionRecords, ReadingRefusesWhatIsNotTheRecord) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    // Null means that the exception type is enough and its text is not checked.
    const char* message;
  };
  const Case cases[] = {
      {"no clock", [](auto& j) { j.erase("logicalClock"); }, nullptr},
      {"null clock", [](auto& j) { j["logicalClock"] = nullptr; }, nullptr},
      {"no version", [](auto& j) { j["memories"][0].erase("version"); }, nullptr},
      {"negative version", [](auto& j) { j["memories"][0]["version"] = -1; }, nullptr},
      {"kind in another case", [](auto& j) { j["memories"][0]["kind"] = "Lexicon"; }, nullptr},
      {"confidence as text", [](auto& j) { j["memories"][0]["confidence"] = "0.5"; }, nullptr},
      {"empty turn", [](auto& j) {
         // The empty snapshot has no evidence, so a whole entry is supplied. Its other identifiers
         // are filled, which leaves the empty turn as the reason to refuse.
         j["evidence"] = nlohmann::json::array({{{"signalID", "s"}, {"memoryID", "m"}, {"sourceTurnID", ""},
                                                 {"receiptID", "r"}, {"sourceKind", "anchoredInsertionEdit"},
                                                 {"evidenceDigest", "d"}, {"occurredAt", 1}}});
       }, "runtime IDs cannot be empty"},
      {"empty owner", [](auto& j) { j["ownerID"] = ""; }, "owner IDs cannot be empty"},
  };
  for (const auto& c : cases) {
    auto j = snapshotJson();
    c.change(j);
    try {
      (void)decodeCorrectionSnapshot(j.dump());
      ADD_FAILURE() << c.name << " was read";
    } catch (const json::JsonException& error) {
      if (c.message != nullptr) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name;
      }
    }
  }
}

TEST(CorrectionRecords, AbsentOptionalsAreLeftOutAndEqualityIsMemberwise) {
  const auto written = snapshotJson();
  for (const char* key : {"replicatedConfirmation", "expiresAt"}) EXPECT_FALSE(written["memories"][0].contains(key));
  EXPECT_EQ(written["memories"][0]["createdAt"].dump(), "1.5");
  // nlohmann would print a floating-point zero as "0.0", so "0" shows that a whole number of
  // seconds is written as an integer.
  EXPECT_EQ(written["memories"][0]["validAt"].dump(), "0");

  const auto memory = sampleMemory();
  auto otherConfidence = memory;
  otherConfidence.confidence = 0.36;
  EXPECT_NE(memory, otherConfidence);
  CorrectionProvenance a;
  a.signalID = "a";
  CorrectionProvenance b;
  b.signalID = "b";
  auto ab = memory;
  // Both lists hold the same two entries, so only their order can make the memories unequal.
  ab.provenance = {a, b};
  auto ba = memory;
  ba.provenance = {b, a};
  EXPECT_NE(ab, ba);

  // A non-finite number is not writable: the snapshot cannot be encoded.
  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(memory);
  snapshot.memories[0].confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW((void)encodeCorrectionSnapshot(snapshot), json::JsonException);
}

}  // namespace
}  // namespace roridud
