/*
 * Checks a signed catalog envelope and returns copied-out, typed values, or throws at the first
 * rule that fails. verify() works from the outside in: size, envelope JSON, base64, payload
 * digest, trust anchor, signature, and then parseCatalogPayload(), which descends into the profile
 * and its evidence. The helpers share no mutable state; times, limits and remembered revisions
 * travel in the context. The order matters, since later steps dereference members and add times
 * whose presence and range earlier steps have established. The next freshness state is computed
 * last and only returned, so storing it falls to the caller.
 */
#include "speech/catalog/VoiceCatalogVerifier.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "speech/catalog/StrictVoiceCatalogJSON.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

namespace {

using CatalogJSON = json::Value;
using strict_voice_catalog_json::member;
using TrustError = VoiceCatalogTrustError;

// The explicit length keeps the closing zero byte, which a view built from the literal alone would
// drop. The two labels differ, so a signed message can never equal an authority input.
constexpr std::string_view catalogSignatureLabel{"com.internal.roridud.voice-catalog.v4\0", 38};
constexpr std::string_view catalogAuthorityLabel{"com.internal.roridud.voice-catalog-authority.v1\0", 48};
constexpr std::string_view catalogBundleID = "com.internal.roridud";
constexpr std::string_view catalogGateSet = "voice-profile-g06-v1";
constexpr std::int64_t catalogMaximumLifetimeBound = 31'622'400'000;  // 366 days
constexpr std::int64_t catalogMaximumSkewBound = 86'400'000;          // one day

// A new field must be added to its list, or files that carry it are refused. Names must not repeat
// within a list: a name listed twice would let one unlisted key through the count.
constexpr std::array<std::string_view, 6> catalogEnvelopeKeys{"algorithm",   "key_id",        "payload_b64",
                                                              "payload_sha256", "schema_version", "signature_b64"};
constexpr std::array<std::string_view, 8> catalogPayloadKeys{
    "bundle_id",          "catalog_id",         "catalog_revision", "expires_at_unix_ms",
    "issued_at_unix_ms", "not_before_unix_ms", "profiles",         "schema_version"};
constexpr std::array<std::string_view, 11> catalogProfileKeys{
    "certification",         "display_name",     "profile_id",     "profile_revision",
    "provider",              "provider_model",   "provider_reference_id", "provider_reference_sha256",
    "renderer_binding_sha256", "sample_rate",    "supported_languages"};
constexpr std::array<std::string_view, 5> catalogEvidenceKeys{"captured_at_unix_ms", "evidence_bundle_sha256",
                                                              "evidence_summary_sha256", "gate_set",
                                                              "valid_until_unix_ms"};

[[noreturn]] void refuseCatalog(TrustError error) { throw VoiceCatalogTrustFailure(error); }

// Equal count plus the presence of each listed name leaves no room for an extra key: against 6
// names, an object with 7 members fails on size and one with a misspelt name fails on lookup.
// Callers rely on this when they dereference member() without a null test.
template <std::size_t N>
bool hasExactCatalogKeys(const CatalogJSON& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object() || object.size() != N) return false;
  return std::ranges::all_of(keys, [&](std::string_view key) { return member(object, key) != nullptr; });
}

// The pointer refers into the JSON object and lives no longer than it does, so the parsers copy
// the text into their results. A missing key and a value of another type both give null.
const std::string* catalogText(const CatalogJSON& object, std::string_view key) {
  const CatalogJSON* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> catalogUInt(const CatalogJSON& object, std::string_view key) {
  const CatalogJSON* value = member(object, key);
  return value != nullptr ? strict_voice_catalog_json::uint64(*value) : std::nullopt;
}

std::optional<std::int64_t> catalogTime(const CatalogJSON& object, std::string_view key) {
  const CatalogJSON* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  auto time = strict_voice_catalog_json::int64(*value);
  if (!time || *time < 1 || *time > VoiceCatalogVerifier::latestUnixMilliseconds) return std::nullopt;
  return time;
}

bool isCatalogIDChar(char c, bool first) {
  const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alphanumeric || (!first && (c == '.' || c == '_' || c == ':' || c == '-'));
}

// The identifier shape behind both key identifiers and catalog identifiers: one letter or digit, then
// `minimumRest` to `maximumRest` of letters, digits and "._:-".
bool isCatalogIdentifier(std::string_view text, std::size_t minimumRest, std::size_t maximumRest) {
  if (text.size() < 1 + minimumRest || text.size() > 1 + maximumRest) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isCatalogIDChar(text[i], i == 0)) return false;
  }
  return true;
}

