/*
 * Checks key derivation, canonical JSON, sealing and opening against an oracle whose output is the
 * reference. Its fixtures are read into one JSON document that the tests share, and they derive
 * their keys from the root key in it. Data flows both ways: the oracle's envelopes are decoded and
 * opened here, and envelopes sealed here go back to it to be opened. The last test needs no
 * fixture and compares the specialised writers with the general JSON writer.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "support/OracleOutput.hpp"
#include "sync/SyncEnvelope.hpp"
#include "sync/SyncMerge.hpp"

namespace roridud::sync {
namespace {

const nlohmann::json& oracle() {
  // A function-local static runs the oracle on first use and keeps the parsed result for the later
  // calls in this process.
  static const nlohmann::json fixtures = nlohmann::json::parse(testing::oracleOutput(RORIDUD_SYNC_ORACLE, ""));
  return fixtures;
}

SyncKeys oracleKeys() { return SyncKeys(*hex::decode(oracle()["root_key"].get<std::string>())); }

TEST(SyncOracle, OwnerScopeAndDeviceKeysMatchTheOracle) {
  const SyncKeys keys = oracleKeys();
  EXPECT_EQ(keys.ownerScope(), oracle()["owner_scope"].get<std::string>());
  // Stops the test on a wrong count: with an empty list the loops would check nothing, and index 0
  // further down would not exist.
  ASSERT_EQ(oracle()["device_keys"].size(), 3U);
  // Kept from the first round, then derived anew once more devices than are kept came between: the oracle's keys.
  for (int round = 0; round < 3; ++round) {
    for (const auto& fixture : oracle()["device_keys"]) {
      EXPECT_EQ(hex::encode(keys.derivedDeviceKey(keys.ownerScope(), fixture["device"].get<std::string>()).bytes()),
                fixture["key"].get<std::string>())
          << round;
    }
    // Comes after round 1, so that round asks while the fixture keys can still be kept. The
    // fillers alone number as many as may be kept, so round 2 has to get the same keys after being
    // crowded out.
    if (round == 1) {
      for (std::size_t i = 0; i < SyncKeys::maximumKeptDeviceKeys; ++i) {
        (void)keys.derivedDeviceKey(keys.ownerScope(), "device-" + std::to_string(i));
      }
    }
  }
  const std::string device = oracle()["device_keys"][0]["device"].get<std::string>();
  // The scope is part of the derivation. A kept key looked up by device ID alone would make these
  // two equal.
  EXPECT_NE(keys.derivedDeviceKey("another-scope", device), keys.derivedDeviceKey(keys.ownerScope(), device));
  // Another root key is another sync space.
  EXPECT_NE(SyncKeys(Bytes(32, 7)).ownerScope(), keys.ownerScope());
}

// The oracle writes each operation with keys out of order, whitespace, null optionals and an unknown key; what we
// read must write back as exactly the oracle's canonical text, and writing it again gives the same bytes.
TEST(SyncOracle, OperationsWriteTheOraclesCanonicalText) {
  ASSERT_EQ(oracle()["operations"].size(), 5U);
  for (const auto& fixture : oracle()["operations"]) {
    const SyncOperation operation = decodeOperation(fixture["input"].get<std::string>());
    EXPECT_EQ(encodeOperation(operation), fixture["canonical"].get<std::string>());
    EXPECT_EQ(decodeOperation(encodeOperation(operation)), operation);
    // The digest covers the alternative held in the variant, the record or the deletion, not the
    // operation around it.
    EXPECT_EQ(std::visit([](const auto& value) { return canonicalDigest(value); }, operation.value),
              fixture["digest"].get<std::string>());
  }
}

TEST(SyncOracle, WeOpenWhatTheOracleSealsAndItOpensWhatWeSeal) {
  const SyncKeys keys = oracleKeys();
  // The fixed seed repeats the same draws on each run; declared outside the loop, it moves on from
  // one envelope to the next.
  crypto::DeterministicRandomSource random(7);
  for (const auto& fixture : oracle()["envelopes"]) {
    const SyncEncryptedEnvelope envelope = decodeEnvelope(fixture["envelope"].get<std::string>());
    EXPECT_EQ(headerAuthenticatedData(envelope.header), fixture["aad"].get<std::string>());
    EXPECT_EQ(encodeEnvelope(envelope), fixture["envelope"].get<std::string>());
    const SyncOperation opened = keys.open(envelope);
    EXPECT_EQ(encodeOperation(opened), fixture["canonical"].get<std::string>());

    const auto sealed = keys.seal(opened, opened.sourceDeviceID(), Date::fromUnixSeconds(1765000003.0005), random);
    // The time lies half a millisecond past 1765000003000, so a truncating conversion would give
    // 1765000003000 and fail here.
    EXPECT_EQ(sealed.header.createdAtMillis, 1765000003001);
    EXPECT_EQ(sealed.header.sourceSequence, opened.logicalClock());
    EXPECT_EQ(sealed.header.envelopeID.size(), 36U);
    EXPECT_EQ(sealed.header.envelopeID.rfind("env_", 0), 0U);
    const std::string text = encodeEnvelope(sealed);
    // Base64 keeps the quotes and braces of the envelope out of the command text.
    EXPECT_EQ(testing::oracleOutput(RORIDUD_SYNC_ORACLE, "open " + base64::encode(asBytes(text))),
              fixture["canonical"].get<std::string>());
    EXPECT_EQ(keys.open(decodeEnvelope(text)), opened);
  }
}

TEST(SyncOracle, AnyHeaderChangeFailsAuthenticationButKeyOrderDoesNot) {
  const SyncKeys keys = oracleKeys();
  const std::string text = oracle()["envelopes"][0]["envelope"].get<std::string>();
  const SyncEncryptedEnvelope envelope = decodeEnvelope(text);
  const auto authenticationFailed = SyncError(SyncError::Case::authenticationFailed);
  // Compares the whole error, so a refusal for another reason fails too. An exception of another
  // type leaves the lambda and fails the test.
  const auto expectRefused = [&](SyncEncryptedEnvelope changed, const SyncError& error) {
    try {
      (void)keys.open(changed);
      ADD_FAILURE() << "opened a changed envelope";
    } catch (const SyncError& thrown) {
      EXPECT_EQ(thrown, error) << thrown.description();
    }
  };
  auto changed = envelope;
  changed.header.sourceSequence += 1;
  expectRefused(changed, authenticationFailed);
  // Starts again from the untouched envelope, so that each refusal has a single cause.
  changed = envelope;
  changed.header.createdAtMillis += 1;
  expectRefused(changed, authenticationFailed);
  changed = envelope;
  // Relies on the fixture's identifier not ending in '2' already; otherwise nothing would change
  // and the envelope would open.
  changed.header.envelopeID.back() = '2';
  expectRefused(changed, authenticationFailed);
  changed = envelope;
  changed.header.sourceDeviceID = "mac-two";
  expectRefused(changed, authenticationFailed);
  changed = envelope;
  changed.ciphertext[20] ^= 1;
  expectRefused(changed, authenticationFailed);
  changed = envelope;
  changed.header.ownerScope = std::string(64, 'a');
  // A foreign scope is reported as wrongOwner although the scope is also part of the authenticated
  // header, so the owner check has to come before authentication.
  expectRefused(changed, SyncError(SyncError::Case::wrongOwner));
  // The header read back from other key order and spacing is the same header.
  auto reordered = json::parse(text);
  // The ciphertext is spliced in without escaping, which base64 allows: a bare "/" is valid in a
  // JSON string. Opening works because the authenticated data is rebuilt from the decoded fields,
  // not taken from the received text.
  const std::string shuffled = "{ \"header\" : " + reordered["header"].dump(2) + ", \"ciphertext\": \"" +
                               reordered["ciphertext"].get<std::string>() + "\" }";
  EXPECT_EQ(keys.open(decodeEnvelope(shuffled)), keys.open(envelope));
}

TEST(SyncOracle, BytesWithASolidusAreWrittenEscapedAndReadBack) {
  SyncEncryptedEnvelope envelope;
  envelope.header.envelopeID = "env_x";
  // Three bytes of ones are 24 bits, or four groups of six; each group is 63, the base64 digit
  // "/".
  envelope.ciphertext = {0xff, 0xff, 0xff};  // "////"
  const std::string text = encodeEnvelope(envelope);
  EXPECT_NE(text.find(R"("ciphertext":"\/\/\/\/")"), std::string::npos) << text;
  EXPECT_EQ(decodeEnvelope(text), envelope);
  // The envelope's own writer and the general one agree, slashes at either end and in runs included.
  envelope.ciphertext = {0xfc, 0x00, 0x3f, 0xff, 0xff, 0xff, 0x10, 0x41, 0xbf};
  EXPECT_EQ(encodeEnvelope(envelope), writeSyncJson(toJson(envelope)));
  // Default values are written out, not skipped, and the six keys stand in alphabetical order. A
  // change to this text changes what is authenticated.
  EXPECT_EQ(headerAuthenticatedData(envelope.header),
            R"({"createdAtMillis":0,"envelopeID":"env_x","ownerScope":"","sourceDeviceID":"","sourceSequence":0,"version":1})");
  // The header's own writer and the general one agree on what another device may have put there.
  for (const std::string& odd : {std::string("Mäc_3"), std::string(), std::string("a/b"),
                                 std::string("quote\"d"), std::string("tab\t"), std::string(1, '\x01')}) {
    // The integer limits would expose a writer that passes the sequence through a signed or
    // floating type. The strings cover UTF-8, empty text and characters that JSON escapes.
    SyncEnvelopeHeader header{-7, odd, odd, odd, UINT64_MAX, INT64_MIN};
    EXPECT_EQ(headerAuthenticatedData(header), writeSyncJson(toJson(header))) << odd;
  }
}

}  // namespace
}  // namespace roridud::sync
