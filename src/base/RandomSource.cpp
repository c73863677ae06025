#include "base/RandomSource.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/CryptoError.hpp"

namespace roridud::crypto {

Bytes RandomSource::bytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

namespace {

// The kernel's generator rather than OpenSSL's: the first RAND_bytes initializes the whole library (its
// configuration, providers and DRBG), which an identifier drawn on the main thread during the launch would pay
// before the loop is idle. Without flags getrandom blocks only until the kernel's pool is first seeded.
// Threading: stateless; any thread.
class SystemRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t offset = 0;
    while (offset < out.size()) {
      const ssize_t read = ::getrandom(out.data() + offset, out.size() - offset, 0);
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) throw Error<CryptoError>(CryptoError::randomUnavailable);
      offset += static_cast<std::size_t>(read);
    }
  }
};

}  // namespace

RandomSource& systemRandomSource() {
  // Never destroyed: a worker thread still drawing an identifier while the process exits must not meet it ended.
  static SystemRandomSource* const source = new SystemRandomSource;
  return *source;
}

}  // namespace roridud::crypto
