/*
 * Checks how a voice catalog JSON file on disk becomes a VoiceProfileCatalog, through the unsigned
 * legacy schemas and through the signed envelope. Fixture tests write one document at a time under
 * a temporary home directory and load it with a newly built loader. The loaders of one test share
 * a simulated secret store, so a signed revision accepted earlier still counts for later loads and
 * the order of writes matters. File access and JSON syntax problems keep their own exception
 * types, while refused content ends in a single invalidCatalog failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "SignedCatalogTestSupport.hpp"
#include "VoiceTestSupport.hpp"
#include "base/SecureLocalFileError.hpp"
#include "base/Sha256Hex.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "speech/catalog/EmbeddedVoiceCatalogTrustStore.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/catalog/VoiceProfileCatalogFileLoader.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace catalog_test;
namespace fs = std::filesystem;

// Signs the envelopes below and is also the one anchor that signedLoader() trusts, so an untouched
// envelope made with it verifies.
const TestSigningKey fileSigner = TestSigningKey::numbered(1, "catalog-signing-key-1");
// A schema 2 document has to repeat exactly this reference for the female voice; the "other
// female" case shows a different one being refused.
const std::string femaleReference(VoiceProfileCatalog::builtInFemaleReferenceID);

// Members are initialized in declaration order, and file is built from home, so home has to stay
// first.
struct CatalogFileFixture : ::testing::Test {
  testing::TemporaryDirectory home;
  fs::path file = home.path() / ".config" / "roridud" / "voice-catalog.json";
  std::shared_ptr<SimulatedSecretStore> secrets = std::make_shared<SimulatedSecretStore>();

  // Replaces the catalog file with the given content and mode. The default mode is owner read and
  // write only, which the loader accepts; a test passes another mode to provoke a refusal.
  void write(const std::string& content, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    // Both directory modes are set explicitly, because what create_directories leaves behind
    // depends on the umask of the process running the tests.
    fs::permissions(home.path() / ".config", fs::perms::owner_all);
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the mode changes and before a loader reads it.
    std::ofstream(file, std::ios::trunc) << content;
    fs::permissions(file, mode);
  }

  // Builds a new loader on every call, so nothing is remembered in the loader itself between two
  // loads. What carries over is the freshness record, because each loader writes it to the same
  // secrets object.
  [[nodiscard]] VoiceProfileCatalogFileLoader signedLoader(std::int64_t now = testNow) const {
    VoiceCatalogVerifier verifier(std::make_shared<EmbeddedVoiceCatalogTrustStore>(
                                      std::vector<VoiceCatalogTrustAnchor>{fileSigner.anchor()}),
                                  VoiceCatalogKeyPurpose::productionVoiceCatalog);
    auto freshness = std::make_shared<KeychainVoiceCatalogFreshnessStore>(
        std::string(KeychainVoiceCatalogFreshnessStore::productionService),
        std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(secrets));
    // Both clocks are fixed functions, the wall clock at now and the second one at 1,000, so
    // results do not depend on when or how fast the test runs.
    return VoiceProfileCatalogFileLoader(
        file, SignedVoiceCatalogLoader(std::move(verifier), freshness, [now] { return now; },
                                       [] { return std::uint64_t{1'000}; }));
  }
};

// Returns false when the load succeeds. The failure code and its message are checked here too, and
// an exception of another type is not caught, so it fails the calling test instead of counting as
// a refusal.
bool isInvalidCatalog(const VoiceProfileCatalogFileLoader& loader) {
  try {
    (void)loader.load();
    return false;
  } catch (const VoiceProfileFailure& failure) {
    EXPECT_EQ(failure.code(), VoiceProfileError::invalidCatalog);
    EXPECT_EQ(std::string(failure.what()), "The local voice catalog is invalid.");
    return true;
  }
}

// Makes a complete ten-key receipt. The reference goes in only as its SHA-256 digest, so passing a
// reference other than the profile's own gives a well-formed receipt that belongs to a different
// voice.
json::Value receipt(const std::string& profileID, const std::string& reference, std::uint64_t revision,
                    json::Value languages = {"en", "zh-Hans"}) {
  return {{"schema_version", 1},
          {"receipt_id", "receipt-0000001"},
          {"profile_id", profileID},
          {"provider", "fish"},
          {"provider_model", "s2-pro"},
          {"provider_reference_sha256", crypto::sha256Hex(reference)},
          {"sample_rate", 24000},
          {"profile_revision", revision},
          {"supported_languages", std::move(languages)},
          {"evidence_bundle_sha256", crypto::sha256Hex("evidence")}};
}

// Makes an unsigned schema 2 document at revision 4. The male voice and the female receipt stay
// present as null when left out, which is itself a valid document.
json::Value schema2(json::Value male = nullptr, json::Value femaleReceipt = nullptr) {
  return {{"schema_version", 2},
          {"revision", 4},
          {"female_original", {{"reference_id", femaleReference}, {"certification_receipt", std::move(femaleReceipt)}}},
          {"male_primary", std::move(male)}};
}

TEST_F(CatalogFileFixture, NoFileGivesTheBuiltInCatalog) {
  const auto catalog = signedLoader().load();
  EXPECT_EQ(catalog, VoiceProfileCatalog::builtIn(std::nullopt, 1, 1));
}

TEST_F(CatalogFileFixture, ReadFailuresArePassedOn) {
  // One byte more than 16,384. Blanks are not valid JSON either, so getting the file failure shows
  // that the size is judged before any parsing.
  write(std::string(16'385, ' '));
  EXPECT_THROW((void)signedLoader().load(), SecureLocalFileFailure);
  // The content is harmless JSON, but group and others may read the file, and that alone is enough
  // to refuse it.
  write("{}", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THROW((void)signedLoader().load(), SecureLocalFileFailure);
  write("{}");
  fs::rename(file, file.parent_path() / "real.json");
  // The target is a regular file with an accepted mode, so the refusal comes from the link itself.
  fs::create_symlink(file.parent_path() / "real.json", file);
  EXPECT_THROW((void)signedLoader().load(), SecureLocalFileFailure);
  // Removes the link and not its target; otherwise the next write would go through it into
  // real.json and the loader would still meet a link.
  fs::remove(file);
  write("not json");
  EXPECT_THROW((void)signedLoader().load(), json::JsonException);
}

TEST_F(CatalogFileFixture, LegacyDocuments) {
  const std::string male = voice_test::maleReference;
  write(json::write(schema2()));
  EXPECT_EQ(signedLoader().load(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 4));
  // The female receipt lists its languages in reverse order and is still accepted. For the male
  // voice only the profile revision 7 is taken over: the result equals builtIn(male, 7, 4), so an
  // unsigned receipt does not make the voice certified.
  write(json::write(schema2({{"reference_id", male}, {"certification_receipt", receipt("male.primary", male, 7)}},
                            receipt("female.original", femaleReference, 1, {"zh-Hans", "en"}))));
  const auto withMale = signedLoader().load();
  EXPECT_EQ(withMale.profile(VoiceProfileID::malePrimary).revision(), 7u);
  EXPECT_EQ(withMale, VoiceProfileCatalog::builtIn(male, 7, 4));
  // Schema 1 carries no receipt here, so the male profile falls back to revision 1 while the
  // catalog takes revision 3 from the document.
  write(R"({"schema_version":1,"revision":3,"male_primary":{"reference_id":")" + male + R"("}})");
  EXPECT_EQ(signedLoader().load(), VoiceProfileCatalog::builtIn(male, 1, 3));
  // A schema version written as 2.0 counts as the integer 2, whereas the string "2" and true are
  // refused in the next test.
  write(R"({"schema_version":2.0,"revision":4,"female_original":{"reference_id":")" + femaleReference +
        R"(","certification_receipt":null},"male_primary":null})");
  EXPECT_EQ(signedLoader().load().revision(), 4u);
}

// Every refusal of the file's content reads the same.
TEST_F(CatalogFileFixture, EveryContentRefusalIsInvalidCatalog) {
  const std::string male = voice_test::maleReference;
  auto maleWith = [&](json::Value r) { return schema2({{"reference_id", male}, {"certification_receipt", r}}); };
  // Starts from a receipt that fits the male voice and replaces one key, so that key is the only
  // reason for the refusal.
  auto changedReceipt = [&](const char* key, json::Value value) {
    json::Value r = receipt("male.primary", male, 2);
    r[key] = std::move(value);
    return maleWith(r);
  };
  // Seventeen different tags, "aa" to "aq", so repetition cannot be what gets them refused.
  json::Value seventeen = json::Value::array();
  for (char c = 'a'; c < 'a' + 17; ++c) seventeen.push_back(std::string("a") + c);
  // The helper's receipt has exactly ten keys, which makes this extra one the eleventh: unknown
  // keys are refused, not ignored.
  json::Value eleventh = receipt("male.primary", male, 2);
  eleventh["extra"] = 1;
  json::Value otherFemale = schema2();
  otherFemale["female_original"]["reference_id"] = "0123456789abcdef0123456789abcdef";
  // A key_id next to a legacy schema version is refused; the document is not read as legacy with
  // the key ignored.
  json::Value legacyWithKeyID = schema2();
  legacyWithKeyID["key_id"] = "catalog-signing-key-1";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"array", "[1]"},
      {"legacy with key_id", json::write(legacyWithKeyID)},
      {"other female", json::write(otherFemale)},
      {"female revision 2", json::write(schema2(nullptr, receipt("female.original", femaleReference, 2)))},
      {"female only en", json::write(schema2(nullptr, receipt("female.original", femaleReference, 1, {"en"})))},
      {"48 kHz", json::write(changedReceipt("sample_rate", 48000))},
      {"other model", json::write(changedReceipt("provider_model", "s1"))},
      {"17 languages", json::write(changedReceipt("supported_languages", seventeen))},
      {"repeated language", json::write(changedReceipt("supported_languages", {"en", "en"}))},
      {"underscore language", json::write(changedReceipt("supported_languages", {"zh_Hans"}))},
      {"eleventh key", json::write(maleWith(eleventh))},
      {"receipt for the female", json::write(maleWith(receipt("female.original", male, 2)))},
      {"receipt of another reference", json::write(maleWith(receipt("male.primary", "other-reference", 2)))},
      {"male a string", json::write(schema2("x"))},
      {"schema 1 extra key",
       R"({"schema_version":1,"revision":3,"male_primary":{"reference_id":"abc","x":1}})"},
      {"schema 1 null digest",
       R"({"schema_version":1,"revision":3,"male_primary":{"reference_id":"abc","certification_receipt_sha256":null}})"},
      {"schema \"2\"", R"({"schema_version":"2","revision":1,"male_primary":null})"},
      {"schema true", R"({"schema_version":true,"revision":1,"male_primary":null})"},
      {"schema 0", R"({"schema_version":0,"revision":1,"male_primary":null})"},
      {"schema 3", R"({"schema_version":3,"revision":1,"male_primary":null})"},
      {"revision 2.5", R"({"schema_version":1,"revision":2.5,"male_primary":null})"},
      {"revision -1", R"({"schema_version":1,"revision":-1,"male_primary":null})"},
      {"bad signature", [] {
         // The replacement signature is 64 bytes in the same base64url encoding, so the envelope
         // still has its usual shape and the signature no longer matches the payload.
         json::Value e = envelopeFor(fileSigner, json::write(payload()));
         e["signature_b64"] = base64URL(Bytes(64, 1));
         return json::write(e);
       }()},
  };
  for (const auto& [name, content] : cases) {
    write(content);
    EXPECT_TRUE(isInvalidCatalog(signedLoader())) << name;
  }
  // Without anchors, a valid signed file is refused the same way.
  write(signedEnvelope(fileSigner, payload()));
  // No signed loader is given at all here. The production factory below reaches the same state
  // when its anchor file does not exist: it still returns a loader, but one that does not accept
  // signed catalogs.
  EXPECT_TRUE(isInvalidCatalog(VoiceProfileCatalogFileLoader(file, std::nullopt)));
  EXPECT_FALSE(VoiceProfileCatalogFileLoader::production(file, secrets, home.path() / "no-anchors.json")
                   .acceptsSignedCatalogs());
  EXPECT_TRUE(isInvalidCatalog(VoiceProfileCatalogFileLoader::production(file, secrets, home.path() / "none.json")));
}

TEST_F(CatalogFileFixture, SignedCatalogs) {
  // Accepting revision 5 records it in the shared secret store, and the later steps of this test
  // depend on that.
  write(signedEnvelope(fileSigner, payload(5)));
  const auto catalog = signedLoader().load();
  EXPECT_EQ(catalog.revision(), 5u);
  const VoiceProfile& male = catalog.profile(VoiceProfileID::malePrimary);
  EXPECT_EQ(male.availability(), VoiceProfileAvailability::certified);
  EXPECT_EQ(male.providerReferenceID(), std::string(testMaleReference));
  EXPECT_EQ(male.certificationValidUntilUnixMilliseconds(), testNow + 10 * day);
  // The signed payload leaves the female voice alone: it is identical to the one in the built-in
  // catalog.
  EXPECT_EQ(catalog.profile(VoiceProfileID::femaleOriginal),
            VoiceProfileCatalog::builtIn(std::nullopt, 1, 1).profile(VoiceProfileID::femaleOriginal));

  // A lower revision afterwards rolls back and is refused; no profiles gives the built-in catalog at the revision.
  write(signedEnvelope(fileSigner, payload(4)));
  EXPECT_TRUE(isInvalidCatalog(signedLoader()));
  // Revision 6 is above the recorded 5, so this document passes the rollback check and an empty
  // profile list is shown to be valid.
  auto none = payload(6);
  none["profiles"] = json::Value::array();
  write(signedEnvelope(fileSigner, none));
  EXPECT_EQ(signedLoader().load(), VoiceProfileCatalog::builtIn(std::nullopt, 1, 6));
}

TEST(VoiceProfileCatalogFromVerified, RefusesAFemaleProfile) {
  VerifiedVoiceCatalog verified;
  // A usable revision, so the female entry is the only thing wrong. Afterwards the profiles are
  // cleared, leaving revision 0 as the only fault.
  verified.catalogRevision = 2;
  verified.profiles[VoiceProfileID::femaleOriginal] = {};
  EXPECT_EQ(voice_test::failureOf([&] { (void)voiceProfileCatalogFromVerified(verified); })->code(),
            VoiceProfileError::invalidCatalog);
  verified.profiles.clear();
  verified.catalogRevision = 0;
  EXPECT_EQ(voice_test::failureOf([&] { (void)voiceProfileCatalogFromVerified(verified); })->code(),
            VoiceProfileError::invalidCatalog);
}

}  // namespace
}  // namespace roridud
