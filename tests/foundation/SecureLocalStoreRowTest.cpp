/*
 * Checks what a single row holds and when it opens. The tests write through the store, then look
 * at or rewrite the raw columns with RawDatabase, using a token and a sealed box computed by the
 * test helpers from the same key. That separates a row that does not open (decryptionFailed) from
 * one that is absent or opens with the wrong content (recordNotFound). The rest covers revisions,
 * owner separation, the one-delivery rule and the identity gate.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/async/ManualClock.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"

namespace roridud {
namespace {

using testing::DeliveryRecord;
using testing::FixedKeyProvider;
using testing::storeFailure;
using testing::NoteRecord;
using testing::RawDatabase;
using testing::StoreLocation;
using testing::TestID;
using testing::TestOwner;

// Kept apart from the next value throughout: this one says that there is no such record for the
// caller, the next that a row exists but does not open.
const LocalStoreFailure notFound(LocalStoreError::recordNotFound);
const LocalStoreFailure undecryptable(LocalStoreError::decryptionFailed);

class SecureLocalStoreRows : public ::testing::Test {
 protected:
  // Computes the owner token outside the store from the same key, so the column contents are
  // checked against a separate calculation.
  std::string ownerToken(const std::string& owner) const { return testing::expectedToken(keys.key(), "owner", owner); }

  StoreLocation location;
  FixedKeyProvider keys;
  ManualClock clock{Date{1'000.0}};
  // Held in an optional so that a test can close the store and open another over the same file. It
  // is declared last because it is built from the three members above.
  std::optional<SecureLocalStore> store{std::in_place, location.url, keys, clock};
};

// A row of raw bytes: its box is the bytes themselves under associated data of its own prefix, its revision rises
// like a record's, and neither kind of row opens as the other.
TEST_F(SecureLocalStoreRows, ByteRowsAndRecordRowsNeverOpenAsEachOther) {
  using Table = SecureLocalStoreTable;
  Bytes bytes(300'000);
  // A pattern that repeats after 251 bytes, an odd length, does not line up with blocks of a power
  // of two, so a block stored in the wrong place would change the comparison.
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index % 251);
  const auto write = [&](std::string_view id, ByteView content) {
    return store->withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      return transaction.upsertSealedBytes(Table::context, id, "alice", content, Date{1'000.0}, clock.wallNow());
    });
  };
  // Returns an optional result: an absent row gives an empty one, while a row that does not open
  // throws.
  const auto read = [&](std::string_view id) {
    return store->withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      return transaction.loadSealedBytes(Table::context, id, "alice");
    });
  };
  EXPECT_EQ(write("raw", bytes), 1);
  // Shrinks the row to ten bytes between two full-size writes, so the last read shows that neither
  // the short content nor a leftover of the long one remains.
  EXPECT_EQ(write("raw", Bytes(bytes.begin(), bytes.begin() + 10)), 2);
  EXPECT_EQ(write("raw", bytes), 3);
  const auto loaded = read("raw");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bytes, bytes);
  EXPECT_EQ(loaded->revision, 3);
  EXPECT_FALSE(read("absent"));
  RawDatabase raw(location.url);
  // The 28 bytes are the nonce and tag around the content: 300,000 bytes are stored as 300,028,
  // with no JSON or Base64 growth.
  EXPECT_EQ(raw.scalar("SELECT length(ciphertext) FROM Context WHERE id = 'raw'"), std::to_string(bytes.size() + 28));
  // Date counts from the start of 2001, which is 978,307,200 seconds after 1970. Adding the 1,000
  // seconds passed in gives 978,308,200 seconds, kept as milliseconds.
  EXPECT_EQ(raw.scalar("SELECT created_at_ms FROM Context WHERE id = 'raw'"), std::to_string(978'308'200'000LL));

  store->save(testing::note("n1", "alice"));
  // The row is present and intact, so the refusal comes from the seal's different associated data,
  // not from damage.
  EXPECT_EQ(storeFailure([&] { (void)read("n1"); }), undecryptable);
  (void)write("n2", toBytes(json::write(testing::note("n2", "alice").toJson())));
  EXPECT_EQ(storeFailure([&] { (void)store->load<NoteRecord>("n2", TestOwner{"alice"}); }), undecryptable)
      << "even bytes that are a record's JSON";
}

TEST_F(SecureLocalStoreRows, WritesCreateThenRaiseTheRevisionKeepingTheFirstCreationTime) {
  // Subtracting the offset moves the date to just before 1970, so the stored milliseconds are
  // negative and the rounding of negative halves is covered.
  auto record = testing::note("n1", "alice", "first", Date{-0.0025 - Date::unixOffsetSeconds});
  record.updatedAt = Date{1'000.5};
  store->save(record);
  RawDatabase raw(location.url);
  // The ciphertext column comes back as hex text with two characters for a byte, which is why its
  // length is halved below.
  const auto first = raw.query("SELECT owner_scope, created_at_ms, updated_at_ms, revision, ciphertext FROM Context;");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], ownerToken("alice"));
  EXPECT_EQ(first[0][1], "-3");  // 2.5 ms before 1970, halves away from zero
  EXPECT_EQ(first[0][2], std::to_string(978'308'200'500LL));
  EXPECT_EQ(first[0][3], "1");
  // The box is the sealed JSON: nonce, ciphertext as long as the JSON, tag.
  EXPECT_EQ(first[0][4].size() / 2, json::write(record.toJson()).size() + 28);

  auto second = record;
  second.body = "second";
  // A later creation time on purpose: the column must keep the first one, while the sealed record
  // keeps what the caller passed.
  second.createdAt = Date{5'000.0};
  second.updatedAt = Date{2'000.0};
  store->save(second);
  const auto after = raw.query("SELECT created_at_ms, updated_at_ms, revision, ciphertext FROM Context;");
  EXPECT_EQ(after[0][0], "-3");
  // 978,307,200 plus 2,000 seconds, in milliseconds: unlike the creation time, the update time
  // follows the latest write.
  EXPECT_EQ(after[0][1], std::to_string(978'309'200'000LL));
  EXPECT_EQ(after[0][2], "2");
  EXPECT_NE(after[0][3], first[0][4]);
  const auto loaded = store->loadVersioned<NoteRecord>("n1", TestOwner{"alice"});
  // The whole record equals the second version, including its creation date of 5,000, so the
  // column and the record may disagree about that date after a rewrite.
  EXPECT_EQ(loaded.record, second);
  EXPECT_EQ(loaded.revision, 2);

  // The same record again still gets a fresh nonce.
  store->save(second);
  EXPECT_NE(raw.scalar("SELECT ciphertext FROM Context;"), after[0][3]);
}

TEST_F(SecureLocalStoreRows, TheSameIdentifierBelongsToEachOwnerSeparately) {
  store->save(testing::note("shared", "alice", "a"));
  store->save(testing::note("shared", "bob", "b"));
  EXPECT_EQ(store->load<NoteRecord>("shared", TestOwner{"alice"}).body, "a");
  EXPECT_EQ(store->load<NoteRecord>("shared", TestOwner{"bob"}).body, "b");
  // Bob's row starts at its own revision 1; had both saves reached one row, this would be 2.
  EXPECT_EQ(store->loadVersioned<NoteRecord>("shared", TestOwner{"bob"}).revision, 1);
  EXPECT_EQ(storeFailure([&] { (void)store->load<NoteRecord>("shared", TestOwner{"carol"}); }), notFound);
  EXPECT_EQ(storeFailure([&] { (void)store->load<NoteRecord>("never", TestOwner{"alice"}); }), notFound);
}

TEST_F(SecureLocalStoreRows, LookupTokensAreKeyedLowercaseHexPerSpace) {
  const auto tokens = store->withImmediateTransaction([](SecureLocalStore::Transaction& transaction) {
    return std::vector<std::string>{transaction.ownerToken("alice"), transaction.lookupToken("owner", "alice"),
                                    transaction.lookupToken("event", "alice"), transaction.ownerToken("bob")};
  });
  EXPECT_EQ(tokens[0], ownerToken("alice"));
  // Sixty-four hex digits stand for 32 bytes.
  EXPECT_EQ(tokens[0].size(), 64u);
  EXPECT_EQ(tokens[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  // ownerToken gives the same result as lookupToken in the "owner" space. The space goes into the
  // calculation, so the same text gives another token under "event".
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_NE(tokens[0], tokens[2]);
  EXPECT_NE(tokens[0], tokens[3]);
  // Another key gives another token for the same owner, so tokens cannot be matched between stores
  // with different keys.
  EXPECT_NE(tokens[0], testing::expectedToken(Bytes(32, 0x07), "owner", "alice"));
}

TEST_F(SecureLocalStoreRows, ExhaustedRevisionRefusesTheWriteAndLeavesTheRow) {
  store->save(testing::note("n1", "alice"));
  // A sealed row at the largest revision, as a store that wrote it that many times would hold.
  const auto json = json::write(testing::note("n1", "alice").toJson());
  // 9,223,372,036,854,775,807, the largest 64-bit signed value: the next revision would overflow,
  // so the write has to be refused before it is computed.
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  RawDatabase raw(location.url);
  // Revision and box are replaced together because the seal covers the revision. Changing the
  // column alone would leave a row that does not open, and the save would not be tested at the
  // limit.
  raw.query("UPDATE Context SET revision = ?, ciphertext = ?;",
            {largest, testing::sealRow(keys.key(), "Context", "n1", ownerToken("alice"), largest, json)});
  const auto before = raw.scalar("SELECT ciphertext FROM Context;");
  EXPECT_EQ(storeFailure([&] { store->save(testing::note("n1", "alice", "again")); }),
            local_store_error::invalidStateTransition("record_revision_exhausted"));
  EXPECT_EQ(raw.scalar("SELECT ciphertext FROM Context;"), before);
  // The refused row is still readable at the largest revision; just the next write is blocked.
  EXPECT_EQ(store->loadVersioned<NoteRecord>("n1", TestOwner{"alice"}).revision, largest);
}

// Any change to what the seal binds makes the row refuse to open.
TEST_F(SecureLocalStoreRows, TamperedRowsRefuseToOpen) {
  // One edit to the stored row, the identifier and owner to load with afterwards, and the failure
  // expected. An empty statement means that the row is left alone.
  struct Case {
    const char* name;
    std::string sql;
    std::string loadID;
    std::string loadOwner;
    LocalStoreFailure expected;
  };
  const std::string bobToken = ownerToken("bob");
  // Of the two owner moves, bob finds a box sealed for alice, and alice is refused as well instead
  // of being told that the row is missing. The 27-byte box is one byte shorter than nonce and tag
  // together.
  const std::vector<Case> cases = {
      // The byte is random: one that already is 0xff becomes 0x00, so that it always changes.
      {"flipped ciphertext byte", "UPDATE Context SET ciphertext = CAST(substr(ciphertext, 1, 20) || "
                                  "CASE WHEN substr(ciphertext, 21, 1) = x'ff' THEN x'00' ELSE x'ff' END || "
                                  "substr(ciphertext, 22) AS BLOB) WHERE id='n1';",
       "n1", "alice", undecryptable},
      {"raised revision", "UPDATE Context SET revision = revision + 1 WHERE id='n1';", "n1", "alice", undecryptable},
      {"moved to another owner", "UPDATE Context SET owner_scope = '" + bobToken + "' WHERE id='n1';", "n1", "bob",
       undecryptable},
      {"moved to another owner, read by the first", "UPDATE Context SET owner_scope = '" + bobToken + "' WHERE id='n1';",
       "n1", "alice", undecryptable},
      {"renamed row", "UPDATE Context SET id = 'n9' WHERE id='n1';", "n9", "alice", undecryptable},
      {"box of another row", "UPDATE Context SET ciphertext = (SELECT ciphertext FROM Context WHERE id='n2') "
                             "WHERE id='n1';",
       "n1", "alice", undecryptable},
      {"empty box", "UPDATE Context SET ciphertext = x'' WHERE id='n1';", "n1", "alice", undecryptable},
      {"truncated box", "UPDATE Context SET ciphertext = substr(ciphertext, 1, 27) WHERE id='n1';", "n1", "alice",
       undecryptable},
      {"row that was never written", "", "n3", "alice", notFound},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new database for each case, so one edit cannot affect the next. The key provider is shared
    // with the fixture, which is what makes the token computed for bob valid here as well.
    StoreLocation caseLocation;
    SecureLocalStore caseStore(caseLocation.url, keys);
    caseStore.save(testing::note("n1", "alice", "one"));
    caseStore.save(testing::note("n2", "alice", "two"));
    if (!testCase.sql.empty()) RawDatabase(caseLocation.url).execute(testCase.sql);
    EXPECT_EQ(storeFailure([&] { (void)caseStore.load<NoteRecord>(testCase.loadID, TestOwner{testCase.loadOwner}); }),
              testCase.expected);
    // The untouched neighbour still opens.
    EXPECT_EQ(caseStore.load<NoteRecord>("n2", TestOwner{"alice"}).body, "two");
  }
}

TEST_F(SecureLocalStoreRows, RowThatOpensButNamesAnotherOwnerIsNotFound) {
  // A box sealed for bob's row, holding a record that says it is carol's.
  const auto json = json::write(testing::note("n1", "carol").toJson());
  // Creates the row at revision 1; the box that replaces its ciphertext is sealed for that same
  // revision and for bob's token, so it opens.
  store->save(testing::note("n1", "bob"));
  RawDatabase(location.url)
      .query("UPDATE Context SET ciphertext = ?;",
             {testing::sealRow(keys.key(), "Context", "n1", ownerToken("bob"), 1, json)});
  // The owner is checked a second time inside the opened record. A mismatch is reported as a
  // missing record, not as a decryption failure.
  EXPECT_EQ(storeFailure([&] { (void)store->load<NoteRecord>("n1", TestOwner{"bob"}); }), notFound);
}

TEST_F(SecureLocalStoreRows, StoreOpenedWithAnotherKeyTellsUnreadableRowsFromMissingOnes) {
  store->save(testing::note("n1", "alice"));
  // Closes the first store before another is opened on the same file with a different key.
  store.reset();
  FixedKeyProvider otherKeys(0x07);
  SecureLocalStore other(location.url, otherKeys);
  // The owner token depends on the key too, so alice's token here differs from the one in the
  // stored row. The result is nevertheless "does not open" rather than "not found".
  EXPECT_EQ(storeFailure([&] { (void)other.load<NoteRecord>("n1", TestOwner{"alice"}); }), undecryptable);
  EXPECT_EQ(storeFailure([&] { (void)other.load<NoteRecord>("n2", TestOwner{"alice"}); }), notFound);
}

TEST_F(SecureLocalStoreRows, OneDeliveryPerOwnerAndEvent) {
  const DeliveryRecord first{TestID{"d1"}, TestOwner{"alice"}, TestID{"ev1"}, "one", Date{1.0}, Date{1.0}};
  store->save(first);
  auto second = first;
  second.id = TestID{"d2"};
  // A new identifier does not help: the event already has a delivery for this owner, and the rule
  // is about the pair of owner and event.
  EXPECT_EQ(storeFailure([&] { store->save(second); }), LocalStoreFailure(LocalStoreError::identityCollision));
  auto rewrite = first;
  rewrite.text = "rewritten";
  // Writing the same identifier with the same event is an ordinary rewrite, not a collision with
  // itself, and raises the revision to 2.
  store->save(rewrite);
  const auto loaded = store->loadVersioned<DeliveryRecord>("d1", TestOwner{"alice"});
  EXPECT_EQ(loaded.record, rewrite);
  EXPECT_EQ(loaded.revision, 2);
  RawDatabase raw(location.url);
  // group_concat joins the tokens of the whole table, so equality with one token also proves that
  // there is a single row. Owner and event are both part of the text the token is made from.
  EXPECT_EQ(raw.scalar("SELECT group_concat(event_scope) FROM SpeechDelivery;"),
            testing::expectedToken(keys.key(), "speech-event", "alice|ev1"));
  // Another owner may have a delivery for an event of the same name.
  auto bobs = second;
  // Keeps identifier d2 and event ev1 and changes the owner alone. The token is then made from
  // "bob|ev1", so the save goes through.
  bobs.ownerID = TestOwner{"bob"};
  store->save(bobs);
}

// A record kind whose identity must derive from its content, as pending interactions do.
struct GatedRecord {
  static constexpr SecureLocalStoreTable table = SecureLocalStoreTable::pendingInteraction;
  std::string id;
  TestOwner ownerID;
  std::string authority;
  std::string state;
  Date createdAt;
  Date updatedAt;

  // With authority "a" the identifier has to be "interaction_a"; a record whose two fields
  // disagree is refused when saved.
  [[nodiscard]] bool hasDerivedIdentity() const { return id == "interaction_" + authority; }
  // Compares the authority and leaves out state and times, so a record may move from "prepared" to
  // "answered" and still be the same interaction.
  [[nodiscard]] bool hasSameImmutableIdentity(const GatedRecord& other) const { return authority == other.authority; }
  [[nodiscard]] json::Value toJson() const {
    return json::Value{{"id", id},       {"ownerID", testing::ownerJson(ownerID)},
                       {"authority", authority}, {"state", state},
                       {"createdAt", json::fromDate(createdAt)}, {"updatedAt", json::fromDate(updatedAt)}};
  }
  // Reads back the same member names that toJson writes; a name changed in one of them must be
  // changed in the other.
  static GatedRecord fromJson(const json::Value& value) {
    return GatedRecord{json::get<std::string>(value, "id"), testing::ownerFromJson(json::member(value, "ownerID")),
                       json::get<std::string>(value, "authority"), json::get<std::string>(value, "state"),
                       json::get<Date>(value, "createdAt"), json::get<Date>(value, "updatedAt")};
  }
};

TEST_F(SecureLocalStoreRows, IdentityGateRefusesUnderivedAndReauthorizedRecords) {
  const GatedRecord record{"interaction_a", TestOwner{"alice"}, "a", "prepared", Date{1.0}, Date{1.0}};
  auto forged = record;
  // The authority is still "a", so the identifier it derives is "interaction_a" and this one does
  // not match.
  forged.id = "interaction_b";
  const LocalStoreFailure collision(LocalStoreError::identityCollision);
  EXPECT_EQ(storeFailure([&] { store->save(forged); }), collision);
  store->save(record);
  auto answered = record;
  answered.state = "answered";
  store->save(answered);
  // The changed state was accepted as a second revision of the same row, not as a new one.
  EXPECT_EQ(store->loadVersioned<GatedRecord>("interaction_a", TestOwner{"alice"}).revision, 2);
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT COUNT(*) FROM PendingInteraction;"), "1");

  // A stored row whose content no longer derives its identifier is deleted by the load, and stays deleted.
  auto tampered = record;
  // Authority "z" derives "interaction_z", while the row stays under "interaction_a". The box is
  // sealed at revision 2, where the row now stands, so it opens and the identity check is what
  // rejects it.
  tampered.authority = "z";
  RawDatabase(location.url)
      .query("UPDATE PendingInteraction SET ciphertext = ?;",
             {testing::sealRow(keys.key(), "PendingInteraction", "interaction_a", ownerToken("alice"), 2,
                               json::write(tampered.toJson()))});
  EXPECT_EQ(storeFailure([&] { (void)store->load<GatedRecord>("interaction_a", TestOwner{"alice"}); }), notFound);
  // The deletion is kept even though the load itself ended in a failure, so it must not be rolled
  // back along with the exception.
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT COUNT(*) FROM PendingInteraction;"), "0");
  EXPECT_EQ(storeFailure([&] { (void)store->load<GatedRecord>("interaction_a", TestOwner{"alice"}); }), notFound);
}

}  // namespace
}  // namespace roridud
