#include "base/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <span>
#include <utility>

namespace roridud::crypto {

std::string_view describe(CryptoError error) {
  switch (error) {
    case CryptoError::invalidKeySize: return "The key is not 32 bytes long.";
    case CryptoError::invalidNonceSize: return "The nonce is not 12 bytes long.";
    case CryptoError::sealedBoxTooShort: return "The sealed box is shorter than its nonce and tag.";
    case CryptoError::authenticationFailed: return "The sealed box failed authentication.";
    case CryptoError::invalidOutputLength: return "The requested output length is out of range.";
    case CryptoError::randomUnavailable: return "The system random number generator failed.";
    case CryptoError::libraryFailure: return "The cryptographic library failed.";
  }
  return "The cryptographic library failed.";
}

namespace {

// OpenSSL frees its global state from an exit handler unless told otherwise at its first initialization, which
// this runs before main. A thread still ending when the process exits (an owner deleted on a thread of its own,
// joining its queues) may still use the library while that handler frees it, and the thread-local state it
// leaves (its error queue) is then never freed: LeakSanitizer reported those 904 bytes. The process's exit frees
// the library's memory as it does every other library's.
[[maybe_unused]] const bool openSSLLeftToTheExitingProcess = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// OpenSSL keeps a per-thread error queue; a failure we turn into an exception must not stay queued, where it
// would be mistaken for the cause of some later, unrelated failure (a TLS handshake on the same thread).
[[noreturn]] void failCrypto(CryptoError error) {
  ERR_clear_error();
  throw Error<CryptoError>(error);
}

void require(bool ok) {
  if (!ok) failCrypto(CryptoError::libraryFailure);
}

// OpenSSL reads nothing through a pointer paired with a zero length, but some entry points still refuse a
// null pointer; an empty span may hand us one.
const unsigned char* pointer(ByteView bytes) noexcept {
  static const unsigned char none = 0;
  return bytes.empty() ? &none : bytes.data();
}

int intLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) failCrypto(CryptoError::libraryFailure);
  return static_cast<int>(size);
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};

struct KdfContextDeleter {
  void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};

// SHA-256 fetched from the provider once: OpenSSL 3 looks the algorithm up again on every use of EVP_sha256(),
// which cost about as much as hashing a short key. Kept for the life of the process.
const EVP_MD* fetchedSha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

void prepareDigests() noexcept { (void)fetchedSha256(); }

Digest sha256(ByteView data) {
  Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(pointer(data), data.size(), digest.data(), &length, fetchedSha256(), nullptr) == 1 &&
          length == digest.size());
  return digest;
}

struct Sha256Hasher::State {
  MdContext context{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  require(state_->context != nullptr && EVP_DigestInit_ex(state_->context.get(), fetchedSha256(), nullptr) == 1);
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(ByteView data) {
  require(EVP_DigestUpdate(state_->context.get(), pointer(data), data.size()) == 1);
}

Digest Sha256Hasher::finish() {
  Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) == 1 && length == digest.size());
  require(EVP_DigestInit_ex(state_->context.get(), fetchedSha256(), nullptr) == 1);
  return digest;
}

Digest hmacSha256(ByteView key, ByteView message) {
  Digest digest{};
  unsigned int length = 0;
  require(HMAC(EVP_sha256(), pointer(key), intLength(key.size()), pointer(message), message.size(), digest.data(),
               &length) != nullptr &&
          length == digest.size());
  return digest;
}

void hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::span<std::uint8_t> output) {
  if (output.empty() || output.size() > hkdfMaximumOutput) failCrypto(CryptoError::invalidOutputLength);
  const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  require(kdf != nullptr);
  const std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  require(context != nullptr);
  char digestName[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads them when setting parameters.
  auto octets = [](const char* name, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(pointer(bytes)), bytes.size());
  };
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(context.get(), output.data(), output.size(), parameters) != 1) {
    OPENSSL_cleanse(output.data(), output.size());
    failCrypto(CryptoError::libraryFailure);
  }
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength) {
  if (outputLength == 0 || outputLength > hkdfMaximumOutput) failCrypto(CryptoError::invalidOutputLength);
  Bytes output(outputLength);
  hkdfSha256(inputKeyMaterial, salt, info, output);
  return output;
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(pointer(a), pointer(b), a.size()) == 0;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  constexpr std::size_t publicKeySize = 32;
  constexpr std::size_t signatureSize = 64;
  if (publicKey.size() != publicKeySize || signature.size() != signatureSize) return false;
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  const MdContext context(EVP_MD_CTX_new());
  const bool verified = key != nullptr && context != nullptr &&
                        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                        EVP_DigestVerify(context.get(), signature.data(), signature.size(), pointer(message),
                                         message.size()) == 1;
  // A refused signature leaves an entry in OpenSSL's error queue; the answer is the bool.
  ERR_clear_error();
  return verified;
}

