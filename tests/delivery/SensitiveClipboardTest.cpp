#include "delivery/SensitiveClipboard.hpp"

#include <gtest/gtest.h>

#include "base/Hex.hpp"

namespace roridud {
namespace {

TEST(SensitiveClipboardTest, DigestIsPlainSha256OfTheExactUtf8) {
  EXPECT_EQ(hex::encode(SensitiveClipboard::digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex::encode(SensitiveClipboard::digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // é precomposed and decomposed: no normalisation.
  EXPECT_NE(SensitiveClipboard::digest("\xC3\xA9"), SensitiveClipboard::digest("e\xCC\x81"));
}

}  // namespace
}  // namespace roridud
