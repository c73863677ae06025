#include <gtest/gtest.h>

#include "base/Crypto.hpp"

namespace roridud {
namespace {

// OpenSSL sets itself up on the first thread that digests and keeps an error state for that thread, which the
// tests' task thread does not give back when it ends. The program sets digests up once at launch; so do these
// tests, on the main thread, whichever suite runs alone.
class PreparedDigests final : public ::testing::Environment {
 public:
  void SetUp() override { crypto::prepareDigests(); }
};

[[maybe_unused]] ::testing::Environment* const kPreparedDigests =
    ::testing::AddGlobalTestEnvironment(new PreparedDigests);

}  // namespace
}  // namespace roridud