namespace aesGcm {
namespace {

CipherContext gcmContext(ByteView key, ByteView nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  require(context != nullptr);
  require(EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1);
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) == 1);
  require(EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), -1) == 1);
  return context;
}

void addAssociatedData(EVP_CIPHER_CTX* context, ByteView associatedData) {
  // Fed in int-sized pieces: GCM authenticates the concatenation, so the split does not change the tag.
  std::size_t offset = 0;
  while (offset < associatedData.size()) {
    const std::size_t piece = std::min<std::size_t>(associatedData.size() - offset, INT_MAX);
    int written = 0;
    require(EVP_CipherUpdate(context, nullptr, &written, associatedData.data() + offset, static_cast<int>(piece)) ==
            1);
    offset += piece;
  }
}

void transform(EVP_CIPHER_CTX* context, ByteView input, std::uint8_t* output) {
  std::size_t offset = 0;
  while (offset < input.size()) {
    const std::size_t piece = std::min<std::size_t>(input.size() - offset, INT_MAX);
    int written = 0;
    require(EVP_CipherUpdate(context, output + offset, &written, input.data() + offset, static_cast<int>(piece)) ==
                1 &&
            static_cast<std::size_t>(written) == piece);
    offset += piece;
  }
}

}  // namespace

Bytes sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData) {
  if (key.size() != keySize) failCrypto(CryptoError::invalidKeySize);
  if (nonce.size() != nonceSize) failCrypto(CryptoError::invalidNonceSize);
  Bytes box(overhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), box.begin());
  const CipherContext context = gcmContext(key, nonce, true);
  addAssociatedData(context.get(), associatedData);
  std::uint8_t* ciphertext = box.data() + nonceSize;
  transform(context.get(), plaintext, ciphertext);
  int written = 0;
  require(EVP_CipherFinal_ex(context.get(), ciphertext + plaintext.size(), &written) == 1 && written == 0);
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                              ciphertext + plaintext.size()) == 1);
  return box;
}

Bytes seal(ByteView key, ByteView plaintext, ByteView associatedData, RandomSource& random) {
  if (key.size() != keySize) failCrypto(CryptoError::invalidKeySize);
  std::array<std::uint8_t, nonceSize> nonce{};
  random.fill(nonce);
  return sealWithNonce(key, nonce, plaintext, associatedData);
}

Bytes seal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData, RandomSource& random) {
  return seal(key.bytes(), plaintext, associatedData, random);
}

Bytes open(ByteView key, ByteView box, ByteView associatedData) {
  if (key.size() != keySize) failCrypto(CryptoError::invalidKeySize);
  if (box.size() < overhead) failCrypto(CryptoError::sealedBoxTooShort);
  const ByteView nonce = box.first(nonceSize);
  const ByteView ciphertext = box.subspan(nonceSize, box.size() - overhead);
  const ByteView tag = box.last(tagSize);

  const CipherContext context = gcmContext(key, nonce, false);
  addAssociatedData(context.get(), associatedData);
  Bytes plaintext(ciphertext.size());
  // Nothing decrypted from a box that has not authenticated may outlive this call, not even in freed memory.
  auto discard = [&plaintext] { OPENSSL_cleanse(plaintext.data(), plaintext.size()); };
  int written = 0;
  try {
    transform(context.get(), ciphertext, plaintext.data());
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                const_cast<std::uint8_t*>(tag.data())) == 1);
  } catch (...) {
    discard();
    throw;
  }
  if (EVP_CipherFinal_ex(context.get(), plaintext.data() + plaintext.size(), &written) != 1) {
    discard();
    failCrypto(CryptoError::authenticationFailed);
  }
  return plaintext;
}

Bytes open(const SymmetricKey& key, ByteView box, ByteView associatedData) {
  return open(key.bytes(), box, associatedData);
}

struct PreparedKey::State {
  CipherContext encrypt;
  CipherContext decrypt;
};

