#include <gtest/gtest.h>

#include "base/CredentialDetector.hpp"

namespace roridud {
namespace {

TEST(CredentialDetector, CutsSelfEvidentValuesAndKeepsTheRest) {
  const CredentialDetector& detector = CredentialDetector::standard();
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"a ghp_AbCdEfGh12345678 b", "a [c] b"},
      {"k AKIAIOSFODNN7EXAMPLE, glpat-abcdefgh1234", "k [c], [c]"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOiJ.c2lnbmF0dXJl end", "jwt [c] end"},
      {"x -----BEGIN EC PRIVATE KEY----- MHcCAQEE -----END EC PRIVATE KEY----- y", "x [c] y"},
      {"x -----BEGIN PRIVATE KEY----- MHcCAQEE cut short", "x [c]"},
      {"plain words, sk-short, eyJonly", "plain words, sk-short, eyJonly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detector.redactCredentialValues(c.text, "[c]"), c.redacted) << c.text;
    EXPECT_EQ(detector.containsCredential(c.text), std::string_view(c.text) != c.redacted) << c.text;
  }
  EXPECT_TRUE(detector.containsCredential("my password is hunter2"));
  EXPECT_FALSE(detector.containsCredential("the weather is fine"));
}

}  // namespace
}  // namespace roridud
