/*
 * Builds delivery records for one fixed instant and feeds them to a fresh in-memory log in each
 * test, then checks what the log keeps and which entry its lookups hand back. Records come from
 * one helper that varies the turn, text, source, anchoring and generation, so a test states just
 * the trait it is about. Lookups that depend on age receive the current time as an argument, so
 * expiry is tested by adding seconds to the fixed instant and not by waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "durability/RecentDeliveryLog.hpp"

namespace roridud {
namespace {

const Date delivered{700'000'000.0};

TargetFingerprint editorTarget() {
  TargetFingerprint target;
  target.pid = 42;
  target.bundleID = "com.example.editor";
  target.role = "AXTextArea";
  return target;
}

// Builds a record whose identity follows from the arguments: turn 1 gives a UUID starting ab01,
// the result ID "result-1" and, with generation 1, a turn ID ending in "_1". The same text serves
// as final and raw text. With anchored false, both the receipt and the target are left out.
DeliveredTurnRecord delivery(std::uint8_t turn, std::string text,
                             VoiceTurnWriteMutationSource source = VoiceTurnWriteMutationSource::fidelityArtifact,
                             bool anchored = true, std::uint32_t generation = 1) {
  auto record = DeliveredTurnRecord::make(Uuid(Uuid::ByteArray{0xAB, turn}), generation, "result-" + std::to_string(turn),
                                          text, text, source,
                                          anchored ? std::optional(AnchoredInsertionReceipt{"r", StableRuntimeID<VoiceTurnIDScope>("t"),
                                                                                       {"a", "w", "d", "s"}, "h", delivered})
                                                   : std::nullopt,
                                          anchored ? std::optional(editorTarget()) : std::nullopt,
                                          delivered);
  EXPECT_TRUE(record);
  return *record;
}

TEST(RecentDeliveryLog, RecordsAreBuiltFromTheDelivery) {
  const auto record = delivery(1, "Hello");
  EXPECT_EQ(record.turnID.rawValue(), "dictation_ab010000-0000-0000-0000-000000000000_1");
  EXPECT_TRUE(record.receipt);
  // Text made of nothing but white space gives no record at all.
  EXPECT_FALSE(DeliveredTurnRecord::make(Uuid(Uuid::ByteArray{}), 1, "r", " \n", "", VoiceTurnWriteMutationSource::fidelityArtifact,
                                         std::nullopt, std::nullopt, delivered));
  // A cut text is never paired with the receipt of the whole text, so it is never read back automatically.
  const auto cut = delivery(2, std::string(16'385, 'w'));
  // 16'385 characters is one past the limit of 16'384, so both texts lose their last character.
  // The receipt is dropped with it, although the helper passed one in.
  EXPECT_EQ(cut.finalText.size(), 16'384u);
  EXPECT_EQ(cut.rawText.size(), 16'384u);
  EXPECT_FALSE(cut.receipt);
  RecentDeliveryLog log;
  log.append(cut);
  EXPECT_EQ(log.latestFidelityAnchored(delivered), std::nullopt);
}

TEST(RecentDeliveryLog, KeepsEightNewestAndOneEntryPerTurn) {
  RecentDeliveryLog log;
  // Nine turns go into eight places, so turn 1 falls out and entries run from oldest to newest:
  // index 0 holds "text 2" and index 7 holds "text 9".
  for (std::uint8_t turn = 1; turn <= 9; ++turn) log.append(delivery(turn, "text " + std::to_string(turn)));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 8u);
  for (std::size_t index = 0; index < 8; ++index) EXPECT_EQ(entries[index].finalText, "text " + std::to_string(index + 2));

  // Turn 4 is still in the log, so its new record replaces the old one and moves to the back, and
  // no other entry is pushed out.
  log.append(delivery(4, "again"));
  entries = log.entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.back().finalText, "again");
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.resultID == "result-4"; }), 1);
  log.append(delivery(4, "next generation", VoiceTurnWriteMutationSource::fidelityArtifact, true, 2));
  EXPECT_EQ(log.entries().size(), 8u);  // another generation is another turn: the oldest leaves
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(log.immediatePreviousDelivery(delivered), std::nullopt);
}

TEST(RecentDeliveryLog, TheNewestEntryWithinSixHundredSeconds) {
  RecentDeliveryLog log;
  log.append(delivery(1, "older verbatim"));
  log.append(delivery(2, "composed", VoiceTurnWriteMutationSource::generatedArtifact));
  // The age limit is inclusive: 600 seconds still counts, 600.001 does not.
  EXPECT_EQ(log.immediatePreviousDelivery(delivered.adding(600))->finalText, "composed");
  EXPECT_EQ(log.immediatePreviousDelivery(delivered.adding(600.001)), std::nullopt);
  // Only the newest is considered, even when an older one would qualify.
  EXPECT_EQ(log.latestFidelityAnchored(delivered), std::nullopt);

  // The source qualifies here but the receipt and target are absent, so the entry is refused; the
  // anchored one after it passes both conditions.
  log.append(delivery(3, "unanchored", VoiceTurnWriteMutationSource::fidelityArtifact, false));
  EXPECT_EQ(log.latestFidelityAnchored(delivered), std::nullopt);
  log.append(delivery(4, "anchored"));
  EXPECT_EQ(log.latestFidelityAnchored(delivered.adding(600))->finalText, "anchored");
  EXPECT_EQ(log.latestFidelityAnchored(delivered.adding(600.001)), std::nullopt);
}

TEST(RecentDeliveryLog, AutomaticReadbackFindsTheNewestEntryOfAResult) {
  RecentDeliveryLog log;
  log.append(delivery(1, "verbatim, no receipt", VoiceTurnWriteMutationSource::fidelityArtifact, false));
  log.append(delivery(2, "composed", VoiceTurnWriteMutationSource::generatedArtifact));
  // Unlike latestFidelityAnchored, this lookup goes by result ID and accepts an entry without a
  // receipt, even when it is not the newest in the log.
  EXPECT_EQ(log.fidelityEntryForAutomaticReadback("result-1")->finalText, "verbatim, no receipt");
  EXPECT_EQ(log.fidelityEntryForAutomaticReadback("result-2"), std::nullopt);
  EXPECT_EQ(log.fidelityEntryForAutomaticReadback("result-9"), std::nullopt);
  // A generated entry of the same result, newer than a verbatim one, ends the search.
  auto sameResult = delivery(3, "composed later", VoiceTurnWriteMutationSource::generatedArtifact);
  // Changing just the result ID leaves the turn ID of turn 3, so the entry joins the one of turn 1
  // instead of replacing it.
  sameResult.resultID = "result-1";
  log.append(sameResult);
  EXPECT_EQ(log.fidelityEntryForAutomaticReadback("result-1"), std::nullopt);
}

TEST(RecentDeliveryLog, MatchKeyAndCues) {
  struct Case {
    const char* text;
    const char* key;
  };
  // The key drops spaces, punctuation and symbols, which is why the last case ends up empty.
  const Case keys[] = {
      {"Hello, World!", "helloworld"},
      {"\uFF28\uFF45\uFF4C\uFF4C\uFF4F", "hello"},  // full-width letters fold
      {"Stra\u00DFe \u2460 caf\u00E9", "stra\u00DFe1caf\u00E9"},  // NFKC circled one; lower-casing keeps sharp s
      {"e\u0301 \u00C9", "\u00E9\u00E9"},
      {"  ... ?! $", ""},
  };
  for (const auto& c : keys) EXPECT_EQ(RecentDeliveryLog::matchKey(c.text), c.key) << c.text;

  // The key of this text is "helloworldmeetat1030", and a cue matches when its own key occurs
  // inside it: "at 1030" becomes "at1030". A cue with an empty key must be refused explicitly,
  // since an empty string is contained in any text.
  const auto record = delivery(1, "Hello, World! Meet at 10:30.");
  EXPECT_TRUE(RecentDeliveryLog::matches("hello world", record));
  EXPECT_TRUE(RecentDeliveryLog::matches("\uFF37\uFF4F\uFF52\uFF4C\uFF44 meet", record));
  EXPECT_TRUE(RecentDeliveryLog::matches("at 1030", record));
  EXPECT_FALSE(RecentDeliveryLog::matches("goodbye", record));
  EXPECT_FALSE(RecentDeliveryLog::matches(" ,.! ", record));
  EXPECT_FALSE(RecentDeliveryLog::matches("", record));
}

}  // namespace
}  // namespace roridud