// The limit counts bytes, so a 64-byte name has room for fewer non-ASCII letters. Text with
// surrounding whitespace is refused instead of trimmed, which keeps the stored value identical to
// the signed one.
bool isBoundedCatalogText(std::string_view text, std::size_t maximumBytes) {
  return !text.empty() && text.size() <= maximumBytes && text::trimmed(text) == text &&
         !voice_rules::containsControl(text);
}

// Writes the highest byte first: 300 in width 4 becomes 00 00 01 2C. Width 4 keeps just the low 32
// bits, ample for the identifiers, digests and signatures that verify() frames that way.
void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length in front marks where a field ends. Without it, the pairs "ab", "c" and "a", "bc"
// would give the same bytes, and one digest would stand for both.
void appendFramed(Bytes& out, ByteView field, int width) {
  appendBigEndian(out, field.size(), width);
  out.insert(out.end(), field.begin(), field.end());
}

std::string catalogSha256Hex(ByteView bytes) {
  return crypto::sha256Hex(bytes);
}

struct CatalogParsedPayload {
  std::string catalogID;
  std::uint64_t catalogRevision = 0;
  std::int64_t issuedAt = 0;
  std::int64_t notBefore = 0;
  std::int64_t expiresAt = 0;
  std::vector<VerifiedVoiceCatalogProfile> profiles;
};

std::optional<std::vector<std::string>> catalogLanguages(const CatalogJSON& value) {
  if (!value.is_array() || value.empty() || value.size() > 16) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    const std::string& tag = *element.get_ptr<const std::string*>();
    // Strict byte order leaves a set of tags one valid listing, which the renderer binding depends
    // on: "de", "en" passes here, while "en", "de" and "en", "en" do not.
    if (!tags.empty() && !(tags.back() < tag)) return std::nullopt;  // ascending and no repeats
    const std::string lowered = text::lowercased(tag);
    if (lowered == "auto" || lowered == "und" || tag == "*") return std::nullopt;
    // The normalised form serves as a test and is dropped; the tag is kept as written.
    if (!VoiceLanguageContract::normalizeConcrete(tag)) return std::nullopt;
    tags.push_back(tag);
  }
  return tags;
}

