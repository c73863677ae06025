/*
 * Pins down the value rules of the voice model: language tags, profiles, receipts, catalogs,
 * digests and certification lifetimes. Most checks come in pairs on either side of a limit, so
 * moving a bound by one breaks a test. Fixed digests guard the exact bytes that are hashed, and
 * the rules on languages and receipts decide which profiles can be constructed. Lifetimes carry
 * state, since one refused check revokes them, so the window checks use a new lifetime each time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Sha256Hex.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/VoiceTestSupport.hpp"

namespace roridud {
namespace {

using voice_test::failureOf;

// Failures are compared as whole values, so a test that expects one of these also fails when
// nothing is thrown or when another code comes back.
const VoiceProfileFailure invalidProfile(VoiceProfileError::invalidProfile);
const VoiceProfileFailure invalidCatalog(VoiceProfileError::invalidCatalog);

TEST(VoiceLanguageContractTest, NormalizesToTheConcreteForm) {
  // Blanks around a tag are trimmed and case is ignored. English, Japanese and Korean lose their
  // region, while Portuguese and Spanish keep it. For Chinese, TW, HK and MO lead to zh-Hant even
  // against an explicit Hans script, and an explicit Hant wins over CN. Tags without a concrete
  // language, such as "auto" or "und-US", and malformed ones give no value.
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {" en-US ", "en"},        {"EN-gb", "en"},          {"ZH", "zh-Hans"},     {"zh-CN", "zh-Hans"},
      {"zh-SG", "zh-Hans"},     {"zh-TW", "zh-Hant"},     {"zh-HK", "zh-Hant"},  {"zh-MO", "zh-Hant"},
      {"zh-Hant", "zh-Hant"},   {"cmn-Hant-CN", "zh-Hant"}, {"zh-Hans-HK", "zh-Hant"}, {"ja-JP", "ja"},
      {"ko-KR", "ko"},          {"pt-br", "pt-BR"},       {"sr-latn-rs", "sr-latn-RS"}, {"es-419", "es-419"},
      {"auto", std::nullopt},   {"und-US", std::nullopt}, {"x", std::nullopt}, {"en-", std::nullopt},
      {"english", std::nullopt}, {"", std::nullopt},      {"en_US", std::nullopt},
      {std::string(33, 'a'), std::nullopt},
  };
  for (const auto& [tag, expected] : table) {
    EXPECT_EQ(VoiceLanguageContract::normalizeConcrete(tag), expected) << tag;
  }
}

TEST(VoiceProfileTest, BuiltInCatalogHasItsGoldenDigests) {
  // With no male reference the male voice is still in the catalog, but only as an unavailable
  // entry.
  const auto catalog = VoiceProfileCatalog::builtIn(std::nullopt, 1, 1);
  const VoiceProfile& female = catalog.profile(VoiceProfileID::femaleOriginal);
  EXPECT_EQ(female.displayName(), "原声女声");
  EXPECT_EQ(female.availability(), VoiceProfileAvailability::certified);
  // These digests are fixed text, not recomputed, so a change to the bound fields, their order or
  // their encoding shows up here even when the code stays consistent with itself.
  EXPECT_EQ(female.providerReferenceDigest(), "5f49a8fe18709f58942064d67415be64772fc4fc03d5d8bda293e7917fd9702f");
  EXPECT_EQ(female.rendererBindingDigest(), "61b86bb1deb2f2a16cd50efbf0acb39e29a99dca898176bbb0d686cf001bf327");
  EXPECT_EQ(female.certificationReceiptDigest(), "73d1fa1ae2bdf30aca3480387c3e618287c1280b6ba4a3b002870cd8e9cda9ce");
  EXPECT_EQ(VoiceProfileCatalog::builtInFemaleMigrationBinding().digest, *female.certificationReceiptDigest());
  // The built-in certification has no lifetime attached, so it does not expire.
  EXPECT_EQ(female.certificationLifetime(), nullptr);
  const VoiceProfile& male = catalog.profile(VoiceProfileID::malePrimary);
  EXPECT_EQ(male.displayName(), "男声");
  EXPECT_EQ(male.availability(), VoiceProfileAvailability::unavailable);
  // Without a reference there is nothing to bind, so the binding digest is absent and not a digest
  // of an empty value.
  EXPECT_EQ(male.providerReferenceID(), std::nullopt);
  EXPECT_EQ(male.rendererBindingDigest(), std::nullopt);
  EXPECT_EQ(catalog.digest(), "a5a66c3de2f20cc354e4efb32ceb700f2c7788205ce0675d54f23f2c2afff94c");

  const auto withMale = VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2);
  // Supplying a reference makes the male voice a candidate; certification needs a matching receipt
  // as well.
  EXPECT_EQ(withMale.profile(VoiceProfileID::malePrimary).availability(), VoiceProfileAvailability::candidate);
  EXPECT_EQ(withMale.digest(), "23596ff4f6884a6a6537cf1c233c9f9107cec36cb1c21cc29c37d144f9dbfa1c");
  EXPECT_EQ(VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2), withMale);
  // Revisions start at 1. A zero catalog revision is reported as an invalid catalog, a zero male
  // profile revision as an invalid profile.
  EXPECT_EQ(failureOf([] { (void)VoiceProfileCatalog::builtIn(std::nullopt, 1, 0); }), invalidCatalog);
  EXPECT_EQ(failureOf([] { (void)VoiceProfileCatalog::builtIn(voice_test::maleReference, 0, 1); }), invalidProfile);
}

TEST(VoiceProfileTest, DigestsDependOnEveryBoundField) {
  const auto candidate = VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2);
  // The null argument means a certified voice without an expiring lifetime.
  const auto certified = voice_test::certifiedMaleCatalog(nullptr);
  // Only the male voice's availability (and with it its receipt) differs.
  EXPECT_EQ(candidate.profile(VoiceProfileID::malePrimary).rendererBindingDigest(),
            certified.profile(VoiceProfileID::malePrimary).rendererBindingDigest());
  EXPECT_NE(candidate.digest(), certified.digest());
  // Each field is written as its length, a colon and its text: "1" becomes "1:1" and "ab" becomes
  // "2:ab". Without the lengths {"1", "ab"} and {"1a", "b"} would both read "1ab"; with them the
  // second gives "2:1a1:b".
  EXPECT_EQ(VoiceProfileCertificationReceipt::canonicalBinding({"1", "ab"}), "1:12:ab");
  // An empty field still leaves "0:", so it differs from a field that is not there.
  EXPECT_EQ(VoiceProfileCertificationReceipt::canonicalBinding({"ab", ""}), "2:ab0:");
  // Languages are sorted, not deduplicated, before binding.
  EXPECT_EQ(VoiceProfile::rendererBindingDigest(VoiceProfileID::malePrimary, 3, "d", {"zh-Hans", "en"}),
            VoiceProfile::rendererBindingDigest(VoiceProfileID::malePrimary, 3, "d", {"en", "zh-Hans"}));
  // The static function keeps duplicates, so a caller has to pass a list that is already unique,
  // as the VoiceProfile constructor produces, to get the digest of the profile.
  EXPECT_NE(VoiceProfile::rendererBindingDigest(VoiceProfileID::malePrimary, 3, "d", {"en", "en"}),
            VoiceProfile::rendererBindingDigest(VoiceProfileID::malePrimary, 3, "d", {"en"}));
}

TEST(VoiceProfileTest, ProfileRulesRefuseInconsistentVoices) {
  using A = VoiceProfileAvailability;
  // Fixes the voice to the male one at revision 3 without a lifetime, so each case varies only the
  // name, reference, languages, availability or receipt.
  const auto make = [](std::string name, std::optional<std::string> reference, std::vector<std::string> languages,
                       A availability, std::optional<VoiceProfileCertificationReceipt> receipt = std::nullopt) {
    return VoiceProfile(VoiceProfileID::malePrimary, name, reference, 3, languages, availability, receipt, nullptr);
  };
  const std::vector<std::string> both{"en", "zh-Hans"};
  // The constructor removes duplicates from its languages, unlike the receipt factory further
  // down, which refuses them.
  EXPECT_EQ(make("m", "r", {"en", "en"}, A::candidate).supportedLanguages(), std::vector<std::string>{"en"});
  std::vector<std::string> seventeen;
  // Gives the distinct tags "xa-AA" to "xq-AA", so removing duplicates cannot bring the count
  // under the limit. Seventeen are refused, and after pop_back sixteen pass.
  for (int i = 0; i < 17; ++i) seventeen.push_back("x" + std::string(1, char('a' + i)) + "-AA");
  EXPECT_EQ(failureOf([&] { make("m", "r", seventeen, A::candidate); }), invalidProfile);
  seventeen.pop_back();
  EXPECT_NO_THROW(make("m", "r", seventeen, A::candidate));
  // Availability has to agree with the other fields: a candidate has a reference but no receipt,
  // an unavailable voice has no reference, and a certified one needs both.
  EXPECT_EQ(failureOf([&] { make("m", "r", both, A::candidate, voice_test::maleReceipt()); }), invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", "r", both, A::unavailable); }), invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", std::nullopt, both, A::candidate); }), invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", voice_test::maleReference, both, A::certified); }), invalidProfile);
  // The accepted case: reference, revision 3 and both languages agree with the receipt. The three
  // refusals below each change one of them.
  EXPECT_EQ(make("m", voice_test::maleReference, both, A::certified, voice_test::maleReceipt()).availability(),
            A::certified);
  // A receipt for other languages, another revision or another reference does not certify this voice.
  EXPECT_EQ(failureOf([&] { make("m", voice_test::maleReference, {"en"}, A::certified, voice_test::maleReceipt()); }),
            invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", voice_test::maleReference, both, A::certified, voice_test::maleReceipt(4)); }),
            invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", "other", both, A::certified, voice_test::maleReceipt()); }), invalidProfile);
  // A receipt whose languages are not sorted and unique cannot even be made.
  EXPECT_EQ(failureOf([] {
              (void)VoiceProfileCertificationReceipt::make("male-primary-receipt-0001", VoiceProfileID::malePrimary,
                                                           "fish", "s2-pro", crypto::sha256Hex("r"), 1, {"en", "en"},
                                                           crypto::sha256Hex("e"));
            }),
            invalidProfile);

  // The name limit is 64 and applies after trimming: the next line passes 68 characters, of which
  // four are surrounding blanks.
  EXPECT_NO_THROW(make(std::string(64, 'n'), "r", both, A::candidate));
  EXPECT_EQ(make("\t " + std::string(64, 'n') + " \n", "r", both, A::candidate).displayName(), std::string(64, 'n'));
  EXPECT_EQ(failureOf([&] { make(std::string(65, 'n'), "r", both, A::candidate); }), invalidProfile);
  // References are trimmed before their limit of 256 is applied, so 258 characters with a tab at
  // each end pass, while 257 visible ones do not.
  EXPECT_EQ(make("m", "\t" + std::string(256, 'r') + "\t", both, A::candidate).providerReferenceID(),
            std::string(256, 'r'));
  EXPECT_EQ(failureOf([&] { make("m", std::string(257, 'r'), both, A::candidate); }), invalidProfile);
  // A tab inside the reference is not trimmed away but refused, and so is the invisible zero-width
  // space in the next case.
  EXPECT_EQ(failureOf([&] { make("m", "a\tb", both, A::candidate); }), invalidProfile);
  EXPECT_EQ(failureOf([&] { make("m", "a\u200Bb", both, A::candidate); }), invalidProfile);
}

TEST(VoiceProfileTest, SupportsComparesConcreteForms) {
  const auto catalog = VoiceProfileCatalog::builtIn(std::nullopt, 1, 1);
  const VoiceProfile& female = catalog.profile(VoiceProfileID::femaleOriginal);
  // The tag is normalized before the comparison: en-GB becomes "en" and zh-CN becomes "zh-Hans",
  // both supported. zh-TW becomes "zh-Hant", which is not, and "auto" has no concrete form to
  // compare.
  EXPECT_TRUE(female.supports("en-GB"));
  EXPECT_TRUE(female.supports("zh-CN"));
  EXPECT_FALSE(female.supports("zh-TW"));
  EXPECT_FALSE(female.supports("ja"));
  EXPECT_FALSE(female.supports("auto"));
}

TEST(VoiceProfileCertificationLifetimeTest, AuthorizesOnlyInsideBothWindowsAndRevokesForGood) {
  const std::int64_t verified = 1'700'000'000'000;
  const std::int64_t skew = 60'000;
  // Arguments are the wall time of verification in milliseconds, the continuous clock at that
  // moment in nanoseconds, the wall time of expiry and the allowed skew. Each call makes a new
  // lifetime, because a refused check would spoil the following ones.
  const auto fresh = [&] { return VoiceProfileCertificationLifetime::make(verified, 5'000, verified + 3'600'000, skew); };
  // The continuous window is as long as the wall window: 3,600,000 ms are 3,600,000,000,000 ns,
  // which added to the start of 5,000 gives 3,600,000,005,000.
  EXPECT_EQ(fresh()->validUntilContinuousNanoseconds(), 5'000 + 3'600'000ull * 1'000'000);
  // The skew widens only the start of the wall window. The start is inclusive and the end
  // exclusive, on the wall clock and the continuous clock alike.
  EXPECT_TRUE(fresh()->authorizes(verified - skew, 5'000));
  EXPECT_FALSE(fresh()->authorizes(verified - skew - 1, 5'000));
  EXPECT_FALSE(fresh()->authorizes(verified + 3'600'000, 5'000));
  EXPECT_TRUE(fresh()->authorizes(verified + 3'599'999, 5'000));
  EXPECT_FALSE(fresh()->authorizes(verified, 4'999));
  EXPECT_FALSE(fresh()->authorizes(verified, 5'000 + 3'600'000ull * 1'000'000));

  // Here one object is kept across the checks: the reading at expiry revokes it, and a reading
  // that was fine before is then refused as well.
  const auto lifetime = fresh();
  EXPECT_FALSE(lifetime->authorizes(verified + 3'600'000, 5'000));
  EXPECT_TRUE(lifetime->irrevocablyRevoked());
  EXPECT_FALSE(lifetime->authorizes(verified, 5'000));
  EXPECT_EQ(*lifetime, *fresh());  // revocation is not part of equality

  // With a skew reaching before 1970 the wall clock must still be positive.
  EXPECT_TRUE(VoiceProfileCertificationLifetime::make(10, 0, 1000, 60'000)->authorizes(1, 0));
  EXPECT_FALSE(VoiceProfileCertificationLifetime::make(10, 0, 1000, 60'000)->authorizes(0, 0));

  // The skew may be at most 86,400,000 ms, which is 24 hours; one millisecond more is refused.
  EXPECT_EQ(failureOf([&] { (void)VoiceProfileCertificationLifetime::make(verified, 0, verified + 1, 86'400'001); }),
            invalidProfile);
  EXPECT_NO_THROW((void)VoiceProfileCertificationLifetime::make(verified, 0, verified + 1, 86'400'000));
  // The verification time has to be positive, and the expiry has to lie strictly after it.
  EXPECT_EQ(failureOf([&] { (void)VoiceProfileCertificationLifetime::make(0, 0, 10, 0); }), invalidProfile);
  EXPECT_EQ(failureOf([&] { (void)VoiceProfileCertificationLifetime::make(10, 0, 10, 0); }), invalidProfile);
  // The window is 18,446,744,073,710 ms, and times 1,000,000 that is more than a 64-bit unsigned
  // value holds, so it is refused instead of wrapping.
  EXPECT_EQ(failureOf([&] { (void)VoiceProfileCertificationLifetime::make(1, 0, 18'446'744'073'711, 0); }),
            invalidProfile);
  // One millisecond adds 1,000,000 ns. From UINT64_MAX - 999,999 that would pass the maximum by
  // one; the accepted case below starts one lower and ends exactly on it.
  EXPECT_EQ(failureOf([&] { (void)VoiceProfileCertificationLifetime::make(1, UINT64_MAX - 999'999, 2, 0); }),
            invalidProfile);
  EXPECT_NO_THROW((void)VoiceProfileCertificationLifetime::make(1, UINT64_MAX - 1'000'000, 2, 0));
}

TEST(VoiceProfileErrorTest, DescriptionsAndEquality) {
  EXPECT_STREQ(VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary).what(),
               "The selected voice is not certified on this computer.");
  EXPECT_STREQ(VoiceProfileFailure(VoiceProfileError::persistenceFailed).what(),
               "The voice preference could not be saved.");
  // Equality includes the profile, so the same error for two different voices is not equal.
  EXPECT_NE(VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary),
            VoiceProfileFailure::unavailable(VoiceProfileID::femaleOriginal));
  EXPECT_EQ(VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary).profile(), VoiceProfileID::malePrimary);
}

}  // namespace
}  // namespace roridud
