/*
 * Exercises CorrectionLearningEngine against stores that count, fail or delay its saves. Most
 * tests seed a store with a snapshot, build an engine over it and then read hotwords, retrieved
 * items or the current snapshot; the registration tests feed observations in and compare the
 * answer, the audit trail and the number of saves. Two rules run through them: a change becomes
 * visible only once it is saved, and a tombstone outweighs the memory it names. Times are small
 * numbers passed through at(), so expiry and barrier edges can be hit exactly.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CorrectionTestSupport.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using Result = CorrectionRegistrationResult;
using enum CorrectionEvidenceStage;

// Builds a memory for seeding a snapshot. The kind is left at its default, which the hotword lists
// accept; tests that need a style memory set it afterwards. Without expiresAt the memory does not
// expire.
CorrectionMemory lexicon(std::string id, std::string value, CorrectionEvidenceStage stage, double updatedAt,
                         std::optional<double> expiresAt = std::nullopt) {
  CorrectionMemory memory;
  memory.memoryID = std::move(id);
  memory.ownerID = kOwner;
  // Has to come before the next line, which moves value away.
  memory.cue = "cue-" + value;
  memory.preferredValue = std::move(value);
  memory.stage = stage;
  memory.confidence = stage == promoted ? 0.92 : 0.65;
  memory.updatedAt = at(updatedAt);
  if (expiresAt) memory.expiresAt = at(*expiresAt);
  return memory;
}

// Writes through inner, past the wrapper, so the wrapper's saves count covers only what the engine
// itself writes.
std::shared_ptr<testing::SwitchableStore> storeHolding(const CorrectionLearningSnapshot& snapshot) {
  auto store = std::make_shared<testing::SwitchableStore>();
  store->inner.saveCorrectionSnapshot(snapshot);
  return store;
}

// The constructor loads the owner's snapshot and may write it back. An absent one costs no save,
// schema 1 is raised to 2 and saved once, and schema 3 or another owner's data makes the
// constructor throw.
TEST(CorrectionEngine, ConstructionStartsEmptyMigratesOldAndRefusesForeign) {
  auto empty = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine fresh(kOwner, empty);
  EXPECT_EQ(fresh.currentSnapshot(), testing::emptySnapshot());
  EXPECT_EQ(empty->saves, 0);

  auto legacy = testing::emptySnapshot(kOwner, 1);
  legacy.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "gone", at(5)));
  auto old = storeHolding(legacy);
  CorrectionLearningEngine migrated(kOwner, old);
  EXPECT_EQ(old->saves, 1);
  // The migrated form has to be in the store as well as in memory, or the next start would migrate
  // again.
  EXPECT_EQ(old->inner.loadCorrectionSnapshot(kOwner), migrated.currentSnapshot());
  EXPECT_EQ(migrated.currentSnapshot().schemaVersion, 2);

  auto failing = storeHolding(legacy);
  // A migration that cannot be saved gives no engine at all, so nobody works on a state that the
  // store lacks.
  failing->failSaves = true;
  EXPECT_THROW(CorrectionLearningEngine(kOwner, failing), std::runtime_error);

  auto future = testing::emptySnapshot(kOwner, 3);
  EXPECT_THROW(CorrectionLearningEngine(kOwner, storeHolding(future)), CorrectionRejectionError);
  auto foreign = testing::emptySnapshot(OwnerID("someone-else"));
  // A store that hands another owner's snapshot back under ours.
  struct Liar final : CorrectionLearningStore {
    CorrectionLearningSnapshot held;
    // Ignores the owner asked for, which leaves the engine's own ownership check as the only thing
    // that can notice.
    std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID&) override { return held; }
    void saveCorrectionSnapshot(const CorrectionLearningSnapshot&) override {}
    void saveCorrectionChange(const CorrectionLearningSnapshot&, const CorrectionSnapshotChange&) override {}
    [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }
  };
  auto liar = std::make_shared<Liar>();
  liar->held = foreign;
  EXPECT_THROW(CorrectionLearningEngine(kOwner, liar), CorrectionRejectionError);
}

// Promoted and candidate lists apply the same steps: keep lexicon memories of the right stage that
// are neither forgotten nor expired, trim the value, order by updatedAt with the newest first, and
// keep one entry per spelling regardless of letter case. Of the promoted ones here, m2 at 20 beats
// m1 at 10, m3 is too long at 65 characters, m4 just fits at 64 and m5 is forgotten, which leaves
// "roridud" and the 64 characters.
TEST(CorrectionEngine, HotwordsAreNewestFirstOncePerSpellingAndBounded) {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories = {
      lexicon("m1", "Roridud", promoted, 10),
      lexicon("m2", "  roridud ", promoted, 20),  // same word, newer: its spelling wins
      lexicon("m3", std::string(65, 'x'), promoted, 30),
      lexicon("m4", std::string(64, 'y'), promoted, 5),
      lexicon("m5", "Forgotten", promoted, 40),
      lexicon("c1", "Nearly", candidate, 50, 100),
      lexicon("c2", "Expiring", oneShot, 60, 99),
      lexicon("c3", "Lasting", oneShot, 1),
  };
  // A style memory newer than the others would head the promoted list if the kind were not
  // checked.
  auto style = lexicon("s1", "Formal", promoted, 70);
  style.kind = CorrectionMemoryKind::style;
  snapshot.memories.push_back(style);
  // The tombstone is dated 1 and m5 was updated at 40: a forget holds whatever the dates say, even
  // while the memory is still in the snapshot.
  snapshot.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "m5", at(1)));
  // The injected clock supplies the time when a call passes none.
  CorrectionLearningEngine engine(kOwner, storeHolding(snapshot), [] { return at(99); });

  EXPECT_EQ(engine.promotedLexiconHotwords(48), (std::vector<std::string>{"roridud", std::string(64, 'y')}));
  EXPECT_EQ(engine.promotedLexiconHotwords(1), (std::vector<std::string>{"roridud"}));
  // Zero and negative limits both give an empty list and no error.
  EXPECT_TRUE(engine.promotedLexiconHotwords(0).empty());
  EXPECT_TRUE(engine.promotedLexiconHotwords(-1).empty());
  // At 99, c2 is gone because its expiry is exactly 99, while c1 lives until 100. An expiry time
  // is therefore the first moment at which a memory no longer counts.
  EXPECT_EQ(engine.candidateLexiconHotwords(16), (std::vector<std::string>{"Nearly", "Lasting"}));
  EXPECT_EQ(engine.candidateLexiconHotwords(16, at(98)), (std::vector<std::string>{"Expiring", "Nearly", "Lasting"}));
  // An explicit time replaces the engine's clock; at 100 c1 has reached its own expiry, and only
  // the memory without one is left.
  EXPECT_EQ(engine.candidateLexiconHotwords(16, at(100)), (std::vector<std::string>{"Lasting"}));
}

// A store whose save waits until the test lets it finish, as a slow disk does.
class HeldStore final : public CorrectionLearningStore {
 public:
  std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& owner) override {
    return inner.loadCorrectionSnapshot(owner);
  }
  // Announces that a save has begun, then blocks the calling thread until release(). The wait
  // gives up the mutex, so the test can still call waitUntilSaving() and release(). Neither flag
  // is ever reset: after one release, later saves go straight through.
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override {
    std::unique_lock lock(mutex_);
    saving_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    inner.saveCorrectionSnapshot(snapshot);
  }
  // Sends incremental saves through the same gate, so the test does not depend on which of the two
  // the engine calls.
  void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot, const CorrectionSnapshotChange&) override {
    saveCorrectionSnapshot(snapshot);
  }
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }
  // Returns false if no save has begun within the budget. The predicate is checked first, so a
  // save that began before this call is not missed.
  bool waitUntilSaving() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::processBudget, [&] { return saving_; });
  }
  void release() {
    const std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Public so that a test can seed it without passing the gate.
  InMemoryCorrectionLearningStore inner;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool saving_ = false;
  bool released_ = false;
};

// Shows that hotword reads neither wait for a save in progress nor see its result early. A forget
// runs on a second thread and stops inside the store, a read runs on a third, and only then is the
// save let go.
TEST(CorrectionEngine, HotwordsAreTheLastSavedOnesAndAreReadWhileASaveHoldsTheEngine) {
  auto store = std::make_shared<HeldStore>();
  auto snapshot = testing::emptySnapshot();
  snapshot.memories = {lexicon("m1", "Roridud", promoted, 10), lexicon("c1", "Kubernetes", candidate, 20, 100),
                       lexicon("c2", "KUBERNETES", oneShot, 30, 50)};  // newer, but gone by 50
  // Seeded through inner, because a save on the held store itself would wait for a release that
  // comes much later.
  store->inner.saveCorrectionSnapshot(snapshot);
  CorrectionLearningEngine engine(kOwner, store, [] { return at(60); });
  // Expiry is applied before spellings are merged. At 60 the newer "KUBERNETES" has expired, so
  // the older spelling stands; merging first would let the newer one win and then drop out,
  // leaving nothing. At 40 both are live and the newer wins.
  EXPECT_EQ(engine.candidateLexiconHotwords(16), std::vector<std::string>{"Kubernetes"});
  EXPECT_EQ(engine.candidateLexiconHotwords(16, at(40)), std::vector<std::string>{"KUBERNETES"});

  std::thread forgetting([&] { (void)engine.forget("m1", "forget-1", at(70)); });
  ASSERT_TRUE(store->waitUntilSaving());
  // Were the read to take the engine's lock, it would wait for the save that the test holds.
  auto read = std::async(std::launch::async, [&] { return engine.promotedLexiconHotwords(48); });
  const bool answered = read.wait_for(testing::processBudget) == std::future_status::ready;
  // The answer is noted first, then the save released and the thread joined, and only then
  // asserted: a fatal assertion returns at once, and destroying a joinable thread ends the
  // process.
  store->release();
  forgetting.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get(), std::vector<std::string>{"Roridud"});  // the forget is not saved yet
  EXPECT_TRUE(engine.promotedLexiconHotwords(48).empty());
}

// A lexicon memory is offered when its whole cue occurs in the text, ignoring letter case and the
// kind of whitespace; a style memory needs no cue. Both must be promoted and in a scope that was
// asked for. Higher confidence comes first, then the later update: m3 at 0.95, then m2 and m1,
// both at 0.92 but updated at 20 and 10.
TEST(CorrectionEngine, RetrievalOffersPromotedMemoriesOfTheAskedScopesBestFirst) {
  auto snapshot = testing::emptySnapshot();
  auto named = lexicon("m1", "Roridud", promoted, 10);
  named.cue = "Rory Dude";
  auto newer = lexicon("m2", "Kubernetes", promoted, 20);
  newer.cue = "cube et ease";
  auto style = lexicon("m3", "Use short sentences", promoted, 5);
  style.kind = CorrectionMemoryKind::style;
  style.confidence = 0.95;
  auto elsewhere = lexicon("m4", "Elsewhere", promoted, 30);
  elsewhere.cue = "rory dude";
  // The cue matches the query, so only the scope keeps this one out, as only the stage does for
  // m5.
  elsewhere.scope = {CorrectionScopeKind::app, "com.example.other"};
  auto candidate = lexicon("m5", "Candidate", CorrectionEvidenceStage::candidate, 40);
  candidate.cue = "rory dude";
  // Twenty entries, s0 to s19, are more than an item carries; the last sixteen are kept, so the
  // first one left is s4.
  for (int i = 0; i < 20; ++i) {
    CorrectionProvenance entry;
    entry.signalID = "s" + std::to_string(i);
    named.provenance.push_back(entry);
  }
  snapshot.memories = {named, newer, style, elsewhere, candidate};
  CorrectionLearningEngine engine(kOwner, storeHolding(snapshot));

  CorrectionContextQuery query{.text = "  Ask  RORY DUDE\nabout cube et ease ", .scopes = {CorrectionScope{}}, .limit = 20};
  const auto items = engine.retrieveForContextHub(query);
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.memoryID);
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m2", "m1"}));
  // This is m1, the last of the three items, whose provenance was filled above.
  const auto& first = items[2];
  ASSERT_EQ(first.provenance.size(), 16U);
  EXPECT_EQ(first.provenance.front().signalID, "s4");
  EXPECT_EQ(first.citation, "local-correction://m1");
  // A retrieved memory is context only and carries no authority with it.
  EXPECT_FALSE(first.mayAuthorizeSideEffects || first.maySatisfyApproval || first.mayCreatePermanentFact);

  // Part of a cue is not enough: "rory" does not contain "rory dude".
  query.text = "rory";
  EXPECT_EQ(engine.retrieveForContextHub(query).size(), 1U);  // the style memory only
  query.limit = 0;
  EXPECT_TRUE(engine.retrieveForContextHub(query).empty());
  // With no scope asked for nothing is offered, not even the style memory that needs no cue.
  query = {.text = "rory dude", .scopes = {}, .limit = 5};
  EXPECT_TRUE(engine.retrieveForContextHub(query).empty());
}

// The engine has its own ceiling: a limit of 20 with twelve eligible memories still gives eight.
TEST(CorrectionEngine, RetrievalReturnsAtMostEight) {
  auto snapshot = testing::emptySnapshot();
  for (int i = 0; i < 12; ++i) {
    auto style = lexicon("m" + std::to_string(i), "v" + std::to_string(i), promoted, i);
    style.kind = CorrectionMemoryKind::style;
    snapshot.memories.push_back(style);
  }
  CorrectionLearningEngine engine(kOwner, storeHolding(snapshot));
  const auto items = engine.retrieveForContextHub({.text = "x", .scopes = {CorrectionScope{}}, .limit = 20});
  ASSERT_EQ(items.size(), 8U);
  EXPECT_EQ(items.front().memoryID, "m11");  // equal confidence: newest first
}

// --- Registration ---------------------------------------------------------------------------------------------

TEST(CorrectionRegistration, RepeatedSignalsAreAnsweredFromTheTrailWithoutASave) {
  // Each answer here depends on what the audit trail already holds for the signal, so the order of
  // the calls matters.
  auto store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine(kOwner, store);
  const auto first = testing::spokenCorrection("s1", "t1", "teh", "the", 10);
  const auto accepted = engine.registerObservation(first);
  ASSERT_NE(testing::accepted(accepted), nullptr);
  const std::string memoryID = testing::accepted(accepted)->memoryID;
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(engine.registerObservation(first), (Result{Result::DuplicateSignal{memoryID}}));

  // A new signal with the turn and receipt of s1 is no new evidence. It is answered with the
  // memory it would have supported, but its own trail entry names none, which is why repeating it
  // gives a DuplicateSignal without an identifier.
  auto sameTurnAndReceipt = testing::spokenCorrection("s2", "t1", "teh", "the", 11, "receipt-s1");
  EXPECT_EQ(engine.registerObservation(sameTurnAndReceipt), (Result{Result::DuplicateEvidence{memoryID}}));
  EXPECT_EQ(engine.registerObservation(sameTurnAndReceipt), (Result{Result::DuplicateSignal{std::nullopt}}));

  auto refused = testing::spokenCorrection("s3", "t3", "teh", "anna@example.org", 12);
  EXPECT_EQ(testing::rejection(engine.registerObservation(refused)), CorrectionRejection::sensitiveData);
  // Taken after the refusal, which was saved itself; only the repeat must not write.
  const int saves = store->saves;
  refused.preferredValue = "the";  // would now pass validation: the trail answers first
  EXPECT_EQ(testing::rejection(engine.registerObservation(refused)), CorrectionRejection::sensitiveData);
  EXPECT_EQ(store->saves, saves);

  const auto snapshot = engine.currentSnapshot();
  EXPECT_EQ(snapshot.evidence.size(), 1U);
  // One event each for s1, s2 and s3. The repeats added none, and only s1 left evidence.
  EXPECT_EQ(snapshot.audit.size(), 3U);
  EXPECT_EQ(store->inner.loadCorrectionSnapshot(kOwner), snapshot);
}

TEST(CorrectionRegistration, MalformedSignalsGetOneEventPerRunButASaveEachTime) {
  auto store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine(kOwner, store);
  // The space makes the signal identifier invalid.
  const auto bad = testing::spokenCorrection("bad signal", "t1", "teh", "the", 10);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::rejection(engine.registerObservation(bad)), CorrectionRejection::invalidIdentifier);
  }
  EXPECT_EQ(store->saves, 2);
  const auto audit = engine.currentSnapshot().audit;
  ASSERT_EQ(audit.size(), 1U);
  // With position 0, rfind tests for a prefix. The operation identifier is made by the engine, and
  // the event's signal field stays empty for a malformed identifier.
  EXPECT_EQ(audit[0].operationID.rfind("rejected_", 0), 0U);
  EXPECT_FALSE(audit[0].signalID);
}

// Follows one correction from candidate to promoted over three separate turns, then loads the
// result with two tombstones added to see what they still let through.
TEST(CorrectionRegistration, IndependentEvidencePromotesAndTombstonesBlockRelearning) {
  auto store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine(kOwner, store);
  std::string memoryID;
  for (int i = 1; i <= 3; ++i) {
    // Letter case differs from the first: the same memory, which keeps its first spelling.
    const auto result = engine.registerObservation(
        testing::spokenCorrection("s" + std::to_string(i), "t" + std::to_string(i), "teh", i == 1 ? "the" : "The",
                                  10.0 * i));
    ASSERT_NE(testing::accepted(result), nullptr) << i;
    memoryID = testing::accepted(result)->memoryID;
    EXPECT_EQ(testing::accepted(result)->preferredValue, "the");
    // The lists follow every change: a candidate until the third, then promoted.
    EXPECT_EQ(engine.candidateLexiconHotwords(16, at(40)).size(), i < 3 ? 1U : 0U);
    EXPECT_EQ(engine.promotedLexiconHotwords(48).size(), i < 3 ? 0U : 1U);
  }
  EXPECT_EQ(engine.currentSnapshot().memories.at(0).stage, promoted);
  EXPECT_EQ(engine.promotedLexiconHotwords(48), (std::vector<std::string>{"the"}));

  // Forgotten (here as another device's forget reaching this one through the cross-device identity), and
  // cleared up to t=100: only what comes after is learned.
  auto snapshot = engine.currentSnapshot();
  // Its target, "elsewhere", matches no local memory, so the block can come only from the
  // cross-device identity computed from the memory itself.
  snapshot.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "elsewhere", at(40),
                                                   std::nullopt,
                                                   CorrectionLearningEngine::syncMemoryID(snapshot.memories[0])));
  snapshot.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::personalizationClear, "owner",
                                                   at(100)));
  CorrectionLearningEngine later(kOwner, storeHolding(snapshot));
  // Dated 200, past the clear at 100, and still refused: the forget has no end date. The clear is
  // only a barrier in time, and it includes its own moment, so 100 is refused and 101 is learned.
  EXPECT_EQ(testing::rejection(later.registerObservation(testing::spokenCorrection("s4", "t4", "teh", "the", 200))),
            CorrectionRejection::blockedByTombstone);
  EXPECT_EQ(testing::rejection(later.registerObservation(testing::spokenCorrection("s5", "t5", "adn", "and", 100))),
            CorrectionRejection::blockedByTombstone);
  EXPECT_NE(testing::accepted(later.registerObservation(testing::spokenCorrection("s6", "t6", "adn", "and", 101))),
            nullptr);
  // Validation comes before tombstones.
  EXPECT_EQ(testing::rejection(later.registerObservation(testing::spokenCorrection("s7", "t7", "teh", "teh", 200))),
            CorrectionRejection::emptyOrOversized);
  // The loaded snapshot still holds the promoted memory, yet the list leaves it out because of the
  // tombstone; the newly learned "and" has a single piece of evidence and is not promoted.
  EXPECT_TRUE(later.promotedLexiconHotwords(48).empty());
}

// The retraction can arrive before the signal it names. The observation still enters the evidence
// ledger and the audit trail, so a repeat can be recognised, but no memory grows from it and the
// caller gets a refusal.
TEST(CorrectionRegistration, ASignalRetractedElsewhereIsRecordedButSupportsNothing) {
  auto snapshot = testing::emptySnapshot();
  snapshot.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::evidenceRetraction, "s1", at(1)));
  CorrectionLearningEngine engine(kOwner, storeHolding(snapshot));
  EXPECT_EQ(testing::rejection(engine.registerObservation(testing::spokenCorrection("s1", "t1", "teh", "the", 10))),
            CorrectionRejection::noAttributedChange);
  const auto after = engine.currentSnapshot();
  EXPECT_TRUE(after.memories.empty());
  EXPECT_EQ(after.evidence.size(), 1U);
  ASSERT_EQ(after.audit.size(), 1U);
  // The event keeps the reason of an ordinary correction, though the caller was told
  // noAttributedChange.
  EXPECT_EQ(after.audit[0].reasonCode, "attributed_correction");
}

TEST(CorrectionRegistration, AFailedSaveLeavesTheEngineExactlyAsItWas) {
  auto store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine(kOwner, store);
  ASSERT_NE(testing::accepted(engine.registerObservation(testing::spokenCorrection("s1", "t1", "teh", "the", 10))),
            nullptr);
  // Same cue as s1 with another value, which puts the two in conflict and gives the first attempt
  // below a group to rewrite.
  ASSERT_NE(testing::accepted(engine.registerObservation(testing::spokenCorrection("s2", "t2", "teh", "ten", 11))),
            nullptr);
  ASSERT_NE(testing::accepted(engine.registerObservation(testing::spokenCorrection("s3", "t3", "adn", "and", 12))),
            nullptr);
  const auto before = engine.currentSnapshot();
  // The hotword lists are compared separately, since they could run ahead of the snapshot.
  const auto hotwordsBefore = engine.candidateLexiconHotwords(16, at(20));
  store->failSaves = true;
  // Each attempt takes a different path through registration, and each path ends in a save that
  // fails.
  const CorrectionObservation attempts[] = {
      testing::spokenCorrection("s4", "t4", "teh", "the", 20),    // a group in conflict is rewritten
      testing::spokenCorrection("s5", "t5", "qick", "quick", 20),  // a new memory
      testing::spokenCorrection("s6", "t6", "teh", "teh", 20),     // a refusal
      testing::spokenCorrection("s7", "t1", "teh", "the", 20, "receipt-s1"),  // a duplicate
  };
  for (const auto& attempt : attempts) {
    EXPECT_THROW((void)engine.registerObservation(attempt), std::runtime_error) << attempt.signalID;
    EXPECT_EQ(engine.currentSnapshot(), before) << attempt.signalID;
    EXPECT_EQ(engine.candidateLexiconHotwords(16, at(20)), hotwordsBefore) << attempt.signalID;
  }
  store->failSaves = false;
  // Had the failed attempt left an event in the trail, this would be answered as a DuplicateSignal
  // and not accepted.
  EXPECT_NE(testing::accepted(engine.registerObservation(attempts[1])), nullptr);  // evaluated afresh
}

}  // namespace
}  // namespace roridud