// Expects a range-checked issue and expiry time and a bounded context, which parseCatalogPayload()
// ensures before it gets here; the sum of now and skew below needs that to stay within 64 bits.
VoiceCatalogEvidenceBinding parseCatalogEvidence(const CatalogJSON& object, std::int64_t issuedAt,
                                                 std::int64_t catalogExpiresAt,
                                                 const VoiceCatalogVerificationContext& context) {
  auto refuse = [] { refuseCatalog(TrustError::invalidEvidence); };
  if (!hasExactCatalogKeys(object, catalogEvidenceKeys)) refuse();
  VoiceCatalogEvidenceBinding evidence;
  const std::string* gateSet = catalogText(object, "gate_set");
  if (gateSet == nullptr || *gateSet != catalogGateSet) refuse();
  evidence.gateSet = *gateSet;
  const std::string* bundle = catalogText(object, "evidence_bundle_sha256");
  if (bundle == nullptr || !voice_rules::isDigest(*bundle)) refuse();
  evidence.evidenceBundleSHA256 = *bundle;
  const std::string* summary = catalogText(object, "evidence_summary_sha256");
  if (summary == nullptr || !voice_rules::isDigest(*summary)) refuse();
  evidence.evidenceSummarySHA256 = *summary;
  const auto captured = catalogTime(object, "captured_at_unix_ms");
  if (!captured) refuse();
  const auto validUntil = catalogTime(object, "valid_until_unix_ms");
  if (!validUntil) refuse();
  // Evidence must be captured by the time of issue and may not outlast the catalog. With issue at
  // 1000 and expiry at 5000, a span of 900 to 4000 passes; 1100 to 4000, 900 to 900 and 900 to
  // 5001 fail.
  if (*captured > issuedAt || *captured >= *validUntil || *validUntil > catalogExpiresAt) refuse();
  if (context.nowUnixMilliseconds + context.allowedClockSkewMilliseconds < *captured) refuse();
  // Evidence may lapse before its catalog and then ends the catalog's use early: valid until 4000
  // in a catalog that runs to 5000, it is refused as expired from 4000 on, with no skew granted.
  if (context.nowUnixMilliseconds >= *validUntil) refuseCatalog(TrustError::expired);
  evidence.capturedAtUnixMilliseconds = *captured;
  evidence.validUntilUnixMilliseconds = *validUntil;
  return evidence;
}

VerifiedVoiceCatalogProfile parseCatalogProfile(const CatalogJSON& object, std::int64_t issuedAt,
                                                std::int64_t catalogExpiresAt,
                                                const VoiceCatalogVerificationContext& context) {
  auto refuse = [] { refuseCatalog(TrustError::invalidProfile); };
  if (!hasExactCatalogKeys(object, catalogProfileKeys)) refuse();
  VerifiedVoiceCatalogProfile profile;
  const std::string* profileID = catalogText(object, "profile_id");
  if (profileID == nullptr || *profileID != "male.primary") refuse();
  const std::string* displayName = catalogText(object, "display_name");
  if (displayName == nullptr || !isBoundedCatalogText(*displayName, 64)) refuse();
  const std::string* provider = catalogText(object, "provider");
  if (provider == nullptr || *provider != voice_rules::provider) refuse();
  const std::string* model = catalogText(object, "provider_model");
  if (model == nullptr || *model != voice_rules::providerModel) refuse();
  const std::string* reference = catalogText(object, "provider_reference_id");
  if (reference == nullptr || !isBoundedCatalogText(*reference, 256)) refuse();
  const std::string* referenceDigest = catalogText(object, "provider_reference_sha256");
  // The declared digest must be the hash of the reference identifier itself, so the two fields
  // cannot disagree. The binding below takes in the identifier through this digest.
  if (referenceDigest == nullptr || !voice_rules::isDigest(*referenceDigest) ||
      *referenceDigest != crypto::sha256Hex(*reference)) {
    refuse();
  }
  const auto sampleRate = catalogUInt(object, "sample_rate");
  if (!sampleRate || *sampleRate != static_cast<std::uint64_t>(voice_rules::sampleRate)) refuse();
  const auto revision = catalogUInt(object, "profile_revision");
  if (!revision || *revision < 1) refuse();
  const CatalogJSON* languageArray = member(object, "supported_languages");
  auto languages = catalogLanguages(*languageArray);
  if (!languages) refuse();
  const std::string* binding = catalogText(object, "renderer_binding_sha256");
  if (binding == nullptr || !voice_rules::isDigest(*binding)) refuse();
  // The parts, their order and the leading "renderer-v1" define the digest; changing any of them
  // refuses existing catalogs. Numbers enter as decimal text and languages as one part such as
  // "de,en". Display name and certification stay out, so they can change without a new profile
  // revision, though against a remembered state the changed payload still needs a higher catalog
  // revision.
  const std::string expectedBinding = voice_rules::lengthPrefixedDigest(
      {"renderer-v1", "male.primary", std::string(voice_rules::provider), std::string(voice_rules::providerModel),
       *referenceDigest, std::to_string(*sampleRate), std::to_string(*revision), voice_rules::joined(*languages, ",")});
  if (*binding != expectedBinding) refuse();
  const CatalogJSON* certification = member(object, "certification");
  if (!certification->is_object()) refuse();

  profile.profileID = VoiceProfileID::malePrimary;
  profile.displayName = *displayName;
  profile.provider = *provider;
  profile.providerModel = *model;
  profile.providerReferenceID = *reference;
  profile.providerReferenceSHA256 = *referenceDigest;
  profile.sampleRate = voice_rules::sampleRate;
  profile.profileRevision = *revision;
  profile.supportedLanguages = std::move(*languages);
  profile.rendererBindingSHA256 = *binding;
  profile.certification = parseCatalogEvidence(*certification, issuedAt, catalogExpiresAt, context);
  return profile;
}

