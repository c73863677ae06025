/*
 * Drives a ScreenContextRepository over a real SecureLocalStore, with a manual clock deciding when
 * records expire. Screen text goes in through saveRef, comes back through resolveExact or the
 * gated context source, and leaves by expiry or clear, with a tombstone put in its place. The
 * tests look behind the repository by loading records straight from the store, and sometimes alter
 * the store that way too. Saving needs enableRetrieval first. Expiry runs on the repository's own
 * queue, so checks on it poll in real time while the clock is moved by hand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/ManualClock.hpp"
#include "context/ContextSourceError.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "screen/GatedScreenContextSource.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

const OwnerID kRepositoryOwner{"owner-1"};
// Items are captured at this instant and the rig's clock starts at it, so a ttl of 60 expires
// exactly 60 seconds of manual time after the start.
constexpr Date kRepositoryNow = Date::fromSinceReference(800'000'000.5);

// Builds an item whose receipt agrees with the trimmed text while the item itself keeps the text
// as given. For "  hello \n" the receipt counts 5 characters and digests "hello", though nine
// characters are handed over. The ttl is in seconds, and 0 makes the expiry equal to the capture
// time.
ScreenContextItem itemOf(std::string text, std::string id = "screen_1", double ttl = 300) {
  // An owned copy, because the original text is moved into the item at the end.
  const std::string trimmed(text::trimmed(text));
  ScreenContextReceipt receipt{.receiptID = std::move(id),
                               .capturedAt = kRepositoryNow,
                               .expiresAt = kRepositoryNow.adding(ttl),
                               .bundleIdentifier = "Mousepad",
                               .applicationName = "Mousepad",
                               .windowTitle = "notes.txt",
                               .purpose = "User requested capture",
                               .textDigest = ScreenContextRepository::digest(trimmed),
                               .characterCount = static_cast<std::int64_t>(text::graphemeCount(trimmed))};
  return ScreenContextItem{.receipt = std::move(receipt), .untrustedText = std::move(text)};
}

// The members depend on each other in this order: the store uses the location, keys and clock, and
// the repository uses the store and clock. Reordering them would hand out references to members
// not yet constructed. Destruction runs in reverse, so the repository goes before the store it
// works on.
struct RepositoryRig {
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock clock{kRepositoryNow};
  SecureLocalStore store{location.url, keys, clock};
  ScreenContextRepository repository{kRepositoryOwner, store, clock};

  // Turns a save into a comparable string: "saved", or the message of the LocalStoreFailure. An
  // exception of another type is not caught and fails the test.
  std::string refusal(const ScreenContextItem& item) {
    try {
      (void)repository.saveRef(item);
      return "saved";
    } catch (const LocalStoreFailure& failure) {
      return failure.message();
    }
  }
  // Asks the store directly, so the answer does not depend on the gate. A LocalStoreFailure of
  // whatever cause counts as not stored.
  bool stored(const std::string& id) {
    try {
      (void)store.load<ContextRecord>(id, kRepositoryOwner);
      return true;
    } catch (const LocalStoreFailure&) {
      return false;
    }
  }
  // The tombstone is found by the "tombstone_" prefix on the record's id and must also name that
  // record as the one deleted.
  bool tombstoned(const std::string& id) {
    try {
      return store.load<TombstoneRecord>("tombstone_" + id, kRepositoryOwner).deletedRecordID == id;
    } catch (const LocalStoreFailure&) {
      return false;
    }
  }
  // Waits, within the budget, until the record is gone (the expiry timer runs on the repository's own queue).
  // The manual clock moves on meanwhile, as time does: a maintenance pass that ran after the clock's jump arms a
  // timer due a moment later.
  bool waitGone(const std::string& id) {
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (stored(id) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      clock.advance(10ms);
    }
    // The store is asked once more, so a record that vanished just as the budget ran out still
    // counts as gone.
    return !stored(id);
  }
};

TEST(ScreenContextRepositoryTest, SavesOnlyUntrustedBoundedMatchingItemsWhileTheGateIsOpen) {
  RepositoryRig rig;
  // The gate starts closed, so an otherwise valid item is refused and nothing of it reaches the
  // store.
  EXPECT_EQ(rig.refusal(itemOf("hello")), "Screen context retrieval is disabled.");
  EXPECT_FALSE(rig.stored("screen_1"));
  rig.repository.enableRetrieval();

  ScreenContextItem flagged = itemOf("hello");
  flagged.mayAuthorize = true;
  // Expiry equals the current time here, which pins the boundary: an item is expired at its expiry
  // instant, not just after it.
  ScreenContextItem expired = itemOf("hello", "screen_1", 0);
  ScreenContextItem mismatched = itemOf("hello");
  // "hello" has 5 characters, so 6 contradicts the text while the digest still fits. The count is
  // therefore checked on its own.
  mismatched.receipt.characterCount = 6;
  struct Case {
    const char* name;
    ScreenContextItem item;
    std::string expected;
  };
  // The limits are tested from both sides: 12,000 characters and a 128-byte id are saved, one more
  // of either is refused. The white space row has a receipt that matches its empty trimmed text,
  // so it is refused for being empty. The rows share one repository, and none of those using
  // "screen_1" succeeds, which leaves that id free for the save below.
  const Case cases[] = {
      {"may authorize", flagged, "Screen context must remain untrusted, ephemeral, and pixel-free."},
      {"already expired", expired, "Screen context must remain untrusted, ephemeral, and pixel-free."},
      {"only white space", itemOf(" \n "), "Empty screen context cannot be saved."},
      {"12,001 characters", itemOf(std::string(12'001, 'a')), "Screen context exceeds the local OCR bound."},
      {"12,000 characters", itemOf(std::string(12'000, 'a'), "screen_long"), "saved"},
      {"empty receipt id", itemOf("hello", ""), "Invalid screen context receipt identity."},
      {"129-byte receipt id", itemOf("hello", std::string(129, 'r')), "Invalid screen context receipt identity."},
      {"128-byte receipt id", itemOf("hello", std::string(128, 'r')), "saved"},
      {"count of the untrimmed text", mismatched, "Screen context receipt does not match the accepted OCR text."},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.refusal(c.item), c.expected) << c.name;

  // The text is trimmed on its way in: the reference, the resolved hit and the stored provenance
  // below all speak of "hello", without the surrounding white space.
  const ScreenContextRef reference = rig.repository.saveRef(itemOf("  hello \n"));
  EXPECT_EQ(reference.characterCount, 5);
  EXPECT_EQ(reference.textDigest, ScreenContextRepository::digest("hello"));
  const auto hit = rig.repository.resolveExact(reference);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->untrustedText, "hello");
  EXPECT_EQ(hit->citation.locator, "roridud-screen-ref:screen_1");
  EXPECT_EQ(hit->citation.label, "Screen context - Mousepad");
  EXPECT_TRUE(hit->policy.isCanonical());
  // The stored provenance carries the digest of the trimmed text, which ties the record to the
  // very text that was accepted.
  EXPECT_EQ(rig.store.load<ContextRecord>("screen_1", kRepositoryOwner).provenance,
            "screen-ocr:Mousepad:" + ScreenContextRepository::digest("hello"));
}

TEST(ScreenContextRepositoryTest, AReferenceResolvesOnlyExactlyAndOnlyInItsGatePeriod) {
  RepositoryRig rig;
  rig.repository.enableRetrieval();
  const ScreenContextRef reference = rig.repository.saveRef(itemOf("screen text"));
  ScreenContextRef nearby = reference;
  // Capture times are compared with a tolerance: half a millisecond apart still resolves, two
  // milliseconds apart does not.
  nearby.capturedAt = reference.capturedAt.adding(0.0005);
  ScreenContextRef drifted = reference;
  drifted.capturedAt = reference.capturedAt.adding(0.002);
  ScreenContextRef otherBundle = reference;
  otherBundle.bundleIdentifier = "xterm";
  EXPECT_TRUE(rig.repository.resolveExact(nearby));
  EXPECT_FALSE(rig.repository.resolveExact(drifted));
  EXPECT_FALSE(rig.repository.resolveExact(otherBundle));

  // A record whose data class was altered no longer resolves.
  ContextRecord altered = rig.store.load<ContextRecord>("screen_1", kRepositoryOwner);
  // The change goes through the store, behind the repository's back, so resolving has to look at
  // the stored record and not just at the reference.
  altered.dataClass = "note";
  rig.store.save(altered);
  EXPECT_FALSE(rig.repository.resolveExact(reference));
  // Putting the class back makes the same reference resolve again. The failed attempt neither
  // deleted the record nor used up the reference.
  altered.dataClass = "screen_ocr";
  rig.store.save(altered);
  EXPECT_TRUE(rig.repository.resolveExact(reference));

  // Closing and reopening starts a new period. References from the one before stay dead even
  // though the gate is open again and their record is still stored.
  rig.repository.disableRetrieval();
  rig.repository.enableRetrieval();
  EXPECT_FALSE(rig.repository.resolveExact(reference)) << "a reference of an earlier open period";

  const ScreenContextRef fresh = rig.repository.saveRef(itemOf("other text", "screen_2"));
  // The count of 2 includes "screen_1", whose reference no longer resolves: clearing goes by
  // record, not by gate period.
  EXPECT_EQ(rig.repository.clear(), 2);
  EXPECT_TRUE(rig.tombstoned("screen_1") && rig.tombstoned("screen_2"));
  EXPECT_FALSE(rig.repository.resolveExact(fresh));
  EXPECT_EQ(rig.repository.clear(), 0);
}

TEST(ScreenContextRepositoryTest, RecordsAreDeletedWithTombstonesWhenTheyExpire) {
  RepositoryRig rig;
  rig.repository.enableRetrieval();
  (void)rig.repository.saveRef(itemOf("short lived", "screen_short", 60));
  (void)rig.repository.saveRef(itemOf("long lived", "screen_long", 300));
  // One timer serves both records and is set for the earlier expiry, 60 rather than 300 seconds
  // ahead.
  EXPECT_EQ(rig.repository.expirationTimerFireAtForTesting(), kRepositoryNow.adding(60));
  // 61 seconds is past the first expiry and well short of the second, so one record must go and
  // the other must stay.
  rig.clock.advance(61s);
  ASSERT_TRUE(rig.waitGone("screen_short"));
  EXPECT_TRUE(rig.tombstoned("screen_short"));
  EXPECT_TRUE(rig.stored("screen_long"));

  // A repository made later finds what an earlier run left and deletes it at its expiry.
  const auto end = std::chrono::steady_clock::now() + testing::processBudget;
  // Retrieval is not enabled on this repository, so taking up stored expiries does not wait for
  // the gate. The loop allows for the timer being armed some time after the constructor returns.
  ScreenContextRepository later(kRepositoryOwner, rig.store, rig.clock);
  while (later.expirationTimerFireAtForTesting() != kRepositoryNow.adding(300) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(later.expirationTimerFireAtForTesting(), kRepositoryNow.adding(300));
  // 61 + 240 = 301 seconds, which passes the 300 second expiry of the remaining record.
  rig.clock.advance(240s);
  EXPECT_TRUE(rig.waitGone("screen_long"));
  EXPECT_TRUE(rig.tombstoned("screen_long"));
}

TEST(ScreenContextRepositoryTest, TheGatedSourceAnswersOnlyWhileRetrievalIsOpen) {
  RepositoryRig rig;
  // The source is taken while the gate is closed and kept for the whole test. It follows the gate
  // on each call instead of fixing its state when handed out.
  const auto source = rig.repository.contextSource();
  const PersonalContextSourceManifest manifest = source->manifest();
  EXPECT_EQ(manifest.sourceID, "screen-ephemeral");
  EXPECT_EQ(manifest.displayName, "Recent Screen Context");
  EXPECT_EQ(manifest.trustZone, ContextTrustZone::ephemeral);
  EXPECT_FALSE(manifest.supportsDelete);
  EXPECT_TRUE(manifest.writeCapabilities.empty());

  const ContextQuery query{"invoice", 5, {"screen_ocr"}, {}};
  // Each search brings a fresh authorization, so revoking one further down affects that retrieval
  // alone.
  auto search = [&] {
    return testing::runTask(source->retrieve(query, std::make_shared<ContextRetrievalAuthorization>(), {}));
  };
  // A closed gate yields a successful empty result, not an error; the reason shows up in the
  // health probe.
  EXPECT_TRUE(search().value().empty());
  const ContextSourceHealth closed = testing::runTask(source->probeHealth()).value();
  EXPECT_EQ(closed.state, ContextSourceHealthState::unavailable);
  EXPECT_EQ(closed.detail, "disabled");

  rig.repository.enableRetrieval();
  (void)rig.repository.saveRef(itemOf("the invoice number is 42"));
  const std::vector<ContextHit> hits = search().value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].untrustedText, "the invoice number is 42");
  EXPECT_EQ(testing::runTask(source->probeHealth()).value().state, ContextSourceHealthState::healthy);

  // A revoked authorization makes the retrieval fail even with the gate open, unlike the closed
  // gate's empty answer.
  auto revoked = std::make_shared<ContextRetrievalAuthorization>();
  revoked->revoke();
  EXPECT_TRUE(testing::failureOf<Error<AsyncError>>(testing::runTask(source->retrieve(query, revoked, {}))));
  // Writing is refused with a read-only error, while reconciling completes and reports nothing.
  const auto write = testing::failureOf<ContextSourceError>(testing::runTask(source->commit({})));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->code(), ContextSourceErrorCode::readOnly);
  EXPECT_EQ(testing::runTask(source->reconcile({})).value(), std::nullopt);

  // Closing the gate also drops what the search decrypted, so the screen text does not wait in memory for the
  // next search to find the records gone.
  const auto& gated = dynamic_cast<const GatedScreenContextSource&>(*source);
  // The search above must have built the index first, or finding it gone after closing would prove
  // nothing.
  EXPECT_TRUE(gated.holdsDecryptedIndex());
  rig.repository.disableRetrieval();
  EXPECT_FALSE(gated.holdsDecryptedIndex());
  EXPECT_TRUE(search().value().empty());
}

// The expiry bookkeeping when the store misbehaves: a purge that cannot read the store fails outward and is tried
// again five seconds later, a screen record found without an expiry is deleted at once, and one another path
// deleted first is neither counted nor kept tracked.
TEST(ScreenContextRepositoryTest, PurgesSurviveAFailingStoreRecordsWithoutExpiryAndDeletionsElsewhere) {
  RepositoryRig rig;
  // Polls in real time without moving the manual clock, unlike waitGone, so that timer instants
  // such as 5 or 300 seconds ahead can be compared exactly.
  const auto eventually = [&](const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return condition();
  };
  rig.repository.enableRetrieval();
  (void)rig.repository.saveRef(itemOf("kept text"));
  ASSERT_TRUE(eventually([&] { return rig.repository.expirationTimerFireAtForTesting() == kRepositoryNow.adding(300); }));

  {
    // Renaming the table makes reads fail but leaves the rows intact, so renaming it back restores
    // the store as it was. The inner scope closes this second connection before the repository is
    // used again.
    testing::RawDatabase raw(rig.location.url);
    (void)raw.query("ALTER TABLE Context RENAME TO ContextElsewhere;");
  }
  EXPECT_THROW((void)rig.repository.purgeExpired(), LocalStoreFailure);
  // The clock has not moved, so the retry is due at 5 seconds and takes the place of the timer set
  // for 300.
  EXPECT_EQ(rig.repository.expirationTimerFireAtForTesting(), kRepositoryNow.adding(5));
  {
    testing::RawDatabase raw(rig.location.url);
    (void)raw.query("ALTER TABLE ContextElsewhere RENAME TO Context;");
  }
  // The retry purges nothing unexpired and arms the timer for the record's own expiry again.
  rig.clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return rig.repository.expirationTimerFireAtForTesting() == kRepositoryNow.adding(300); }));
  EXPECT_TRUE(rig.stored("screen_1"));

  // Saved straight into the store, because saveRef takes its expiry from a receipt and could not
  // produce a record without one. The repository created next has to discover it.
  rig.store.save(ContextRecord{.id = StableRuntimeID<ContextRecordIDScope>("screen_forever"),
                               .ownerID = kRepositoryOwner,
                               .sourceID = "screen-ephemeral",
                               .dataClass = "screen_ocr",
                               .provenance = "screen-ocr:Mousepad:" + ScreenContextRepository::digest("forever"),
                               .content = "forever",
                               .expiresAt = std::nullopt,
                               .createdAt = kRepositoryNow,
                               .updatedAt = kRepositoryNow});
  ScreenContextRepository later(kRepositoryOwner, rig.store, rig.clock);
  EXPECT_TRUE(rig.waitGone("screen_forever"));
  EXPECT_TRUE(rig.tombstoned("screen_forever"));
  // The record that does have an expiry survives, so the discovery pass deletes by missing or
  // passed expiry and not by source.
  EXPECT_TRUE(rig.stored("screen_1"));

  // A record deleted by another path first is not counted again, and is no longer tracked.
  const ScreenContextRef gone = rig.repository.saveRef(itemOf("deleted elsewhere", "screen_gone"));
  rig.store.deleteContext("screen_gone", kRepositoryOwner,
                          TombstoneRecord{.id = StableRuntimeID<TombstoneIDScope>("tombstone_screen_gone"),
                                          .ownerID = kRepositoryOwner,
                                          .deletedRecordKind = "context",
                                          .deletedRecordID = "screen_gone",
                                          .logicalClock = 1,
                                          .createdAt = kRepositoryNow,
                                          .updatedAt = kRepositoryNow});
  // A reference to a record that is gone gives an empty result instead of throwing.
  EXPECT_EQ(rig.repository.resolveExact(gone), std::nullopt);
  // The 1 is "screen_1". The record deleted directly adds nothing to the count, yet nothing stays
  // tracked afterwards.
  EXPECT_EQ(rig.repository.clear(), 1);
  EXPECT_EQ(rig.repository.trackedCountForTesting(), 0u);
}

}  // namespace
}  // namespace roridud
