/*
 * Checks a JSON value type and the text keys made from JSON-RPC ids, with tables of cases that a
 * loop runs through. The value tests go from text to value, from value to compact text and back,
 * then compare and hash values that are written differently but mean the same. The identifier
 * tests treat key() and value() as inverses: what key() writes must read back equal, and text it
 * would not write must be refused. The tests share two small builders and no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/JSONRPCIdentifier.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using Kind = JSONValue::Kind;

JSONValue num(double value) { return JSONValue::number(value); }
JSONValue str(std::string value) { return JSONValue::string(std::move(value)); }

TEST(JSONValueTest, DecodingTakesTheFirstCaseThatReadsTheElement) {
  struct Case {
    std::string_view text;
    JSONValue expected;
  };
  const Case cases[] = {
      {"1", num(1)},
      {"true", JSONValue::boolean(true)},
      {R"("true")", str("true")},
      {"null", JSONValue()},
      {R"([1,"a",null])", JSONValue::array({num(1), str("a"), JSONValue()})},
      {"9007199254740993", num(9007199254740992.0)},
      {"2.0", num(2)},
      {R"({"a":{"b":[false]}})",
       JSONValue::object({{"a", JSONValue::object({{"b", JSONValue::array({JSONValue::boolean(false)})}})}})},
  };
  for (const auto& c : cases) {
    const JSONValue decoded = JSONValue::parse(c.text);
    EXPECT_EQ(decoded, c.expected) << c.text;
    // The kind is compared on its own so that a quoted "true" is held to being a string and a bare
    // true to being a boolean.
    EXPECT_EQ(decoded.kind(), c.expected.kind()) << c.text;
  }
  EXPECT_EQ(JSONValue::parse("1").kind(), Kind::number);
  EXPECT_EQ(JSONValue::parse(R"("true")").kind(), Kind::string);
  // The largest double is about 1.8e308, so these literals have no finite value. They must throw
  // instead of turning into infinity, also when the number sits deep inside an array and an
  // object.
  EXPECT_THROW((void)JSONValue::parse("1e400"), json::JsonException);
  EXPECT_THROW((void)JSONValue::parse(R"([1,{"a":1e999}])"), json::JsonException);
}

TEST(JSONValueTest, EncodingIsCompactWithIntegersBareAndSlashesEscaped) {
  struct Case {
    JSONValue value;
    std::string text;
  };
  // Whole numbers come out in full digits however large: 1.5e300 is 15 followed by 299 zeros. This
  // differs from json::write, which gives 1e+16 for the double 1e16. Object members come out
  // sorted, so b then a is written a then b.
  const Case cases[] = {
      {num(7), "7"},
      {num(0.5), "0.5"},
      {num(-0.0), "-0"},
      {num(1e20), "100000000000000000000"},
      {num(-0x1p60), "-1152921504606846976"},
      {num(1.5e300), "15" + std::string(299, '0')},
      {num(1e-5), "1e-05"},
      {str("a/b"), R"("a\/b")"},
      {str("Run once: ls /var/log — é"), R"("Run once: ls \/var\/log — é")"},
      {str("q\"\\\n\x01"), R"("q\"\\\n\u0001")"},
      {JSONValue::array({num(1), JSONValue::boolean(false), JSONValue()}), "[1,false,null]"},
      {JSONValue::object({{"b", num(2)}, {"a", str("x")}}), R"({"a":"x","b":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.encoded(), c.text);
  // Read back, every encoding is the value it came from.
  for (const auto& c : cases) EXPECT_EQ(JSONValue::parse(c.value.encoded()), c.value) << c.text;

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Building a value from NaN or infinity does not throw; the refusal comes from encoded(). The
    // bad number sits under a valid sibling and inside an array, so encoding has to look at the
    // whole tree.
    const JSONValue nested = JSONValue::object({{"ok", num(1)}, {"deep", JSONValue::array({num(bad)})}});
    EXPECT_THROW((void)nested.encoded(), json::JsonException);
  }
}

TEST(JSONValueTest, EqualityAndHashingFollowTheCaseAndUnicodeText) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  struct Pair {
    JSONValue a;
    JSONValue b;
    bool equal;
  };
  // The two spellings of é differ in bytes but are canonically equivalent, and they must match as
  // strings and as object keys. A member holding null is not the same as an absent member, and two
  // objects of equal size still differ when their keys do.
  const Pair pairs[] = {
      {JSONValue::object({{"a", num(1)}, {"b", num(2)}}), JSONValue::parse(R"({"b":2,"a":1})"), true},
      {num(0), num(-0.0), true},
      {str(composed), str(decomposed), true},
      {JSONValue::object({{composed, num(1)}}), JSONValue::object({{decomposed, num(1)}}), true},
      {JSONValue::array({num(1), num(2)}), JSONValue::array({num(2), num(1)}), false},
      {num(1), JSONValue::boolean(true), false},
      {str("1"), num(1), false},
      {JSONValue(), JSONValue::boolean(false), false},
      {JSONValue::object({{"a", num(1)}}), JSONValue::object({{"a", num(1)}, {"b", JSONValue()}}), false},
      {JSONValue::object({{"a", num(1)}, {"b", num(2)}}), JSONValue::object({{"a", num(1)}, {"c", num(2)}}), false},
  };
  for (const auto& [a, b, equal] : pairs) {
    EXPECT_EQ(a == b, equal) << a.value().dump() << " vs " << b.value().dump();
    EXPECT_EQ(b == a, equal);
    if (equal) {
      // Equal values need equal hashes, or a hash set would miss one when asked for the other.
      // Unequal values may collide, so nothing is asserted for them.
      EXPECT_EQ(a.hash(), b.hash()) << a.value().dump();
    }
  }
  const JSONValue nan = num(std::nan(""));
  // Both sides are the same object here, so equality may not take a shortcut on identity.
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(JSONValue::array({nan}) == JSONValue::array({nan}));

  const std::unordered_set<JSONValue> set{str(composed), num(0), JSONValue::parse(R"({"x":[1,2]})")};
  EXPECT_TRUE(set.contains(str(decomposed)));
  EXPECT_TRUE(set.contains(num(-0.0)));
  EXPECT_TRUE(set.contains(JSONValue::object({{"x", JSONValue::array({num(1), num(2)})}})));
  EXPECT_FALSE(set.contains(JSONValue::parse(R"({"x":[2,1]})")));
}

TEST(JSONRPCIdentifierTest, KeysOfIds) {
  // 512 bytes: 170 groups of "aaa" and a last "aa".
  const std::string longest(512, 'a');
  std::string longestKey = "s:";
  for (int i = 0; i < 170; ++i) longestKey += "YWFh";
  longestKey += "YWE=";
  struct Case {
    JSONValue id;
    std::optional<std::string> key;
  };
  // The n: and s: prefixes keep the number 1 and the string "1" apart. Numbers must be whole and
  // within 2^53 - 1 either way: 2^53 + 1 rounds to the double 2^53, so from there on different ids
  // could share a key.
  const Case cases[] = {
      {num(1), "n:1"},
      {num(-0.0), "n:0"},
      {num(5.0), "n:5"},
      {num(-9007199254740991.0), "n:-9007199254740991"},
      {num(9007199254740991.0), "n:9007199254740991"},
      {num(1.5), std::nullopt},
      {num(9007199254740992.0), std::nullopt},
      {num(-9007199254740992.0), std::nullopt},
      {num(std::nan("")), std::nullopt},
      {num(std::numeric_limits<double>::infinity()), std::nullopt},
      {str(""), "s:"},
      {str("req/1"), "s:cmVxLzE="},
      {str("é"), "s:w6k="},
      {str(longest), longestKey},
      {str(longest + "a"), std::nullopt},
      {JSONValue(), std::nullopt},
      {JSONValue::boolean(true), std::nullopt},
      {JSONValue::array({num(1)}), std::nullopt},
      {JSONValue::object({{"id", num(1)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONRPCIdentifier::key(c.id), c.key) << c.id.value().dump();
    if (c.key) {
      const auto back = JSONRPCIdentifier::value(*c.key);
      ASSERT_TRUE(back.has_value()) << *c.key;
      // Equality is what is promised here, not identical bits: -0.0 is written as n:0 and comes
      // back as 0, which compares equal.
      EXPECT_EQ(*back, c.id) << *c.key;
      EXPECT_EQ(JSONRPCIdentifier::key(*back), c.key);
    }
  }
}

TEST(JSONRPCIdentifierTest, ValueRefusesEveryKeyTheWriterWouldNotWrite) {
  // An id must have a single key, so other spellings of a number are refused: leading zeros, a
  // plus sign, minus zero, a fraction or spaces. So are numbers beyond 2^53 - 1, unknown prefixes,
  // and Base64 with its padding missing or a line break inside.
  const std::string_view refused[] = {
      "n:", "n:-", "n:007", "n:+7", "n:-0", "n:1.0", "n: 1", "n:1 ", "n:9007199254740992", "n:-9007199254740992",
      "n:99999999999999999999", "x:1", "", "s:YQ", "s:YQ=", "s:YW\nFh", "s:QR==", "s:/w==", "s:wA==",
  };
  for (const auto key : refused) EXPECT_FALSE(JSONRPCIdentifier::value(key).has_value()) << key;
  EXPECT_EQ(JSONRPCIdentifier::value("n:-42"), num(-42));
  EXPECT_EQ(JSONRPCIdentifier::value("s:"), str(""));
  // 513 bytes of Base64 text decode past the bound even though the text itself is short enough.
  std::string tooLong = "s:";
  // The 171 groups make 684 characters, as many as the Base64 of the longest accepted string, yet
  // they decode to 171 * 3 = 513 bytes. A check on text length alone would let this through.
  for (int i = 0; i < 171; ++i) tooLong += "YWFh";
  EXPECT_FALSE(JSONRPCIdentifier::value(tooLong).has_value());
}

}  // namespace
}  // namespace roridud