// Refuses older revisions and also a reused revision number with different content. With 7
// remembered, 6 fails, 7 passes only with the same payload digest, and 8 goes on to the profile
// check. Without a remembered state any revision is accepted.
void validateCatalogRollback(std::uint64_t catalogRevision, std::string_view payloadSHA256,
                             const std::vector<VerifiedVoiceCatalogProfile>& profiles,
                             const VoiceCatalogVerificationContext& context) {
  if (!context.freshnessState) return;
  const VoiceCatalogFreshnessState& state = *context.freshnessState;
  if (catalogRevision < state.highestCatalogRevision) refuseCatalog(TrustError::rollback);
  if (catalogRevision == state.highestCatalogRevision && payloadSHA256 != state.payloadSHA256AtHighestRevision) {
    refuseCatalog(TrustError::rollback);
  }
  // A newer catalog may not bring back an older profile, so profiles are compared by their own
  // revisions. A profile not yet remembered passes, and a remembered one missing from the catalog
  // is no error.
  for (const auto& profile : profiles) {
    auto entry = state.profiles.find(profile.profileID);
    if (entry == state.profiles.end()) continue;
    if (profile.profileRevision < entry->second.highestRevision) refuseCatalog(TrustError::rollback);
    if (profile.profileRevision == entry->second.highestRevision &&
        profile.rendererBindingSHA256 != entry->second.rendererBindingSHA256) {
      refuseCatalog(TrustError::rollback);
    }
  }
}

