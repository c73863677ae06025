#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/SensitiveDataFilter.hpp"

namespace roridud {
namespace {

using enum SensitiveDataClass;

TEST(SensitiveDataFilter, FindsEveryClassAndLeavesOrdinaryText) {
  const struct {
    std::string text;
    std::set<SensitiveDataClass> found;
  } cases[] = {
      {"4111111111111111", {paymentCard}},
      {"4111 1111 1111 1111", {paymentCard, phone}},
      {"4111111111111112", {}},
      {"12345678", {phone}},
      {"2026-12-16 18:30", {phone}},
      {"1234567", {}},
      {"skateboarding_tricks", {accessToken}},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz", {accessToken}},
      {"secret: hunter2", {passwordOrSecret}},
      {"the secret is out", {}},
      {"12 Main Street", {address}},
      {"中山路100号", {address}},
      {"-----BEGIN EC PRIVATE KEY-----", {privateKey}},
      {"write to anna@example.org or 13800138000", {email, phone}},
      {"Oat milk in coffee, two sugars", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SensitiveDataFilter::classify(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace roridud
