#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/SecretBytes.hpp"
#include "base/SecretString.hpp"

namespace roridud {
namespace {

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

// A secret leaves its type only through `view`: no copies, no conversion to plain text, no stream output.
static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes> && std::is_nothrow_move_constructible_v<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string> && !std::is_constructible_v<std::string, SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<SecretBytes, Bytes> && !std::is_convertible_v<SecretBytes, ByteView>);
static_assert(!std::is_convertible_v<std::string, SecretString>);  // making a secret is explicit too
static_assert(!Streamable<SecretBytes> && !Streamable<SecretString>);

TEST(SecretBytes, MovesLeaveTheSourceEmptyAndCopiesAreExplicit) {
  SecretBytes first(asBytes("key material"));
  SecretBytes second = std::move(first);
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(toString(second.view()), "key material");
  SecretBytes copied = second.copy();
  EXPECT_EQ(copied, second);
  copied.clear();
  EXPECT_TRUE(copied.empty());
  EXPECT_EQ(toString(second.view()), "key material");

  SecretString token("abc.def");
  SecretString moved = std::move(token);
  EXPECT_TRUE(token.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(token.c_str(), "");
  EXPECT_EQ(moved.view(), "abc.def");
  EXPECT_STREQ(moved.c_str(), "abc.def");
  EXPECT_EQ(moved.prefixedWith("Bearer ").view(), "Bearer abc.def");
  EXPECT_EQ(SecretString().prefixedWith("Bearer ").view(), "Bearer ");
}

TEST(SecretBytes, AdoptingWipesTheBufferTheSecretCameIn) {
  Bytes plain = toBytes("0123456789abcdef0123456789abcdef");
  const std::uint8_t* buffer = plain.data();
  const std::size_t size = plain.size();
  const SecretBytes secret = SecretBytes::adopt(std::move(plain));
  EXPECT_EQ(toString(secret.view()), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move): adopt clears, it does not move
  ASSERT_EQ(plain.data(), buffer);  // clear keeps the allocation, so its former bytes can be inspected
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(buffer[i], 0) << i;

  for (std::string text : {std::string("short"), std::string(100, 'x')}) {
    const std::string expected = text;
    const char* inline_or_heap = text.data();
    const SecretString adopted = SecretString::adopt(std::move(text));
    EXPECT_EQ(adopted.view(), expected);
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(text.data(), inline_or_heap);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(inline_or_heap[i], '\0') << i;
  }
}

TEST(SecretBytes, ComparesByContentAndLength) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false}, {"", "a", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SecretBytes(asBytes(c.a)) == SecretBytes(asBytes(c.b)), c.equal) << c.a << "|" << c.b;
    EXPECT_EQ(SecretString(c.a) == c.b, c.equal) << c.a << "|" << c.b;
    EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal) << c.a << "|" << c.b;
  }
}

}  // namespace
}  // namespace roridud