// Goes from shape and value ranges to the context's limits, the time checks, the profile with its
// evidence, and last the rollback check. The first failure decides the error, so an expired
// catalog with a bad profile is reported as expired. payloadSHA256 must already be matched with
// these bytes, as it is not recomputed here.
CatalogParsedPayload parseCatalogPayload(ByteView bytes, std::string_view payloadSHA256,
                                         const VoiceCatalogVerificationContext& context) {
  auto refuse = [] { refuseCatalog(TrustError::invalidPayload); };
  CatalogJSON root;
  try {
    root = strict_voice_catalog_json::parse(bytes);
  } catch (const strict_voice_catalog_json::ParseFailure&) {
    refuse();
  }
  if (!hasExactCatalogKeys(root, catalogPayloadKeys)) refuse();
  CatalogParsedPayload payload;
  const auto schema = catalogUInt(root, "schema_version");
  if (!schema || *schema != 3) refuse();
  const std::string* catalogID = catalogText(root, "catalog_id");
  // After "vc_" come 8 to 125 characters, 11 to 128 in total. The prefix test runs first, so
  // substr(3) never starts past the end.
  if (catalogID == nullptr || !catalogID->starts_with("vc_") ||
      !isCatalogIdentifier(std::string_view(*catalogID).substr(3), 7, 124)) {
    refuse();
  }
  const auto revision = catalogUInt(root, "catalog_revision");
  if (!revision || *revision < 1) refuse();
  const std::string* bundleID = catalogText(root, "bundle_id");
  if (bundleID == nullptr || *bundleID != catalogBundleID) refuse();
  std::array<std::optional<std::int64_t>, 3> times;
  const std::array<std::string_view, 3> timeKeys{"issued_at_unix_ms", "not_before_unix_ms", "expires_at_unix_ms"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    times[i] = strict_voice_catalog_json::int64(*member(root, timeKeys[i]));
    if (!times[i]) refuse();
  }
  for (const auto& time : times) {
    if (*time < 1 || *time > VoiceCatalogVerifier::latestUnixMilliseconds) refuse();
  }
  const std::int64_t issuedAt = *times[0];
  const std::int64_t notBefore = *times[1];
  const std::int64_t expiresAt = *times[2];
  if (notBefore < issuedAt || notBefore >= expiresAt) refuse();
  const CatalogJSON* profiles = member(root, "profiles");
  if (!profiles->is_array() || profiles->size() > 1) refuse();

  const std::int64_t now = context.nowUnixMilliseconds;
  const std::int64_t skew = context.allowedClockSkewMilliseconds;
  // These values come from the caller, not from the file. Checking them first keeps now + skew
  // within 64 bits; a maximum lifetime above the bound is refused, not clipped.
  if (now < 1 || now > VoiceCatalogVerifier::latestUnixMilliseconds ||
      context.maximumCatalogLifetimeMilliseconds < 1 ||
      context.maximumCatalogLifetimeMilliseconds > catalogMaximumLifetimeBound || skew < 0 ||
      skew > catalogMaximumSkewBound) {
    refuseCatalog(TrustError::invalidFreshness);
  }
  if (expiresAt - issuedAt > context.maximumCatalogLifetimeMilliseconds) refuseCatalog(TrustError::excessiveLifetime);
  // Skew helps a clock that runs behind: with a skew of 1000 and not-before at 10000, a time of
  // 9000 passes and 8999 does not. Expiry gets no such allowance and applies from its exact
  // millisecond.
  if (now + skew < notBefore) refuseCatalog(TrustError::notYetValid);
  if (now >= expiresAt) refuseCatalog(TrustError::expired);
  if (context.freshnessState) {
    const std::int64_t lastSeen = context.freshnessState->lastSeenWallClockUnixMilliseconds;
    if (lastSeen < 1 || lastSeen > VoiceCatalogVerifier::latestUnixMilliseconds) {
      refuseCatalog(TrustError::invalidFreshness);
    }
    // The clock may lag the last-seen time by up to the skew. A larger step back is refused,
    // because it could make an expired catalog look current again.
    if (now + skew < lastSeen) refuseCatalog(TrustError::clockRollback);
  }
  if (!profiles->empty()) {
    payload.profiles.push_back(parseCatalogProfile(profiles->front(), issuedAt, expiresAt, context));
  }
  validateCatalogRollback(*revision, payloadSHA256, payload.profiles, context);
  payload.catalogID = *catalogID;
  payload.catalogRevision = *revision;
  payload.issuedAt = issuedAt;
  payload.notBefore = notBefore;
  payload.expiresAt = expiresAt;
  return payload;
}

VoiceCatalogFreshnessState nextCatalogFreshnessState(const CatalogParsedPayload& payload,
                                                     std::string_view payloadSHA256,
                                                     const VoiceCatalogVerificationContext& context) {
  VoiceCatalogFreshnessState next;
  const auto& stored = context.freshnessState;
  if (stored && payload.catalogRevision < stored->highestCatalogRevision) {
    next.highestCatalogRevision = stored->highestCatalogRevision;
    next.payloadSHA256AtHighestRevision = stored->payloadSHA256AtHighestRevision;
  } else {
    next.highestCatalogRevision = payload.catalogRevision;
    next.payloadSHA256AtHighestRevision = std::string(payloadSHA256);
  }
  // Within the skew the clock may be behind the stored time, so the larger one wins: with 10000
  // stored and 9500 now, 10000 stays. Storing 9500 would let repeated small steps back add up to
  // more than the skew.
  next.lastSeenWallClockUnixMilliseconds =
      std::max(context.nowUnixMilliseconds, stored ? stored->lastSeenWallClockUnixMilliseconds : 0);
  // Starts from all stored profiles, so a catalog that leaves one out does not erase the memory of
  // its revision.
  if (stored) next.profiles = stored->profiles;
  for (const auto& profile : payload.profiles) {
    auto entry = next.profiles.find(profile.profileID);
    if (entry != next.profiles.end() && entry->second.highestRevision >= profile.profileRevision) continue;
    next.profiles[profile.profileID] = {profile.profileRevision, profile.rendererBindingSHA256};
  }
  return next;
}

}  // namespace

