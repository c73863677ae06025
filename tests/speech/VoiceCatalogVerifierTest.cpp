/*
 * Builds signed catalog envelopes, changes one aspect at a time and checks that the verifier
 * accepts them or refuses with the exact expected error. Envelope changes are made after signing,
 * while payload changes are made before it, so that the signature stays valid and the payload
 * rules are what decides. A successful verification also returns the next freshness state, which
 * the tests feed back through the context to exercise rollback checks. refusalOf carries most of
 * the refusal checks by turning the thrown failure into a comparable value.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SignedCatalogTestSupport.hpp"
#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"

namespace roridud {
namespace {

using namespace catalog_test;
using VerifierError = VoiceCatalogTrustError;

// Shared by the tests below: the signer of the envelopes and, through anchor(), the key that the
// verifier is told about.
const TestSigningKey verifierSigner = TestSigningKey::numbered(1, "catalog-signing-key-1");

// The anchors given here are all that the store is built with, so an empty list makes the key
// lookup fail. The required purpose is fixed to production.
VoiceCatalogVerifier verifierWith(std::vector<VoiceCatalogTrustAnchor> anchors) {
  return VoiceCatalogVerifier(std::make_shared<FixedTrustStore>(std::move(anchors)),
                              VoiceCatalogKeyPurpose::productionVoiceCatalog);
}

// An empty result means the envelope was accepted. Only VoiceCatalogTrustFailure is caught, so an
// error of another type, such as one from a parser, escapes and fails the test.
std::optional<VerifierError> refusalOf(const VoiceCatalogVerifier& verifier, const std::string& envelope,
                           const VoiceCatalogVerificationContext& context = productionContext()) {
  try {
    (void)verifier.verify(asBytes(envelope), context);
    return std::nullopt;
  } catch (const VoiceCatalogTrustFailure& failure) {
    return failure.code();
  }
}

TEST(VoiceCatalogVerifier, PinsTheSigningMessageAndAuthorityInput) {
  const Bytes message = VoiceCatalogVerifier::signingMessage("abcdefghijklmn", asBytes("xyz"));
  // The layout is 37 bytes of domain text, one zero byte, an 8-byte length, the 14-byte key id,
  // another 8-byte length and the 3-byte payload: 37 + 1 + 8 + 14 + 8 + 3 = 71. Any change to it
  // would invalidate signatures made over the old layout.
  ASSERT_EQ(message.size(), 71u);
  EXPECT_EQ(toString(ByteView(message).first(37)), "com.internal.roridud.voice-catalog.v4");
  // The first zero byte ends the domain text and the next eight hold 14 as a big-endian length.
  EXPECT_EQ(hex::encode(ByteView(message).subspan(37, 9)), "00000000000000000e");
  EXPECT_EQ(toString(ByteView(message).subspan(46, 14)), "abcdefghijklmn");
  EXPECT_EQ(hex::encode(ByteView(message).subspan(60, 8)), "0000000000000003");
  EXPECT_EQ(toString(ByteView(message).subspan(68)), "xyz");

  const Bytes signature(64, 0xAB);
  const std::string digest = crypto::sha256Hex("payload");
  const Bytes input = VoiceCatalogVerifier::authorityInput("abcdefghijklmn", digest, signature);
  // Here the lengths take 4 bytes, not 8. The total is 48 + (4 + 14) + (4 + 64) + (4 + 64) = 202,
  // which means the digest goes in as 64 hex characters and not as 32 raw bytes.
  ASSERT_EQ(input.size(), 202u);
  // The explicit count of 48 keeps the closing zero byte in the expected string. Built from the
  // literal alone, it would stop at 47.
  EXPECT_EQ(toString(ByteView(input).first(48)), std::string("com.internal.roridud.voice-catalog-authority.v1\0", 48));
  EXPECT_EQ(hex::encode(ByteView(input).subspan(48, 4)), "0000000e");
  // Offset 66 is 48 + 4 + 14, right after the key id. The hex digest and the signature are both 64
  // bytes long, so this length alone does not tell which of them comes first.
  EXPECT_EQ(hex::encode(ByteView(input).subspan(66, 4)), "00000040");
  EXPECT_EQ(VoiceCatalogVerifier::authorityDigest("abcdefghijklmn", digest, signature), sha256Hex(input));
}

TEST(VoiceCatalogVerifier, VerifiesAValidCatalogAndComputesItsState) {
  const auto verifier = verifierWith({verifierSigner.anchor()});
  const std::string envelope = signedEnvelope(verifierSigner, payload(5));
  const auto verified = verifier.verify(asBytes(envelope), productionContext());
  EXPECT_EQ(verified.catalogRevision, 5u);
  EXPECT_EQ(verified.catalogID, "vc_test.catalog-0001");
  EXPECT_EQ(verified.verifiedAtWallClockUnixMilliseconds, testNow);
  EXPECT_EQ(verified.verifiedAtContinuousNanoseconds, 42u);
  ASSERT_EQ(verified.profiles.size(), 1u);
  const auto& male = verified.profiles.at(VoiceProfileID::malePrimary);
  EXPECT_EQ(male.profileRevision, 3u);
  EXPECT_EQ(male.supportedLanguages, (std::vector<std::string>{"en", "zh-Hans"}));
  EXPECT_EQ(verified.nextFreshnessState.highestCatalogRevision, 5u);
  // The state stores the payload digest next to the revision, so that a different payload under
  // the same revision number can be told apart later.
  EXPECT_EQ(verified.nextFreshnessState.payloadSHA256AtHighestRevision, verified.payloadSHA256);
  EXPECT_EQ(verified.nextFreshnessState.profiles.at(VoiceProfileID::malePrimary).highestRevision, 3u);

  // Re-verifying against the state it produced succeeds; so does the same envelope at exactly 65,536 bytes.
  auto context = productionContext();
  // The stored revision is now equal to the offered one. That is accepted only because the digest
  // matches too; the rollback test below covers the other case.
  context.freshnessState = verified.nextFreshnessState;
  EXPECT_EQ(verifier.verify(asBytes(envelope), context).catalogRevision, 5u);
  std::string padded = envelope;
  // The spaces go in before the closing brace, where JSON ignores them. The signed payload text is
  // untouched and only the envelope's size grows, to exactly the limit.
  padded.insert(padded.size() - 1, std::string(VoiceCatalogVerifier::maximumEnvelopeBytes - envelope.size(), ' '));
  EXPECT_EQ(verifier.verify(asBytes(padded), productionContext()).catalogRevision, 5u);
  EXPECT_EQ(refusalOf(verifier, padded + " "), VerifierError::envelopeTooLarge);
  // Empty input shares the error code of oversized input, so callers cannot tell the two apart by
  // code.
  EXPECT_EQ(refusalOf(verifier, ""), VerifierError::envelopeTooLarge);

  // Zero profiles give an empty map.
  auto none = payload();
  none["profiles"] = json::Value::array();
  EXPECT_TRUE(verifier.verify(asBytes(signedEnvelope(verifierSigner, none)), productionContext()).profiles.empty());
}

// Each envelope-level refusal: a change to the signed envelope's JSON.
TEST(VoiceCatalogVerifier, RefusesMalformedEnvelopes) {
  const auto verifier = verifierWith({verifierSigner.anchor()});
  // Correctly signed and valid as it stands, so each expected error below comes from the single
  // change made to it.
  const json::Value good = envelopeFor(verifierSigner, json::write(payload()));
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    VerifierError expected;
  };
  // The expected codes also show the order of checks. An algorithm that is text but not supported
  // has its own error, while a number there is a malformed envelope. An 8-character key id passes
  // the shape check and fails only at lookup. The payload_b64 cases keep the old digest yet report
  // invalidBase64, so decoding is judged before the digest. In QR the two characters carry 12
  // bits: 8 make the byte and the last 4 are 0001, where they must be zero.
  const Case cases[] = {
      {"extra key", [](json::Value& e) { e["x"] = 1; }, VerifierError::invalidEnvelope},
      {"no signature", [](json::Value& e) { e.erase("signature_b64"); }, VerifierError::invalidEnvelope},
      {"schema 2", [](json::Value& e) { e["schema_version"] = 2; }, VerifierError::invalidEnvelope},
      {"schema as text", [](json::Value& e) { e["schema_version"] = "1"; }, VerifierError::invalidEnvelope},
      {"Ed25519", [](json::Value& e) { e["algorithm"] = "Ed25519"; }, VerifierError::unsupportedAlgorithm},
      {"algorithm 1", [](json::Value& e) { e["algorithm"] = 1; }, VerifierError::invalidEnvelope},
      {"key id of 7", [](json::Value& e) { e["key_id"] = "abcdefg"; }, VerifierError::invalidEnvelope},
      {"key id with dot", [](json::Value& e) { e["key_id"] = ".abcdefgh"; }, VerifierError::invalidEnvelope},
      {"key id with dash", [](json::Value& e) { e["key_id"] = "-abcdefgh"; }, VerifierError::invalidEnvelope},
      {"key id of 8, unknown", [](json::Value& e) { e["key_id"] = "abcdefgh"; }, VerifierError::unknownKey},
      {"upper-case digest",
       [](json::Value& e) { e["payload_sha256"] = text::uppercased(e["payload_sha256"].get<std::string>()); },
       VerifierError::invalidEnvelope},
      {"other digest", [](json::Value& e) { e["payload_sha256"] = crypto::sha256Hex("x"); },
       VerifierError::payloadHashMismatch},
      {"padded payload", [](json::Value& e) { e["payload_b64"] = e["payload_b64"].get<std::string>() + "="; },
       VerifierError::invalidBase64},
      {"standard alphabet", [](json::Value& e) { e["payload_b64"] = "ab+/"; }, VerifierError::invalidBase64},
      {"remainder 1", [](json::Value& e) { e["payload_b64"] = "abcde"; }, VerifierError::invalidBase64},
      {"unused bits", [](json::Value& e) { e["payload_b64"] = "QR"; }, VerifierError::invalidBase64},
      {"empty payload", [](json::Value& e) { e["payload_b64"] = ""; }, VerifierError::invalidBase64},
      {"63-byte signature", [](json::Value& e) { e["signature_b64"] = base64URL(Bytes(63, 1)); }, VerifierError::invalidBase64},
      {"65-byte signature", [](json::Value& e) { e["signature_b64"] = base64URL(Bytes(65, 1)); }, VerifierError::invalidBase64},
      {"bad signature", [](json::Value& e) { e["signature_b64"] = base64URL(Bytes(64, 7)); }, VerifierError::invalidSignature},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not pile up from one case to the next.
    json::Value envelope = good;
    c.change(envelope);
    EXPECT_EQ(refusalOf(verifier, json::write(envelope)), c.expected) << c.name;
  }
  EXPECT_EQ(refusalOf(verifier, "[1]"), VerifierError::invalidEnvelope);
  // An envelope bound of 65,536 bytes already refuses any payload past 49,151 bytes; the decoder's own bounds:
  EXPECT_EQ(VoiceCatalogVerifier::decodeBase64URL(base64URL(Bytes(49'153, 'a')), 49'153)->size(), 49'153u);
  // The limit counts decoded bytes, and going over it gives an empty optional, not an exception.
  // The decoder is called directly because 49,153 bytes encode to 65,538 characters, which no
  // envelope within its limit can hold.
  EXPECT_EQ(VoiceCatalogVerifier::decodeBase64URL(base64URL(Bytes(49'154, 'a')), 49'153), std::nullopt);
  // The number with a fraction must surface as the verifier's own error. A parser exception
  // passing through would not be caught by refusalOf.
  EXPECT_EQ(refusalOf(verifier, "{\"a\":1.5}"), VerifierError::invalidEnvelope);
}

TEST(VoiceCatalogVerifier, JudgesTheAnchor) {
  const std::string envelope = signedEnvelope(verifierSigner, payload());
  // A different key pair under the same key id: the lookup succeeds and only the signature check
  // can notice the difference.
  const auto other = TestSigningKey::numbered(2, verifierSigner.keyID);
  auto shortKey = verifierSigner.anchor();
  // Drops one byte of the public key, leaving 31.
  shortKey.rawPublicKey.pop_back();
  auto renamed = verifierSigner.anchor();
  renamed.keyID = "another-key-id";
  struct Case {
    const char* name;
    VoiceCatalogTrustAnchor anchor;
    // An anchor with the wrong purpose and one with no purpose at all give different errors: the
    // first is a sound anchor for another use, the second is not a valid anchor.
    VerifierError expected;
  } const cases[] = {
      {"qa only", verifierSigner.anchor({VoiceCatalogKeyPurpose::voiceCandidateQA}), VerifierError::wrongKeyPurpose},
      {"revoked", verifierSigner.anchor({VoiceCatalogKeyPurpose::productionVoiceCatalog}, true), VerifierError::revokedKey},
      {"31-byte key", shortKey, VerifierError::invalidTrustAnchor},
      {"no purpose", verifierSigner.anchor({}), VerifierError::invalidTrustAnchor},
      {"other key", other.anchor(), VerifierError::invalidSignature},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(verifierWith({c.anchor}), envelope), c.expected) << c.name;
  // A store that answers with an anchor of another identifier.
  class Lying final : public VoiceCatalogTrustAnchoring {
   public:
    // Keeps one anchor and returns it whatever id is asked for, so the verifier has to compare the
    // returned id with the one in the envelope itself.
    explicit Lying(VoiceCatalogTrustAnchor a) : a_(std::move(a)) {}
    std::optional<VoiceCatalogTrustAnchor> anchor(std::string_view) const override { return a_; }
    VoiceCatalogTrustAnchor a_;
  };
  VoiceCatalogVerifier lying(std::make_shared<Lying>(renamed), VoiceCatalogKeyPurpose::productionVoiceCatalog);
  EXPECT_EQ(refusalOf(lying, envelope), VerifierError::invalidTrustAnchor);
  EXPECT_EQ(refusalOf(verifierWith({}), envelope), VerifierError::unknownKey);

  // A payload changed after signing, with its digest updated.
  json::Value tampered = envelopeFor(verifierSigner, json::write(payload()));
  // With the digest recomputed over the new payload, the hash check passes and the refusal has to
  // come from the signature, which still covers the old payload.
  const std::string changed = json::write(payload(6));
  tampered["payload_b64"] = base64URL(asBytes(changed));
  tampered["payload_sha256"] = sha256Hex(asBytes(changed));
  EXPECT_EQ(refusalOf(verifierWith({verifierSigner.anchor()}), json::write(tampered)), VerifierError::invalidSignature);
}

// Each payload, profile and evidence refusal: a change to the payload before signing.
TEST(VoiceCatalogVerifier, RefusesPayloadsProfilesAndEvidence) {
  const auto verifier = verifierWith({verifierSigner.anchor()});
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // edits would never reach the payload.
  auto profile = [](json::Value& p) -> json::Value& { return p["profiles"][0]; };
  auto evidence = [&](json::Value& p) -> json::Value& { return profile(p)["certification"]; };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    // Empty means that the changed payload must still be accepted.
    std::optional<VerifierError> expected;
  };
  const std::vector<Case> cases = {
      {"extra key", [](json::Value& p) { p["x"] = 1; }, VerifierError::invalidPayload},
      {"schema 2", [](json::Value& p) { p["schema_version"] = 2; }, VerifierError::invalidPayload},
      {"catalog id", [](json::Value& p) { p["catalog_id"] = "test.catalog-0001"; }, VerifierError::invalidPayload},
      {"revision 0", [](json::Value& p) { p["catalog_revision"] = 0; }, VerifierError::invalidPayload},
      {"bundle", [](json::Value& p) { p["bundle_id"] = "com.other"; }, VerifierError::invalidPayload},
      {"time 0", [](json::Value& p) { p["issued_at_unix_ms"] = 0; }, VerifierError::invalidPayload},
      {"not before issue",
       [](json::Value& p) { p["not_before_unix_ms"] = p["issued_at_unix_ms"].get<std::int64_t>() - 1; },
       VerifierError::invalidPayload},
      {"two profiles", [](json::Value& p) { p["profiles"].push_back(maleProfile()); }, VerifierError::invalidPayload},
      {"nb +4 min",
       [](json::Value& p) {
         // Together with the next case this brackets the clock tolerance: a start 4 minutes ahead
         // of now is accepted, one 6 minutes ahead is not yet valid.
         p["issued_at_unix_ms"] = testNow + 4 * minute;
         p["not_before_unix_ms"] = testNow + 4 * minute;
         p["profiles"][0]["certification"]["captured_at_unix_ms"] = testNow;
       },
       std::nullopt},
      {"nb +6 min",
       [](json::Value& p) {
         p["issued_at_unix_ms"] = testNow + 6 * minute;
         p["not_before_unix_ms"] = testNow + 6 * minute;
       },
       VerifierError::notYetValid},
      {"expires now",
       [](json::Value& p) {
         // Expiry is exclusive: a catalog whose end equals the current time has already expired.
         // Emptying the profiles leaves no certification dates to conflict with the shortened
         // lifetime.
         p["expires_at_unix_ms"] = testNow;
         p["profiles"] = json::Value::array();
       },
       VerifierError::expired},
      {"30 days + 1 ms",
       [](json::Value& p) { p["expires_at_unix_ms"] = p["issued_at_unix_ms"].get<std::int64_t>() + 30 * day + 1; },
       VerifierError::excessiveLifetime},
      {"female", [&](json::Value& p) { profile(p)["profile_id"] = "female.original"; }, VerifierError::invalidProfile},
      {"48 kHz", [&](json::Value& p) { profile(p)["sample_rate"] = 48000; }, VerifierError::invalidProfile},
      {"Fish", [&](json::Value& p) { profile(p)["provider"] = "Fish"; }, VerifierError::invalidProfile},
      {"leading space", [&](json::Value& p) { profile(p)["display_name"] = " Deep"; }, VerifierError::invalidProfile},
      {"line break", [&](json::Value& p) { profile(p)["display_name"] = "Deep\nVoice"; }, VerifierError::invalidProfile},
      {"languages out of order",
       [&](json::Value& p) { profile(p)["supported_languages"] = {"zh-Hans", "en"}; }, VerifierError::invalidProfile},
      {"languages repeated", [&](json::Value& p) { profile(p)["supported_languages"] = {"en", "en"}; },
       VerifierError::invalidProfile},
      {"und", [&](json::Value& p) { profile(p)["supported_languages"] = {"und"}; }, VerifierError::invalidProfile},
      {"17 languages",
       [&](json::Value& p) {
         json::Value many = json::Value::array();
         // Yields the tags aa to aq, which are distinct and in ascending order, so neither the
         // order nor the repetition rule applies and the count of 17 is what gets refused.
         for (char c = 'a'; c < 'a' + 17; ++c) many.push_back(std::string("a") + c);
         profile(p)["supported_languages"] = many;
       },
       VerifierError::invalidProfile},
      {"binding with \", \"",
       [&](json::Value& p) { profile(p)["renderer_binding_sha256"] = rendererBinding(3, {"en", "zh-Hans"},
                                                                                     testMaleReference, ", "); },
       VerifierError::invalidProfile},
      {"certification not an object", [&](json::Value& p) { profile(p)["certification"] = 1; }, VerifierError::invalidProfile},
      {"gate set", [&](json::Value& p) { evidence(p)["gate_set"] = "other"; }, VerifierError::invalidEvidence},
      {"evidence beyond expiry",
       [&](json::Value& p) { evidence(p)["valid_until_unix_ms"] = testNow + 20 * day; }, VerifierError::invalidEvidence},
      {"evidence ended",
       [&](json::Value& p) {
         // Moving the capture time back two days keeps it before the end of validity. The evidence
         // is then consistent but over, which gives expired and not invalidEvidence.
         evidence(p)["captured_at_unix_ms"] = testNow - 2 * day;
         evidence(p)["valid_until_unix_ms"] = testNow;
       },
       VerifierError::expired},
  };
  for (const auto& c : cases) {
    json::Value p = payload();
    c.change(p);
    // Signing comes after the change, so the digest and signature match the altered payload and
    // the check reaches the payload rules.
    EXPECT_EQ(refusalOf(verifier, signedEnvelope(verifierSigner, p)), c.expected) << c.name;
  }
}

TEST(VoiceCatalogVerifier, RefusesOutOfRangeContextsAndRollback) {
  const auto verifier = verifierWith({verifierSigner.anchor()});
  const std::string rev5 = signedEnvelope(verifierSigner, payload(5));
  auto context = productionContext();
  // One millisecond more than a day of allowed skew. The envelope itself is valid, so the refusal
  // concerns the caller's context.
  context.allowedClockSkewMilliseconds = day + 1;
  EXPECT_EQ(refusalOf(verifier, rev5, context), VerifierError::invalidFreshness);
  context = productionContext(0);
  EXPECT_EQ(refusalOf(verifier, rev5, context), VerifierError::invalidFreshness);

  // Taken from a real verification, so its digest and profile entry match revision 5 exactly. The
  // cases below each depart from it in one respect.
  const VoiceCatalogFreshnessState stored = verifier.verify(asBytes(rev5), productionContext()).nextFreshnessState;
  auto withState = [&](VoiceCatalogFreshnessState state) {
    auto c = productionContext();
    c.freshnessState = std::move(state);
    return c;
  };
  auto ahead = stored;
  // The last seen time may lie ahead of the current clock by as much as the tolerance: 4 minutes
  // passes and 6 minutes counts as a clock set back.
  ahead.lastSeenWallClockUnixMilliseconds = testNow + 4 * minute;
  EXPECT_EQ(refusalOf(verifier, rev5, withState(ahead)), std::nullopt);
  ahead.lastSeenWallClockUnixMilliseconds = testNow + 6 * minute;
  EXPECT_EQ(refusalOf(verifier, rev5, withState(ahead)), VerifierError::clockRollback);
  // Zero is not read as "never seen"; it makes the whole stored state invalid.
  ahead.lastSeenWallClockUnixMilliseconds = 0;
  EXPECT_EQ(refusalOf(verifier, rev5, withState(ahead)), VerifierError::invalidFreshness);

  EXPECT_EQ(refusalOf(verifier, signedEnvelope(verifierSigner, payload(4)), withState(stored)), VerifierError::rollback);
  auto sameRevisionOtherPayload = payload(5);
  // The new id is still well formed, so the payload is valid by itself. Only its digest differs
  // from the one stored for revision 5.
  sameRevisionOtherPayload["catalog_id"] = "vc_test.catalog-0002";
  EXPECT_EQ(refusalOf(verifier, signedEnvelope(verifierSigner, sameRevisionOtherPayload), withState(stored)), VerifierError::rollback);
  const auto rev6 = verifier.verify(asBytes(signedEnvelope(verifierSigner, payload(6))), withState(stored));
  EXPECT_EQ(rev6.nextFreshnessState.highestCatalogRevision, 6u);
  EXPECT_EQ(rev6.nextFreshnessState.payloadSHA256AtHighestRevision, rev6.payloadSHA256);

  // Profile entries: revision 2 below a stored 3 rolls back; 3 with another binding too; 3 with the same stays.
  auto lowerProfile = payload(6);
  // The catalog revision rises to 6, yet the profile's own revision falls from 3 to 2. Profile
  // revisions are tracked separately, so a newer catalog cannot bring back an older profile.
  lowerProfile["profiles"][0] = maleProfile(2);
  EXPECT_EQ(refusalOf(verifier, signedEnvelope(verifierSigner, lowerProfile), withState(stored)), VerifierError::rollback);
  auto otherBinding = stored;
  // The stored state is altered here, not the payload, because a payload with a mismatched binding
  // would be refused as an invalid profile before any comparison with the state.
  otherBinding.profiles[VoiceProfileID::malePrimary].rendererBindingSHA256 = crypto::sha256Hex("other");
  EXPECT_EQ(refusalOf(verifier, signedEnvelope(verifierSigner, payload(6)), withState(otherBinding)), VerifierError::rollback);
  // The catalog moved on to revision 6 but its profile did not change, so the profile entries
  // carry over as they were.
  EXPECT_EQ(rev6.nextFreshnessState.profiles, stored.profiles);
}

}  // namespace
}  // namespace roridud
