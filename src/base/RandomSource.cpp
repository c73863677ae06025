#include "base/RandomSource.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/CryptoError.hpp"

namespace roridud::crypto {

Bytes RandomSource::bytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

namespace {

// Threading: stateless; any thread.
class SystemRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t offset = 0;
    while (offset < out.size()) {
      const std::size_t piece = std::min<std::size_t>(out.size() - offset, INT_MAX);
      if (RAND_bytes(out.data() + offset, static_cast<int>(piece)) != 1) {
        ERR_clear_error();
        throw Error<CryptoError>(CryptoError::randomUnavailable);
      }
      offset += piece;
    }
  }
};

}  // namespace

RandomSource& systemRandomSource() {
  static SystemRandomSource source;
  return source;
}

}  // namespace roridud::crypto