bool VoiceCatalogVerifier::isKeyID(std::string_view text) { return isCatalogIdentifier(text, 7, 127); }

// Accepts the URL alphabet alone, so '=', '+', '/' and whitespace are refused. Empty text gives
// nothing, not an empty byte string.
std::optional<Bytes> VoiceCatalogVerifier::decodeBase64URL(std::string_view text, std::size_t maximumDecodedBytes) {
  if (text.empty()) return std::nullopt;
  // Bounds the work before anything is allocated, rounded up to whole groups of four. For 64 bytes
  // the limit is 88 characters, though a signature needs 86; 88 would decode to 66 bytes, so the
  // size test at the end is still needed.
  if (text.size() > 4 * ((maximumDecodedBytes + 2) / 3)) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  // One leftover character holds 6 bits, too few for a byte. Other lengths are padded: 86
  // characters get two '=' and become 88.
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  // The base decoder refuses non-zero unused trailing bits, which is the canonical re-encoding check.
  auto bytes = base64::decode(standard);
  if (!bytes || bytes->size() > maximumDecodedBytes) return std::nullopt;
  return bytes;
}

// Takes the decoded payload, not its base64 text. Because the key identifier is part of the
// message, changing key_id in an envelope breaks its signature. A new label, field order or length
// width would invalidate existing signatures.
Bytes VoiceCatalogVerifier::signingMessage(std::string_view keyID, ByteView payload) {
  Bytes message(catalogSignatureLabel.begin(), catalogSignatureLabel.end());
  appendFramed(message, asBytes(keyID), 8);
  appendFramed(message, payload, 8);
  return message;
}

Bytes VoiceCatalogVerifier::authorityInput(std::string_view keyID, std::string_view payloadSHA256,
                                           ByteView signature) {
  Bytes input(catalogAuthorityLabel.begin(), catalogAuthorityLabel.end());
  appendFramed(input, asBytes(keyID), 4);
  appendFramed(input, asBytes(payloadSHA256), 4);
  appendFramed(input, signature, 4);
  return input;
}

std::string VoiceCatalogVerifier::authorityDigest(std::string_view keyID, std::string_view payloadSHA256,
                                                  ByteView signature) {
  return catalogSha256Hex(authorityInput(keyID, payloadSHA256, signature));
}