namespace {

// A context bound to the cipher, the nonce length and the key; each box then only sets its nonce, which keeps
// the expanded key.
CipherContext preparedContext(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  require(context != nullptr);
  require(EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1);
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) == 1);
  require(EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nullptr, -1) == 1);
  return context;
}

}  // namespace

PreparedKey::PreparedKey(const SymmetricKey& key) : state_(std::make_unique<State>()) {
  if (key.bytes().size() != keySize) failCrypto(CryptoError::invalidKeySize);
  struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
  };
  const std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  require(cipher != nullptr);
  state_->encrypt = preparedContext(cipher.get(), key.bytes(), true);
  state_->decrypt = preparedContext(cipher.get(), key.bytes(), false);
}

PreparedKey::PreparedKey(PreparedKey&&) noexcept = default;
PreparedKey& PreparedKey::operator=(PreparedKey&&) noexcept = default;
PreparedKey::~PreparedKey() = default;

Bytes PreparedKey::seal(ByteView plaintext, ByteView associatedData, RandomSource& random) {
  Bytes box(overhead + plaintext.size());
  random.fill(std::span<std::uint8_t>(box.data(), nonceSize));
  EVP_CIPHER_CTX* context = state_->encrypt.get();
  require(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, box.data(), -1) == 1);
  addAssociatedData(context, associatedData);
  std::uint8_t* ciphertext = box.data() + nonceSize;
  transform(context, plaintext, ciphertext);
  int written = 0;
  require(EVP_CipherFinal_ex(context, ciphertext + plaintext.size(), &written) == 1 && written == 0);
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                              ciphertext + plaintext.size()) == 1);
  return box;
}

namespace {

// Opens into any contiguous byte container; on failure it is wiped and left empty.
template <class Container>
void openPrepared(EVP_CIPHER_CTX* context, ByteView box, ByteView associatedData, Container& plaintext) {
  plaintext.clear();
  if (box.size() < overhead) failCrypto(CryptoError::sealedBoxTooShort);
  const ByteView ciphertext = box.subspan(nonceSize, box.size() - overhead);
  const ByteView tag = box.last(tagSize);
  require(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, box.data(), -1) == 1);
  addAssociatedData(context, associatedData);
  plaintext.resize(ciphertext.size());
  auto* output = reinterpret_cast<std::uint8_t*>(plaintext.data());
  auto discard = [&plaintext] {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
  };
  int written = 0;
  try {
    transform(context, ciphertext, output);
    require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                const_cast<std::uint8_t*>(tag.data())) == 1);
  } catch (...) {
    discard();
    throw;
  }
  if (EVP_CipherFinal_ex(context, output + ciphertext.size(), &written) != 1) {
    discard();
    failCrypto(CryptoError::authenticationFailed);
  }
}

}  // namespace

void PreparedKey::open(ByteView box, ByteView associatedData, std::string& plaintext) {
  openPrepared(state_->decrypt.get(), box, associatedData, plaintext);
}

void PreparedKey::open(ByteView box, ByteView associatedData, Bytes& plaintext) {
  openPrepared(state_->decrypt.get(), box, associatedData, plaintext);
}

void PreparedKey::sealInPieces(ByteView plaintext, ByteView associatedData, std::size_t pieceBytes,
                               const std::function<void(std::size_t, ByteView)>& write, RandomSource& random) {
  pieceBytes = std::max<std::size_t>(pieceBytes, tagSize);
  std::array<std::uint8_t, nonceSize> nonce{};
  random.fill(std::span<std::uint8_t>(nonce.data(), nonce.size()));
  EVP_CIPHER_CTX* context = state_->encrypt.get();
  require(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), -1) == 1);
  addAssociatedData(context, associatedData);
  write(0, ByteView(nonce.data(), nonce.size()));
  // Uninitialized on purpose: every byte handed out was written by the cipher first.
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(pieceBytes);
  std::size_t offset = 0;
  while (offset < plaintext.size()) {
    const std::size_t length = std::min(pieceBytes, plaintext.size() - offset);
    transform(context, plaintext.subspan(offset, length), piece.get());
    write(nonceSize + offset, ByteView(piece.get(), length));
    offset += length;
  }
  int written = 0;
  require(EVP_CipherFinal_ex(context, piece.get(), &written) == 1 && written == 0);
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), piece.get()) == 1);
  write(nonceSize + plaintext.size(), ByteView(piece.get(), tagSize));
}

}  // namespace aesGcm

}  // namespace roridud::crypto
