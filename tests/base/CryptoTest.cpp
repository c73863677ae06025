/*
 * Checks hashing, key derivation, AES-256-GCM boxes, Ed25519 verification, random sources and
 * symmetric keys against published vectors and against one another. Test data is written as hex or
 * text, turned into bytes by small helpers, and mostly compared as hex again so that a mismatch
 * prints readably. Refusals are checked by the error code they carry. Where a nonce or key is
 * drawn at random, two deterministic sources with the same seed let one side predict what the
 * other drew. The GCM vector table is shared by several tests, which take its entries by position
 * or in a loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud::crypto {
namespace {

// Malformed text marks the running test as failed but does not stop it: ADD_FAILURE only records,
// and the caller goes on with empty bytes.
Bytes unhex(std::string_view text) {
  auto bytes = hex::decode(text);
  if (!bytes) ADD_FAILURE() << "bad hex in test data: " << text;
  return bytes.value_or(Bytes{});
}

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// The views may point at temporaries, as in concat({unhex(a), unhex(b)}): those live until the end
// of the full expression, and their bytes are copied into out before that.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The index counts bytes, and the lowest bit of that byte is flipped: 0x42 becomes 0x43. The
// argument is taken by value, so the caller's bytes stay intact, and at() throws if the index is
// past the end.
Bytes flipBit(Bytes bytes, std::size_t index) {
  bytes.at(index) ^= 0x01;
  return bytes;
}

// Runs the action and returns the code it threw, so a refusal can be compared in one EXPECT_EQ. An
// exception of another type is not caught here and reaches the test framework.
template <class F>
CryptoError errorOf(F&& action) {
  try {
    action();
  } catch (const Error<CryptoError>& error) {
    return error.code();
  }
  // Reached only when the action returned normally. The code returned next merely satisfies the
  // signature; the failure is already recorded.
  ADD_FAILURE() << "expected an Error<CryptoError>";
  return CryptoError::libraryFailure;
}

TEST(Sha256, MatchesPublishedDigestsOneShotAndStreamed) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The last input is 56 bytes long. SHA-256 padding adds at least 9 bytes, and 56 + 9 = 65
  // exceeds the 64-byte block, so this case needs a second block for padding alone.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // One hasher serves all the cases, so each digest after the first also depends on finish()
  // having reset the state.
  Sha256Hasher hasher;
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(sha256(asBytes(c.input))), c.digest) << c.input;
    EXPECT_EQ(sha256Hex(c.input), c.digest) << "text " << c.input;
    EXPECT_EQ(sha256Hex(asBytes(c.input)), c.digest) << "bytes " << c.input;
    // Byte by byte, so that every split point of the padding logic is crossed.
    for (char ch : c.input) hasher.update(asBytes(std::string_view(&ch, 1)));
    EXPECT_EQ(hex::encode(hasher.finish()), c.digest) << "streamed " << c.input;
  }
}

TEST(Sha256, HasherStartsOverAfterFinishAndSurvivesMove) {
  Sha256Hasher first;
  first.update(asBytes("ab"));
  // The move happens with "ab" already absorbed but no block complete, so the buffered bytes must
  // travel along with the state for the digest of "abc" to come out.
  Sha256Hasher moved = std::move(first);
  moved.update(asBytes("c"));
  EXPECT_EQ(moved.finish(), sha256(asBytes("abc")));
  // Nothing was added since the previous finish(), so this must be the digest of empty input and
  // not that of "abc" again.
  EXPECT_EQ(moved.finish(), sha256({}));
}

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    std::string mac;  // shorter than 64 digits for the truncated case: compare that prefix
  };
  // Serves only as the data of case 7; the key there is 131 bytes of 0xaa. Cases 6 and 7 both
  // exceed the 64-byte block of SHA-256, which makes HMAC hash the key first.
  const std::string largeKeyAndData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  const Case cases[] = {
      {"1", repeated(0x0b, 20), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 (truncated to 128 bits)", repeated(0x0c, 20), toBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeated(0xaa, 131), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131), toBytes(largeKeyAndData),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    // The computed MAC is cut to the length of the expected one: case 5 lists 32 digits, so 16
    // bytes are compared, while the others list 64 and are compared whole.
    EXPECT_EQ(hex::encode(hmacSha256(c.key, c.data)).substr(0, c.mac.size()), c.mac) << "test case " << c.name;
  }
}

TEST(HkdfSha256, MatchesRfc5869) {
  // The end is exclusive: range(0x00, 0x0d) gives the 13 bytes 00 to 0c. The counter is an int
  // because one call ends at 0x100, which an 8-bit counter would never reach.
  auto range = [](int first, int end) {
    Bytes out;
    for (int i = first; i < end; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  };
  struct Case {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    std::string okm;
  };
  // Output is built from 32-byte blocks, so the lengths exercise the cut at the end: 42 is one
  // block and 10 bytes of a second, 82 is two blocks and 18 bytes of a third.
  const Case cases[] = {
      {"1", repeated(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2 (long inputs)", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 (empty salt and info)", repeated(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm) << "test case " << c.name;
  }
}

TEST(HkdfSha256, OutputLengthBoundsAndKeyDerivation) {
  const Bytes ikm = repeated(0x0b, 32);
  const Bytes salt = toBytes("salt label");
  const Bytes info = toBytes("owner|device");
  const Bytes longest = hkdfSha256(ikm, salt, info, hkdfMaximumOutput);
  // HKDF numbers its blocks with a single byte, which allows 255 blocks of 32 bytes, 8160 in all.
  // The check is an ASSERT because the prefix comparison below reads 32 bytes from this buffer.
  ASSERT_EQ(longest.size(), 8160u);
  // Expansion is a stream: a shorter output is a prefix of a longer one.
  const Bytes first32 = hkdfSha256(ikm, salt, info, 32);
  EXPECT_TRUE(std::equal(first32.begin(), first32.end(), longest.begin()));
  // Ties key derivation to HKDF: a derived key is the first 32 bytes of output for the same
  // material, salt and info.
  EXPECT_EQ(SymmetricKey::derived(ikm, salt, info), SymmetricKey::fromBytes(first32));
  // Empty key material is allowed by the RFC: PRK = HMAC(salt, ""), then T(1) = HMAC(PRK, info || 0x01).
  const Digest prk = hmacSha256(salt, {});
  const Digest firstBlock = hmacSha256(prk, concat({info, Bytes{1}}));
  // 32 bytes is exactly one block, so the whole output is T(1) with nothing cut off. The digest is
  // copied into Bytes to give both sides the same type.
  EXPECT_EQ(hkdfSha256({}, salt, info, 32), Bytes(firstBlock.begin(), firstBlock.end()));

  // The accepted lengths run from 1 to the maximum; the values just outside, 0 and 8161, must be
  // refused rather than shortened or rounded.
  EXPECT_EQ(errorOf([&] { (void)hkdfSha256(ikm, salt, info, 0); }), CryptoError::invalidOutputLength);
  EXPECT_EQ(errorOf([&] { (void)hkdfSha256(ikm, salt, info, hkdfMaximumOutput + 1); }),
            CryptoError::invalidOutputLength);
}

// AES-256 cases 13 to 16 of the GCM specification (McGrew and Viega), the nonce-prefixed combined form.
struct GcmVector {
  const char* name;
  // All the fields from here on hold hex digits, two to a byte, and are decoded inside the tests
  // so that bad data is reported by the test using it.
  std::string key;
  std::string nonce;
  std::string aad;
  std::string plaintext;
  std::string ciphertext;
  std::string tag;
};

const std::string gcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string gcmPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
const std::string gcmCiphertext =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
    "bcc9f662898015ad";

// The table must stay below the strings it copies: globals in one source file are initialized in
// order of definition. Case 16 takes the first 120 digits, 60 bytes, leaving a last block of 12.
// It shares key and nonce with case 15, so the ciphertext is a prefix of that one, but the tag
// differs.
const GcmVector gcmVectors[] = {
    {"13 (empty)", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14 (one zero block)", std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15 (four blocks, no associated data)", gcmKey, "cafebabefacedbaddecaf888", "", gcmPlaintext, gcmCiphertext,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16 (partial block, associated data)", gcmKey, "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", gcmPlaintext.substr(0, 120), gcmCiphertext.substr(0, 120),
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, MatchesPublishedVectorsInCombinedForm) {
  for (const auto& v : gcmVectors) {
    const Bytes key = unhex(v.key);
    const Bytes aad = unhex(v.aad);
    // The combined form is nonce, ciphertext, tag. For case 15 that is 12 + 64 + 16 = 92 bytes.
    const Bytes expected = concat({unhex(v.nonce), unhex(v.ciphertext), unhex(v.tag)});
    EXPECT_EQ(hex::encode(aesGcm::sealWithNonce(key, unhex(v.nonce), unhex(v.plaintext), aad)),
              hex::encode(expected))
        << "case " << v.name;
    // Opens the published box, not the one just sealed, so matching mistakes in sealing and
    // opening could not cancel out.
    EXPECT_EQ(hex::encode(aesGcm::open(key, expected, aad)), v.plaintext) << "case " << v.name;
  }
}

TEST(AesGcm, OpenRefusesEveryTamperingWithTheSameSentence) {
  // Case 16 is the one vector with associated data, which the rows altering that data need.
  const GcmVector& v = gcmVectors[3];
  const Bytes key = unhex(v.key);
  const Bytes aad = unhex(v.aad);
  const Bytes box = aesGcm::sealWithNonce(key, unhex(v.nonce), unhex(v.plaintext), aad);
  // The box is 12 + 60 + 16 = 88 bytes, so the tag starts at offset 72.
  const std::size_t tagStart = box.size() - aesGcm::tagSize;

  struct Case {
    const char* name;
    Bytes key;
    Bytes box;
    Bytes aad;
  };
  // Each row changes one input and leaves the others valid. Cutting one byte moves the place where
  // the tag is read, and dropping the ciphertext leaves 12 + 16 = 28 bytes, just long enough to
  // reach authentication instead of being refused as too short.
  const Case cases[] = {
      {"nonce bit", key, flipBit(box, 0), aad},
      {"last nonce bit", key, flipBit(box, aesGcm::nonceSize - 1), aad},
      {"ciphertext bit", key, flipBit(box, aesGcm::nonceSize + 5), aad},
      {"tag bit", key, flipBit(box, tagStart), aad},
      {"last tag bit", key, flipBit(box, box.size() - 1), aad},
      {"associated data bit", key, box, flipBit(aad, 3)},
      {"associated data missing", key, box, {}},
      {"associated data longer", key, box, concat({aad, asBytes("x")})},
      {"wrong key", flipBit(key, 31), box, aad},
      {"one byte cut", key, Bytes(box.begin(), box.end() - 1), aad},
      {"ciphertext dropped", key, concat({ByteView(box).first(12), ByteView(box).last(16)}), aad},
  };
  for (const auto& c : cases) {
    // errorOf would give only the code; here the sentence is compared as well, so that it does not
    // reveal which input was wrong.
    try {
      (void)aesGcm::open(c.key, c.box, c.aad);
      ADD_FAILURE() << c.name << " opened";
    } catch (const Error<CryptoError>& error) {
      EXPECT_EQ(error.code(), CryptoError::authenticationFailed) << c.name;
      EXPECT_STREQ(error.what(), "The sealed box failed authentication.") << c.name;
    }
  }
}

TEST(AesGcm, RefusesMalformedKeysNoncesAndShortBoxes) {
  const Bytes key(32, 0x42);
  const Bytes nonce(12, 0x07);
  // 31 and 33 lie on either side of the one accepted size, and 16 is a valid AES-128 key length
  // that must still be refused.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    const Bytes badKey(size, 0x42);
    // The 40-byte box is longer than the 28-byte minimum, so the key size is the only reason for
    // refusal at this stage.
    EXPECT_EQ(errorOf([&] { (void)aesGcm::open(badKey, Bytes(40), {}); }), CryptoError::invalidKeySize) << size;
    EXPECT_EQ(errorOf([&] { (void)aesGcm::seal(badKey, asBytes("x"), {}); }), CryptoError::invalidKeySize) << size;
    EXPECT_EQ(errorOf([&] { (void)aesGcm::sealWithNonce(badKey, nonce, asBytes("x"), {}); }),
              CryptoError::invalidKeySize)
        << size;
  }
  for (std::size_t size : {0u, 8u, 11u, 13u, 16u}) {
    EXPECT_EQ(errorOf([&] { (void)aesGcm::sealWithNonce(key, Bytes(size), asBytes("x"), {}); }),
              CryptoError::invalidNonceSize)
        << size;
  }
  // 27 is one byte less than a 12-byte nonce and a 16-byte tag, and 12 is a nonce with nothing
  // after it.
  for (std::size_t size : {0u, 12u, 27u}) {
    EXPECT_EQ(errorOf([&] { (void)aesGcm::open(key, Bytes(size), {}); }), CryptoError::sealedBoxTooShort) << size;
  }
  // 28 bytes is a well-formed box of empty plaintext; it opens only if the tag is right.
  EXPECT_EQ(errorOf([&] { (void)aesGcm::open(key, Bytes(28), {}); }), CryptoError::authenticationFailed);
}

TEST(AesGcm, SealsUnderAFreshNonceFromTheGivenSource) {
  const SymmetricKey key = SymmetricKey::fromBytes(Bytes(32, 0x42));
  const Bytes plaintext = toBytes(R"({"id":"x","revision":1})");
  const Bytes aad = toBytes("roridud-store-v1|Table|x|owner|1");

  const Bytes first = aesGcm::seal(key, plaintext, aad);
  const Bytes second = aesGcm::seal(key, plaintext, aad);
  EXPECT_EQ(first.size(), plaintext.size() + aesGcm::overhead);
  // Key, plaintext and associated data are the same in both calls, so only a new nonce can make
  // the boxes differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(aesGcm::open(key, first, aad), plaintext);
  EXPECT_EQ(aesGcm::open(key.bytes(), second, aad), plaintext);

  // Both sources produce the same stream. One is consumed by the seal, the other shows which nonce
  // that seal must have drawn.
  DeterministicRandomSource a(7);
  DeterministicRandomSource b(7);
  const Bytes fromA = aesGcm::seal(key, plaintext, aad, a);
  const Bytes expectedNonce = b.bytes(aesGcm::nonceSize);
  EXPECT_TRUE(std::equal(expectedNonce.begin(), expectedNonce.end(), fromA.begin()));
  EXPECT_EQ(fromA, aesGcm::sealWithNonce(key.bytes(), expectedNonce, plaintext, aad));

  const Bytes empty = aesGcm::seal(key, {}, {});
  EXPECT_EQ(empty.size(), aesGcm::overhead);
  EXPECT_TRUE(aesGcm::open(key, empty, {}).empty());
}

// A prepared key keeps its cipher state between boxes: each box, good or bad, must leave it ready for the next.
TEST(AesGcm, PreparedKeyMatchesTheOneShotFormAcrossManyBoxes) {
  for (const auto& v : gcmVectors) {
    const SymmetricKey key = SymmetricKey::fromBytes(unhex(v.key));
    // The same prepared key is used for the seal and all the rounds below, while the one-shot
    // calls serve as the reference.
    aesGcm::PreparedKey prepared(key);
    const Bytes aad = unhex(v.aad);
    const Bytes box = concat({unhex(v.nonce), unhex(v.ciphertext), unhex(v.tag)});
    DeterministicRandomSource a(3);
    DeterministicRandomSource b(3);
    EXPECT_EQ(prepared.seal(unhex(v.plaintext), aad, a), aesGcm::seal(key, unhex(v.plaintext), aad, b)) << v.name;
    // Each round opens a good box, then a tampered one, then a short one. From the second round
    // on, the good box therefore follows both kinds of failure.
    for (int round = 0; round < 3; ++round) {
      // Starts with unrelated text to show that open replaces the contents of the output instead
      // of appending to them.
      std::string opened = "stale";
      prepared.open(box, aad, opened);
      EXPECT_EQ(hex::encode(asBytes(opened)), v.plaintext) << v.name;
      EXPECT_EQ(errorOf([&] { prepared.open(flipBit(box, box.size() - 1), aad, opened); }),
                CryptoError::authenticationFailed);
      // The string held the opened plaintext before the failed call, so it must have been cleared:
      // no output may remain from a box that did not authenticate.
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(errorOf([&] { prepared.open(Bytes(27), aad, opened); }), CryptoError::sealedBoxTooShort);
    }
  }
  const SymmetricKey key = SymmetricKey::fromBytes(Bytes(32, 0x42));
  aesGcm::PreparedKey prepared(key);
  const Bytes aad = toBytes("roridud-store-v1|Table|x|owner|1");
  // The sizes cover no data, a partial block, one full block, and 62 blocks followed by 8 bytes.
  for (std::size_t size : {0u, 1u, 16u, 1000u}) {
    const Bytes plaintext(size, 0x61);
    std::string opened;
    // The inner seal finishes before open starts, so the same object switches from sealing to
    // opening and back in each pass.
    prepared.open(prepared.seal(plaintext, aad), aad, opened);
    EXPECT_EQ(toBytes(opened), plaintext) << size;
    EXPECT_EQ(aesGcm::open(key, prepared.seal(plaintext, aad), aad), plaintext) << size;
  }
}

// Sealed in pieces, the box is byte for byte the one-shot box under the same nonce, whatever the piece size, and
// opens into bytes as into text.
TEST(AesGcm, ABoxSealedInPiecesIsTheOneShotBox) {
  const SymmetricKey key = SymmetricKey::fromBytes(Bytes(32, 0x42));
  aesGcm::PreparedKey prepared(key);
  const Bytes aad = toBytes("roridud-store-bytes-v1|Journal|slot|owner|1");
  // 15, 16 and 17 surround the cipher block size; 100,003 is divisible by neither 16 nor 1,000, so
  // its last piece is a short one for both.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4'096u, 100'003u}) {
    Bytes plaintext(size);
    // The values start 7, 38, 69 and wrap modulo 256. Neighbouring blocks differ, so a piece that
    // was repeated or swapped would show.
    for (std::size_t index = 0; index < size; ++index) plaintext[index] = static_cast<std::uint8_t>(index * 31 + 7);
    // The largest piece, 1 MiB, exceeds every plaintext here, which covers the case where nothing
    // needs splitting.
    for (std::size_t piece : {1u, 16u, 1'000u, 1u << 20}) {
      Bytes box;
      DeterministicRandomSource a(9);
      prepared.sealInPieces(plaintext, aad, piece, [&](std::size_t offset, ByteView bytes) {
        // The callback appends, so the bytes received so far are also the offset at which the next
        // piece must begin.
        EXPECT_EQ(offset, box.size()) << "pieces come in order";
        // With a piece size of 1 the limit is 16 instead, which leaves room for the nonce and the
        // tag to arrive unsplit.
        EXPECT_LE(bytes.size(), std::max<std::size_t>(piece, aesGcm::tagSize));
        box.insert(box.end(), bytes.begin(), bytes.end());
      }, a);
      DeterministicRandomSource b(9);
      EXPECT_EQ(box, aesGcm::seal(key, plaintext, aad, b)) << size << " in pieces of " << piece;
      // The three bytes must be gone afterwards, even when the plaintext is empty.
      Bytes opened{1, 2, 3};
      prepared.open(box, aad, opened);
      EXPECT_EQ(opened, plaintext);
      EXPECT_EQ(errorOf([&] { prepared.open(flipBit(box, 0), aad, opened); }), CryptoError::authenticationFailed);
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST(Ed25519, VerifiesRfc8032VectorsAndRefusesTamperingAndMalformedSizes) {
  struct Vector {
    Bytes publicKey;
    Bytes message;
    Bytes signature;
  };
  const Vector vectors[] = {
      {unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), {},
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
             "0595bbe24655141438e7a100b")},
      {unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
             "eb4302aeeb00d291612bb0c00")},
      {unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
       unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
             "9716ed28dc027beceea1ec40a")},
  };
  for (std::size_t i = 0; i < std::size(vectors); ++i) {
    const auto& v = vectors[i];
    EXPECT_TRUE(ed25519Verify(v.publicKey, v.message, v.signature)) << "test " << i + 1;
  }

  // Its message has two bytes. The first vector's message is empty, and flipBit would throw on it.
  const auto& v = vectors[2];
  struct Refused {
    const char* name;
    Bytes publicKey;
    Bytes message;
    Bytes signature;
  };
  // A signature is 64 bytes, R in the first 32 and S in the rest, so byte 40 lies in S. Wrong
  // sizes must give false like any other mismatch, not an exception.
  const Refused refused[] = {
      {"message bit", v.publicKey, flipBit(v.message, 0), v.signature},
      {"message extended", v.publicKey, concat({v.message, asBytes("!")}), v.signature},
      {"signature R bit", v.publicKey, v.message, flipBit(v.signature, 0)},
      {"signature S bit", v.publicKey, v.message, flipBit(v.signature, 40)},
      {"another key", vectors[1].publicKey, v.message, v.signature},
      {"key bit", flipBit(v.publicKey, 0), v.message, v.signature},
      {"31-byte key", Bytes(v.publicKey.begin(), v.publicKey.end() - 1), v.message, v.signature},
      {"33-byte key", concat({v.publicKey, Bytes{0}}), v.message, v.signature},
      {"63-byte signature", v.publicKey, v.message, Bytes(v.signature.begin(), v.signature.end() - 1)},
      {"65-byte signature", v.publicKey, v.message, concat({v.signature, Bytes{0}})},
      {"empty key and signature", {}, v.message, {}},
  };
  for (const auto& r : refused) EXPECT_FALSE(ed25519Verify(r.publicKey, r.message, r.signature)) << r.name;
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_TRUE(constantTimeEqual(asBytes("digest"), asBytes("digest")));
  // This pair differs only in the last byte and the next only in the first, so both ends are
  // compared; after that, a matching prefix of another length must not count as equal.
  EXPECT_FALSE(constantTimeEqual(asBytes("digest"), asBytes("digesT")));
  EXPECT_FALSE(constantTimeEqual(asBytes("Digest"), asBytes("digest")));
  EXPECT_FALSE(constantTimeEqual(asBytes("digest"), asBytes("digest2")));
  EXPECT_FALSE(constantTimeEqual(asBytes(""), asBytes("d")));
}

TEST(RandomSource, SystemDrawsDifferAndDeterministicSourcesRepeat) {
  RandomSource& system = systemRandomSource();
  EXPECT_EQ(system.bytes(0).size(), 0u);
  EXPECT_NE(system.bytes(32), system.bytes(32));
  // The kernel hands out at most 32 MiB a call: a larger draw takes several, and its end must be drawn too.
  const Bytes large = system.bytes(40u << 20);
  // Had the draw stopped early, the tail could still hold the zeros of a fresh buffer. 64 random
  // bytes are all zero with a chance of 1 in 2^512.
  EXPECT_NE(Bytes(large.end() - 64, large.end()), Bytes(64, 0));

  DeterministicRandomSource a(42);
  DeterministicRandomSource b(42);
  DeterministicRandomSource c(43);
  // 37 is odd, so a generator that works in whole words must also fill a partial one at the end.
  const Bytes fromA = a.bytes(37);
  EXPECT_EQ(fromA, b.bytes(37));
  EXPECT_NE(fromA, c.bytes(37));
  EXPECT_NE(a.bytes(37), fromA) << "the stream moves on";
  EXPECT_NE(fromA, Bytes(37, 0)) << "a zero-filled draw means fill wrote nothing";
}

TEST(SymmetricKey, ChecksSizeComparesAndDerivesFromSources) {
  for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    EXPECT_EQ(errorOf([&] { (void)SymmetricKey::fromBytes(Bytes(size, 1)); }), CryptoError::invalidKeySize) << size;
  }
  const SymmetricKey key = SymmetricKey::fromBytes(Bytes(32, 9));
  EXPECT_EQ(key.bytes().size(), 32u);
  EXPECT_EQ(key, SymmetricKey::fromBytes(Bytes(32, 9)));
  // The difference sits in the last of the 32 bytes, so a comparison that stopped short would miss
  // it.
  EXPECT_FALSE(key == SymmetricKey::fromBytes(flipBit(Bytes(32, 9), 31)));

  DeterministicRandomSource a(1);
  DeterministicRandomSource b(1);
  EXPECT_EQ(SymmetricKey::random(a), SymmetricKey::random(b));
  EXPECT_FALSE(SymmetricKey::random() == SymmetricKey::random());
}

TEST(SymmetricKey, WipesItsBytesWhenDestroyed) {
  // The key lives in storage we own, so its bytes can be read back after the destructor has run, which is
  // exactly what someone reading freed memory would see.
  alignas(SymmetricKey) std::uint8_t storage[sizeof(SymmetricKey)];
  // Placement new builds the key inside the array, so no heap memory is involved and the
  // destructor has to be called by hand. The array itself stays valid afterwards.
  auto* key = new (storage) SymmetricKey(SymmetricKey::fromBytes(Bytes(32, 0xa5)));
  // Shows that the key was not zero to begin with, without which the final comparison would prove
  // nothing.
  ASSERT_EQ(key->bytes()[0], 0xa5);
  key->~SymmetricKey();
  // Compares the whole object, not just the 32 key bytes, so whatever else it stores must be zero
  // as well.
  EXPECT_EQ(Bytes(std::begin(storage), std::end(storage)), Bytes(sizeof(SymmetricKey), 0));
}

}  // namespace
}  // namespace roridud::crypto
