#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/Bytes.hpp"
#include "base/CryptoError.hpp"
#include "base/RandomSource.hpp"
#include "base/SymmetricKey.hpp"

// Hashing, message authentication, key derivation, authenticated encryption and signature verification over
// OpenSSL 3. Failures are thrown as `Error<CryptoError>`; only signature verification answers with a bool,
// because a signature that does not verify is an ordinary answer, not a fault.
namespace roridud::crypto {

inline constexpr std::size_t sha256Size = 32;
using Digest = std::array<std::uint8_t, sha256Size>;

[[nodiscard]] Digest sha256(ByteView data);

// Sets up OpenSSL's providers and fetches SHA-256 now. The first digest pays that set-up (some five million
// instructions), so a program calls this on a thread of its own while it starts, and its main thread meets a
// ready digest. Any failure is left for the first real use to report.
void prepareDigests() noexcept;

// SHA-256 over data that arrives in pieces (a file read in chunks, audio as it is captured).
// Threading: not synchronized; one owner at a time (move it between threads, never share it).
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void update(ByteView data);
  // The digest of everything given so far; the hasher then starts over, empty.
  [[nodiscard]] Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 (RFC 2104); keys of any length, as the RFC allows.
[[nodiscard]] Digest hmacSha256(ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869): extract with `salt`, then expand with `info` to `outputLength` bytes, 1 to 8160
// (255 blocks). Any other length throws invalidOutputLength.
inline constexpr std::size_t hkdfMaximumOutput = 255 * sha256Size;
[[nodiscard]] Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);
// The same, written into `output` (its size is the output length): for keys that must live only in storage
// the caller wipes.
void hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::span<std::uint8_t> output);

// Equal lengths and equal bytes, in time that depends only on the lengths.
[[nodiscard]] bool constantTimeEqual(ByteView a, ByteView b) noexcept;

// RFC 8032 Ed25519 (pure, over the message itself) with a raw 32-byte public key and a 64-byte signature.
// A key or signature of any other size, an unusable key or a bad signature all answer false.
[[nodiscard]] bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// AES-256-GCM sealed boxes in the combined form: nonce (12) || ciphertext (as long as the plaintext) || tag (16).
namespace aesGcm {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;

// Seals under a fresh nonce drawn from `random`. Throws invalidKeySize for a key that is not 32 bytes.
[[nodiscard]] Bytes seal(ByteView key, ByteView plaintext, ByteView associatedData,
                         RandomSource& random = systemRandomSource());
[[nodiscard]] Bytes seal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData,
                         RandomSource& random = systemRandomSource());

// Seals under a nonce the caller chose: for known-answer tests only, since reusing a nonce under one key
// gives away the plaintexts and the authentication key.
[[nodiscard]] Bytes sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData);

// Opens a combined box. Throws invalidKeySize, sealedBoxTooShort (fewer than 28 bytes) or
// authenticationFailed (any change to nonce, ciphertext, tag or associated data, or the wrong key).
[[nodiscard]] Bytes open(ByteView key, ByteView box, ByteView associatedData);
[[nodiscard]] Bytes open(const SymmetricKey& key, ByteView box, ByteView associatedData);

// One key made ready for many boxes: the cipher is looked up and the key schedule expanded once, so each seal or
// open only sets its nonce. The boxes are those of `seal` and `open`.
// Threading: none of its own; the owner uses it from one thread at a time (the store's queue).
class PreparedKey {
 public:
  explicit PreparedKey(const SymmetricKey& key);
  PreparedKey(PreparedKey&&) noexcept;
  PreparedKey& operator=(PreparedKey&&) noexcept;
  ~PreparedKey();

  [[nodiscard]] Bytes seal(ByteView plaintext, ByteView associatedData, RandomSource& random = systemRandomSource());
  // The plaintext replaces the contents of `plaintext`; on any failure (as `open` throws them) it is left empty,
  // with nothing of an unauthenticated box behind.
  void open(ByteView box, ByteView associatedData, std::string& plaintext);
  void open(ByteView box, ByteView associatedData, Bytes& plaintext);
  // The box of `seal`, handed to `write` in pieces of at most `pieceBytes` as (offset in the box, bytes), in
  // order, instead of being held whole: sealing a large buffer then costs one piece of memory, not a second copy.
  // `write` may throw; the box is then incomplete and must be discarded.
  void sealInPieces(ByteView plaintext, ByteView associatedData, std::size_t pieceBytes,
                    const std::function<void(std::size_t, ByteView)>& write,
                    RandomSource& random = systemRandomSource());

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace aesGcm

}  // namespace roridud::crypto
