/*
 * Feeds signed catalogs to the voice catalog loader and trust anchor lists to the parser of the
 * anchors file, then checks what is accepted and how the rest is refused. A load combines a
 * verifier over given anchors, two injected clocks and a freshness store; what one load saves
 * there decides whether the next is a rollback. Two small helpers turn the typed failures into
 * error codes that can be compared, with nullopt for success. Keys, payloads and times are fixed,
 * apart from the test that reads the default clocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "SignedCatalogTestSupport.hpp"
#include "base/Sha256Hex.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "speech/catalog/EmbeddedVoiceCatalogTrustStore.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/catalog/ProductionVoiceCatalogTrustAnchorLoader.hpp"
#include "speech/catalog/SignedVoiceCatalogLoader.hpp"
#include "speech/catalog/VoiceCatalogRuntimeTrustError.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace catalog_test;
using TrustError = VoiceCatalogTrustError;

// Default signer of the tests below. Its seed bytes are 31 + i, so 31 to 62, and loaderOver trusts
// its public key unless a test passes other anchors.
const TestSigningKey signer = TestSigningKey::numbered(1, "catalog-signing-key-1");

// One revision above the catalogs at revision 5 used here, so a store that answers with this state
// makes such a catalog a rollback.
VoiceCatalogFreshnessState stateAt6() {
  VoiceCatalogFreshnessState state;
  state.highestCatalogRevision = 6;
  state.payloadSHA256AtHighestRevision = crypto::sha256Hex("six");
  state.lastSeenWallClockUnixMilliseconds = testNow;
  return state;
}

// A persistence whose answers a test scripts.
class ScriptedPersistence final : public VoiceCatalogFreshnessPersisting {
 public:
  // The first call returns what is stored and later calls can return something else, which
  // imitates a store that changes between the loader's first read and its read after saving.
  std::optional<VoiceCatalogFreshnessState> loadVoiceCatalogFreshnessState() override {
    ++loads;
    if (loads > 1 && reloadOverride) return *reloadOverride;
    return stored;
  }
  // Counts the call even when the state is dropped, so a save that silently fails still shows up
  // in saves.
  void saveVoiceCatalogFreshnessState(const VoiceCatalogFreshnessState& state) override {
    ++saves;
    if (!dropSaves) stored = state;
  }
  std::optional<VoiceCatalogFreshnessState> stored;
  // Two levels of optional: the outer one says whether to override at all, the inner one is the
  // answer given, so an override can also say that no state is stored.
  std::optional<std::optional<VoiceCatalogFreshnessState>> reloadOverride;
  bool dropSaves = false;
  int loads = 0;
  int saves = 0;
};

// Builds a loader with a wall clock frozen at now and a continuous clock that reads 7. An empty
// anchors list means the default signer, so this helper cannot build a loader that trusts nobody.
SignedVoiceCatalogLoader loaderOver(std::shared_ptr<VoiceCatalogFreshnessPersisting> persistence,
                                    std::int64_t now = testNow, std::vector<VoiceCatalogTrustAnchor> anchors = {}) {
  if (anchors.empty()) anchors.push_back(signer.anchor());
  VoiceCatalogVerifier verifier(std::make_shared<EmbeddedVoiceCatalogTrustStore>(anchors),
                                VoiceCatalogKeyPurpose::productionVoiceCatalog);
  return SignedVoiceCatalogLoader(std::move(verifier), std::move(persistence), [now] { return now; },
                                  [] { return std::uint64_t{7}; });
}

// Returns nullopt when the catalog is accepted and the code when it is refused. Only
// VoiceCatalogTrustFailure is caught, so another exception escapes and fails the test instead of
// passing for a refusal.
std::optional<TrustError> loadRefusal(const SignedVoiceCatalogLoader& loader, const std::string& envelope) {
  try {
    (void)loader.load(asBytes(envelope));
    return std::nullopt;
  } catch (const VoiceCatalogTrustFailure& failure) {
    return failure.code();
  }
}

// Anti-rollback across loads, through the real freshness store over a simulated secret store.
TEST(SignedVoiceCatalogLoader, AntiRollbackAcrossLoads) {
  // One secret store and one freshness store serve every loader in this test. Each loader is new,
  // so the revision and clock reading can only carry over through the store.
  auto secrets = std::make_shared<SimulatedSecretStore>();
  auto store = std::make_shared<KeychainVoiceCatalogFreshnessStore>(
      "com.internal.roridud.voice-catalog-freshness", std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets));
  const std::string rev5 = signedEnvelope(signer, payload(5));
  const auto first = loaderOver(store).load(asBytes(rev5));
  // The state the load reports must be the state that was persisted, and the continuous time must
  // be the injected 7.
  EXPECT_EQ(first.nextFreshnessState, store->loadVoiceCatalogFreshnessState());
  EXPECT_EQ(first.verifiedAtContinuousNanoseconds, 7u);

  // The same bytes load again a day later: an equal revision is no rollback. The payload is valid
  // until testNow + 19 days, so it has not expired. Revision and profiles stay as they were, while
  // the last seen clock moves forward.
  const auto later = loaderOver(store, testNow + day).load(asBytes(rev5));
  const auto stored = *store->loadVoiceCatalogFreshnessState();
  EXPECT_EQ(stored.highestCatalogRevision, 5u);
  EXPECT_EQ(stored.profiles, first.nextFreshnessState.profiles);
  EXPECT_EQ(stored.lastSeenWallClockUnixMilliseconds, testNow + day);
  EXPECT_EQ(later.catalogRevision, 5u);

  // Revision 4 is validly signed and in date, so the stored revision 5 is what refuses it. The
  // next check shows that a refused load leaves the stored state unchanged.
  EXPECT_EQ(loadRefusal(loaderOver(store, testNow + day), signedEnvelope(signer, payload(4))), TrustError::rollback);
  EXPECT_EQ(*store->loadVoiceCatalogFreshnessState(), stored);
  // A clock set back beyond the skew behind the last accepted load.
  EXPECT_EQ(loadRefusal(loaderOver(store, testNow + day - 6 * minute), rev5), TrustError::clockRollback);
}

// Covers a store that does not hold on to what it was given, then a clock that cannot be used.
TEST(SignedVoiceCatalogLoader, ReadsBackWhatWasStored) {
  const std::string rev5 = signedEnvelope(signer, payload(5));
  // The save is counted but dropped, so the read after it finds nothing and the load is refused
  // even though the catalog itself verifies.
  auto nothingBack = std::make_shared<ScriptedPersistence>();
  nothingBack->dropSaves = true;
  EXPECT_EQ(loadRefusal(loaderOver(nothingBack), rev5), TrustError::invalidFreshness);

  // The first read finds no state, so revision 5 is acceptable at that point. The read after
  // saving answers revision 6, as if a newer catalog had been recorded meanwhile, and the load
  // ends as a rollback.
  auto newer = std::make_shared<ScriptedPersistence>();
  auto higher = stateAt6();
  newer->reloadOverride = std::optional<VoiceCatalogFreshnessState>(higher);
  EXPECT_EQ(loadRefusal(loaderOver(newer), rev5), TrustError::rollback);

  auto failing = std::make_shared<ScriptedPersistence>();
  auto verifier = VoiceCatalogVerifier(std::make_shared<EmbeddedVoiceCatalogTrustStore>(
                                           std::vector<VoiceCatalogTrustAnchor>{signer.anchor()}),
                                       VoiceCatalogKeyPurpose::productionVoiceCatalog);
  // wallClockMilliseconds(0) throws inside the clock callback, so this loader gets no time at all;
  // zeroClock below returns the value 0 without throwing. Both must end in the same refusal, and
  // neither may save a state.
  SignedVoiceCatalogLoader badClock(verifier, failing, [] { return SignedVoiceCatalogLoader::wallClockMilliseconds(0); });
  EXPECT_EQ(loadRefusal(badClock, rev5), TrustError::invalidFreshness);
  EXPECT_EQ(failing->loads, 0) << "a clock failure ends the load before the store is touched";
  SignedVoiceCatalogLoader zeroClock(verifier, failing, [] { return std::int64_t{0}; });
  EXPECT_EQ(loadRefusal(zeroClock, rev5), TrustError::invalidFreshness);
  EXPECT_EQ(failing->saves, 0);
}

TEST(SignedVoiceCatalogLoader, DefaultClocks) {
  // The argument is in seconds. Zero, negative and non-finite values are refused, and so is 1e17,
  // because 1e20 milliseconds does not fit in a signed 64-bit integer.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e17}) {
    EXPECT_THROW((void)SignedVoiceCatalogLoader::wallClockMilliseconds(bad), VoiceCatalogTrustFailure) << bad;
  }
  // Fractions of a millisecond are cut off, not rounded: 1.0019 s is 1001.9 ms and gives 1001.
  EXPECT_EQ(SignedVoiceCatalogLoader::wallClockMilliseconds(1.0019), 1001);
  EXPECT_GT(SignedVoiceCatalogLoader::defaultWallClock(), testNow - 400 * day);
  const auto a = SignedVoiceCatalogLoader::defaultContinuousClock();
  // Less or equal, because two readings in a row may be the same; the clock just must not run
  // backwards.
  EXPECT_LE(a, SignedVoiceCatalogLoader::defaultContinuousClock());
}

// Two different keys under one identifier cancel each other: neither the first nor the last wins,
// and the identifier is unknown from then on. The entry for b, which sits between them, is
// unaffected.
TEST(EmbeddedVoiceCatalogTrustStore, DropsIdentifiersDeclaredTwice) {
  const auto a = signer.anchor();
  const auto b = TestSigningKey::numbered(2, "catalog-signing-key-2");
  const auto aAgain = TestSigningKey::numbered(3, a.keyID).anchor();
  EmbeddedVoiceCatalogTrustStore store({a, b.anchor(), aAgain});
  EXPECT_EQ(store.anchor(a.keyID), std::nullopt);
  EXPECT_EQ(store.anchor(b.keyID), b.anchor());
  auto persistence = std::make_shared<ScriptedPersistence>();
  // The same rule seen through a whole load. The signature is genuine and its key is in the list,
  // yet the envelope is refused, while one signed by b under the same anchors is accepted.
  EXPECT_EQ(loadRefusal(loaderOver(persistence, testNow, {a, b.anchor(), aAgain}), signedEnvelope(signer, payload())),
            TrustError::unknownKey);
  EXPECT_EQ(loadRefusal(loaderOver(persistence, testNow, {a, b.anchor(), aAgain}), signedEnvelope(b, payload())),
            std::nullopt);
  EXPECT_EQ(EmbeddedVoiceCatalogTrustStore({}).anchor(a.keyID), std::nullopt);
}

// --- The anchors file --------------------------------------------------------------------------------------

json::Value anchorEntry(const std::string& keyID, std::uint8_t n, json::Value purposes = {"productionVoiceCatalog"},
                        json::Value revoked = false) {
  // The number n alone selects the key pair, so tests can give two identifiers the same key or one
  // identifier two keys.
  return {{"key_id", keyID},
          {"public_key_b64url", base64URL(TestSigningKey::numbered(n, keyID).publicKey())},
          {"purposes", std::move(purposes)},
          {"revoked", std::move(revoked)}};
}

// Goes through serialized text, as a file would, and returns nullopt when the list is accepted.
std::optional<VoiceCatalogRuntimeTrustError> anchorsRefusal(const json::Value& list) {
  try {
    (void)ProductionVoiceCatalogTrustAnchorLoader::anchorsFromDocument(
        json::write(json::Value{{"RoridudVoiceCatalogTrustAnchors", list}}));
    return std::nullopt;
  } catch (const VoiceCatalogRuntimeTrustFailure& failure) {
    return failure.code();
  }
}

TEST(ProductionVoiceCatalogTrustAnchorLoader, ChecksEveryEntryStrictly) {
  using R = VoiceCatalogRuntimeTrustError;
  // 32 entries is the largest accepted list. Identifiers and keys are all distinct, so the 33rd
  // entry fails on the count and not as a duplicate. An empty list gets the same code as one that
  // is too long.
  json::Value thirtyTwo = json::Value::array();
  for (std::uint8_t i = 0; i < 32; ++i) thirtyTwo.push_back(anchorEntry("anchor-key-" + std::to_string(100 + i), i));
  EXPECT_EQ(anchorsRefusal(thirtyTwo), std::nullopt);
  json::Value thirtyThree = thirtyTwo;
  thirtyThree.push_back(anchorEntry("anchor-key-999", 99));
  EXPECT_EQ(anchorsRefusal(thirtyThree), R::missingTrustAnchors);
  EXPECT_EQ(anchorsRefusal(json::Value::array()), R::missingTrustAnchors);
  EXPECT_THROW((void)ProductionVoiceCatalogTrustAnchorLoader::anchorsFromDocument("{\"other\":1}"),
               VoiceCatalogRuntimeTrustFailure);

  // Each case starts from a fresh valid entry and makes one change, so that change alone explains
  // the result.
  auto withChange = [](std::function<void(json::Value&)> change) {
    json::Value entry = anchorEntry("anchor-key-0001", 1);
    change(entry);
    return anchorsRefusal(json::Value::array({entry}));
  };
  const std::string key = base64URL(TestSigningKey::numbered(1, "x").publicKey());
  // An expected nullopt means the changed entry is still accepted. The accepted cases mark the
  // edges of the rules: identifiers of 8 and 128 characters pass where 7 and 129 fail.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::optional<R> expected;
  } const cases[] = {
      {"fifth key", [](json::Value& e) { e["x"] = 1; }, R::invalidTrustAnchorSchema},
      {"no revoked", [](json::Value& e) { e.erase("revoked"); }, R::invalidTrustAnchorSchema},
      {"key id of 7", [](json::Value& e) { e["key_id"] = "abcdefg"; }, R::invalidTrustAnchorSchema},
      {"key id with dot", [](json::Value& e) { e["key_id"] = ".abcdefgh"; }, R::invalidTrustAnchorSchema},
      {"key id of 129", [](json::Value& e) { e["key_id"] = std::string(129, 'a'); }, R::invalidTrustAnchorSchema},
      {"key id of 8", [](json::Value& e) { e["key_id"] = "abcdefgh"; }, std::nullopt},
      {"key id of 128", [](json::Value& e) { e["key_id"] = std::string(128, 'a'); }, std::nullopt},
      {"padded key", [&](json::Value& e) { e["public_key_b64url"] = key + "="; }, R::invalidTrustAnchorSchema},
      {"standard alphabet", [&](json::Value& e) { e["public_key_b64url"] = "+" + key.substr(1); },
       R::invalidTrustAnchorSchema},
      {"non-canonical last", [&](json::Value& e) {
         // 32 key bytes are 256 bits, but 43 base64url characters hold 258, so the last character
         // has two spare low bits that are zero in canonical text. Flipping the lowest, for
         // example A (0) to B (1), spells the same key differently, and that second spelling must
         // be refused.
         std::string text = key;
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         text.back() = alphabet[alphabet.find(text.back()) ^ 1];  // sets a bit that carries no key data
         e["public_key_b64url"] = text;
       }, R::invalidTrustAnchorSchema},
      {"unsorted purposes", [](json::Value& e) { e["purposes"] = {"qaManifest", "productionVoiceCatalog"}; },
       R::invalidTrustAnchorSchema},
      {"repeated purpose", [](json::Value& e) { e["purposes"] = {"qaManifest", "qaManifest"}; },
       R::invalidTrustAnchorSchema},
      {"no purpose", [](json::Value& e) { e["purposes"] = json::Value::array(); }, R::invalidTrustAnchorSchema},
      {"unknown purpose", [](json::Value& e) { e["purposes"] = {"production"}; }, R::invalidTrustAnchorSchema},
      {"every purpose",
       [](json::Value& e) { e["purposes"] = {"productionVoiceCatalog", "qaManifest", "timeAttestation", "voiceCandidateQA"}; },
       std::nullopt},
      {"revoked 0", [](json::Value& e) { e["revoked"] = 0; }, R::invalidTrustAnchorSchema},
      {"revoked \"false\"", [](json::Value& e) { e["revoked"] = "false"; }, R::invalidTrustAnchorSchema},
      {"revoked true", [](json::Value& e) { e["revoked"] = true; }, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(withChange(c.change), c.expected) << c.name;

  // Duplicates count in both directions: two identifiers for one key, then one identifier for two
  // keys.
  auto sameKey = anchorEntry("anchor-key-0002", 1);
  EXPECT_EQ(anchorsRefusal(json::Value::array({anchorEntry("anchor-key-0001", 1), sameKey})), R::duplicateTrustAnchor);
  EXPECT_EQ(anchorsRefusal(json::Value::array({anchorEntry("anchor-key-0001", 1), anchorEntry("anchor-key-0001", 2)})),
            R::duplicateTrustAnchor);
}

TEST(ProductionVoiceCatalogTrustAnchorLoader, ReadsTheInstalledFileInOrderOrTheDefault) {
  testing::TemporaryDirectory directory;
  const auto file = directory.path() / "voice-catalog-trust-anchors.json";
  // The file does not exist yet, so the loader falls back to its default.
  EXPECT_THROW((void)ProductionVoiceCatalogTrustAnchorLoader(file).loadAnchors(), VoiceCatalogRuntimeTrustFailure)
      << "the compiled-in default names no key";
  // The stream is a temporary that closes at the end of this statement, so the content is on disk
  // before the next load. The zeta entry comes first on purpose: sorting by identifier would put
  // alpha first and fail the checks below.
  std::ofstream(file) << json::write(json::Value{
      {"RoridudVoiceCatalogTrustAnchors",
       json::Value::array({anchorEntry("zeta-key-0001", 1, {"voiceCandidateQA"}), anchorEntry("alpha-key-001", 2)})}});
  const auto anchors = ProductionVoiceCatalogTrustAnchorLoader(file).loadAnchors();
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].keyID, "zeta-key-0001");
  EXPECT_EQ(anchors[0].purposes, std::set{VoiceCatalogKeyPurpose::voiceCandidateQA});
  EXPECT_EQ(anchors[1].rawPublicKey, TestSigningKey::numbered(2, "").publicKey());
}

}  // namespace
}  // namespace roridud