VerifiedVoiceCatalog VoiceCatalogVerifier::verify(ByteView envelopeData,
                                                  const VoiceCatalogVerificationContext& context) const {
  if (envelopeData.empty() || envelopeData.size() > maximumEnvelopeBytes) refuseCatalog(TrustError::envelopeTooLarge);

  CatalogJSON envelope;
  try {
    envelope = strict_voice_catalog_json::parse(envelopeData);
  } catch (const strict_voice_catalog_json::ParseFailure&) {
    refuseCatalog(TrustError::invalidEnvelope);
  }
  if (!hasExactCatalogKeys(envelope, catalogEnvelopeKeys)) refuseCatalog(TrustError::invalidEnvelope);
  const auto schema = catalogUInt(envelope, "schema_version");
  if (!schema || *schema != 1) refuseCatalog(TrustError::invalidEnvelope);
  const std::string* algorithm = catalogText(envelope, "algorithm");
  if (algorithm == nullptr) refuseCatalog(TrustError::invalidEnvelope);
  if (*algorithm != "ed25519") refuseCatalog(TrustError::unsupportedAlgorithm);
  const std::string* keyID = catalogText(envelope, "key_id");
  if (keyID == nullptr || !isKeyID(*keyID)) refuseCatalog(TrustError::invalidEnvelope);
  const std::string* payloadSHA256 = catalogText(envelope, "payload_sha256");
  if (payloadSHA256 == nullptr || !voice_rules::isDigest(*payloadSHA256)) refuseCatalog(TrustError::invalidEnvelope);
  const std::string* payloadText = catalogText(envelope, "payload_b64");
  const std::string* signatureText = catalogText(envelope, "signature_b64");
  if (payloadText == nullptr || signatureText == nullptr) refuseCatalog(TrustError::invalidEnvelope);
  auto payload = decodeBase64URL(*payloadText, maximumPayloadBytes + 1);
  if (!payload || payload->empty()) refuseCatalog(TrustError::invalidBase64);
  auto signature = decodeBase64URL(*signatureText, 64);
  if (!signature || signature->size() != 64) refuseCatalog(TrustError::invalidBase64);

  if (payload->size() > maximumPayloadBytes) refuseCatalog(TrustError::payloadTooLarge);
  // The digest text is not part of the signed message, so it is tied to the decoded bytes here;
  // the rollback check and the authority digest later use it in place of the payload.
  if (catalogSha256Hex(*payload) != *payloadSHA256) refuseCatalog(TrustError::payloadHashMismatch);

  // A verifier built without a trust store knows no key and refuses here with unknownKey.
  const auto anchor = trustStore_ ? trustStore_->anchor(*keyID) : std::nullopt;
  if (!anchor) refuseCatalog(TrustError::unknownKey);
  // The store's answer is checked as well: an anchor with another identifier, a key of the wrong
  // length or no purposes is refused before its key is used.
  if (anchor->keyID != *keyID || !isKeyID(anchor->keyID) || anchor->rawPublicKey.size() != 32 ||
      anchor->purposes.empty()) {
    refuseCatalog(TrustError::invalidTrustAnchor);
  }
  // Purpose and revocation are settled before the signature, so an envelope naming a revoked key
  // fails as revokedKey even when its signature is wrong too.
  if (!anchor->purposes.contains(requiredPurpose_)) refuseCatalog(TrustError::wrongKeyPurpose);
  if (anchor->revoked) refuseCatalog(TrustError::revokedKey);
  if (!crypto::ed25519Verify(anchor->rawPublicKey, signingMessage(*keyID, *payload), *signature)) {
    refuseCatalog(TrustError::invalidSignature);
  }

  CatalogParsedPayload parsed = parseCatalogPayload(*payload, *payloadSHA256, context);

  VerifiedVoiceCatalog verified;
  verified.keyID = *keyID;
  verified.catalogID = parsed.catalogID;
  verified.catalogRevision = parsed.catalogRevision;
  verified.payloadSHA256 = *payloadSHA256;
  // Takes in key, payload digest and signature, so the same payload signed under another key gets
  // a different value while payloadSHA256 stays equal.
  verified.authoritySHA256 = authorityDigest(*keyID, *payloadSHA256, *signature);
  verified.issuedAtUnixMilliseconds = parsed.issuedAt;
  verified.notBeforeUnixMilliseconds = parsed.notBefore;
  verified.expiresAtUnixMilliseconds = parsed.expiresAt;
  // Copied from the context, not read from a clock again, so the recorded times are the ones
  // supplied for this verification.
  verified.verifiedAtWallClockUnixMilliseconds = context.nowUnixMilliseconds;
  verified.verifiedAtContinuousNanoseconds = context.continuousNowNanoseconds;
  verified.allowedClockSkewMilliseconds = context.allowedClockSkewMilliseconds;
  for (const auto& profile : parsed.profiles) verified.profiles.emplace(profile.profileID, profile);
  verified.nextFreshnessState = nextCatalogFreshnessState(parsed, *payloadSHA256, context);
  return verified;
}

}  // namespace roridud
