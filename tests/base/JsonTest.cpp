/*
 * Checks the JSON writer, the parser and the typed readers on top of them, using tables that pair
 * an input with the expected text, value or error code. Text and values also go round in both
 * directions, so that writer and parser are held to each other. Calls that must fail run through
 * thrownBy, which hands back the exception for its code or message to be compared. The reading
 * tests use a fixture that parses the same document afresh for each test, and the last test looks
 * up a member straight from text without a parse.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "base/Json.hpp"

namespace roridud {
namespace {

using json::JsonError;
using json::JsonException;
using json::Value;

// Runs `action` and returns the error it threw, failing the test when it threw none.
std::optional<JsonException> thrownBy(const std::function<void()>& action) {
  // Other exception types are not caught here; they reach the test framework, which reports the
  // test as failed.
  try {
    action();
  } catch (const JsonException& error) {
    return error;
  }
  // This records a failure but does not stop the test, so callers assert on the result before they
  // dereference it.
  ADD_FAILURE() << "no JsonException thrown";
  return std::nullopt;
}

// --- Writer ------------------------------------------------------------------------------------------------

TEST(JsonWriter, WritesScalarsNumbersAndStringsCanonically) {
  struct Case {
    Value value;
    std::string_view expected;
  };
  // Doubles from 0.0001 up to 2^53 in magnitude are written as plain decimals, and those outside,
  // apart from zero, get an exponent of at least two digits. So 1e15 is written out in full, while
  // 2^53 + 2 becomes 9.007199254740994e+15. Keys are ordered by their raw bytes, before escaping:
  // "a/" precedes "a10" because a slash is 0x2F and the digit 1 is 0x31. Sorting the escaped text
  // would compare a backslash, 0x5C, and put it after "aB".
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      // Integers exactly, across the whole 64-bit range.
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      // Doubles: shortest round-trip digits; integral values lose their ".0".
      {1.0, "1"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {787507200.123, "787507200.123"},
      {1e15, "1000000000000000"},
      {12345000000000.0, "12345000000000"},
      {0x1p53, "9007199254740992"},  // the last magnitude written in decimal
      {0x1p53 + 2, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {-2.5e100, "-2.5e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0001, "0.0001"},  // the smallest magnitude written in decimal
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-10, "1.5e-10"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Strings: Foundation's escapes, lowercase \u00xx for other controls, everything else as raw UTF-8.
      {"", R"("")"},
      {"a/b", R"("a\/b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é 中 😀 \u2028", "\"é 中 😀 \u2028\""},
      // Containers: compact, members in byte order of their keys at every depth.
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {Value::parse(R"({"b":[1,{"d":null,"c":"x"}],"a":{}})"), R"({"a":{},"b":[1,{"c":"x","d":null}]})"},
      {Value::parse(R"({"z":1,"é":2,"Z":3,"a":4,"aB":5,"ab":6,"a2":7,"a10":8,"a/":9})"),
       R"({"Z":3,"a":4,"a\/":9,"a10":8,"a2":7,"aB":5,"ab":6,"z":1,"é":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.value), c.expected) << c.value.dump();
  }
}

TEST(JsonWriter, LeavesSlashesUnescapedOnlyWhenAsked) {
  // The slashes sit in both a key and a value, because the option has to govern the two alike.
  const Value value = {{"url/path", "https://example.com/a?b=c/d"}, {"n", 1}};
  EXPECT_EQ(json::write(value), R"({"n":1,"url\/path":"https:\/\/example.com\/a?b=c\/d"})");
  EXPECT_EQ(json::write(value, {.escapeSlashes = false}), R"({"n":1,"url/path":"https://example.com/a?b=c/d"})");
}

TEST(JsonWriter, RefusesValuesWithoutAJsonForm) {
  struct Case {
    Value value;
    JsonError expected;
  };
  // One bad part makes the whole write fail, even when it lies deep inside a container. Keys are
  // checked as UTF-8 just like string values. Binary is a kind that nlohmann's values can hold but
  // JSON has no form for.
  const Case cases[] = {
      {std::nan(""), JsonError::nonFiniteNumber},
      {Value::array({1, Value::object({{"x", std::numeric_limits<double>::infinity()}})}), JsonError::nonFiniteNumber},
      {-std::numeric_limits<double>::infinity(), JsonError::nonFiniteNumber},
      {"\xff", JsonError::invalidUtf8},
      {"ok\xc3", JsonError::invalidUtf8},           // truncated sequence
      {"\xc0\xaf", JsonError::invalidUtf8},         // overlong "/"
      {"\xed\xa0\x80", JsonError::invalidUtf8},     // encoded surrogate
      {"\xf4\x90\x80\x80", JsonError::invalidUtf8}, // above U+10FFFF
      {Value::object({{"\x80", 1}}), JsonError::invalidUtf8},
      {Value::binary({1, 2}), JsonError::unwritableValue},
  };
  for (const auto& c : cases) {
    const auto error = thrownBy([&] { (void)json::write(c.value); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.expected);
  }
}

TEST(JsonWriter, DoublesReadBackToTheSameBits) {
  std::mt19937_64 random(20010101);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the full range of exponents, subnormal numbers included,
    // where random decimal values would cluster. One exponent in 2048 stands for infinity or NaN,
    // so about ten of the 20000 rounds are skipped.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = json::write(value);
    // A whole double such as 1.0 is written as 1 and may come back as an integer, so the result is
    // read through as<double>.
    const double back = json::as<double>(json::parse(text));
    // Bits are compared because == would take -0.0 and 0.0 for the same number.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(JsonWriter, WrittenDocumentsParseBackEqual) {
  const Value record = Value::parse(R"({"id":"r/1","owner":{"rawValue":"owner_é"},"createdAt":787507200.5,
      "count":18446744073709551615,"delta":-9223372036854775808,"tags":["a","\u0001",""],"flag":false,"none":null})");
  // An escaped and a bare slash mean the same character, so both settings must give back the same
  // record.
  for (bool escapeSlashes : {true, false}) {
    EXPECT_EQ(json::parse(json::write(record, {.escapeSlashes = escapeSlashes})), record);
  }
}

// --- Parser ------------------------------------------------------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParser, StrictModeRefusesWhatRfc8259AndOurRulesRefuse) {
  struct Case {
    std::string text;
    JsonError expected;
  };
  // Some rows settle which error wins. A lone surrogate escape is invalidUtf8 although the text
  // itself is plain ASCII, while a raw control character is malformed. The last row is both too
  // deep and never closed, and tooDeep must be reported, so the bound applies on the way down and
  // not after a full parse. Rows with a zero byte pass an explicit length, since the string would
  // otherwise end there.
  const Case cases[] = {
      {R"({"a":1,"a":2})", JsonError::duplicateKey},
      {R"({"a":{"b":1},"a":{"b":1}})", JsonError::duplicateKey},
      {R"({"x":[1,{"y":{"c":1,"d":2,"c":3}}]})", JsonError::duplicateKey},
      {R"({"\u0061":1,"a":2})", JsonError::duplicateKey},  // the same key behind an escape
      {"1 2", JsonError::trailingBytes},
      {"{} x", JsonError::trailingBytes},
      {"[1]]", JsonError::trailingBytes},
      {std::string("{}\0", 3), JsonError::trailingBytes},
      {std::string("[1\0]", 4), JsonError::malformed},
      {"", JsonError::malformed},
      {"   ", JsonError::malformed},
      {"[1,]", JsonError::malformed},
      {"{'a':1}", JsonError::malformed},
      {"[1", JsonError::malformed},
      {"NaN", JsonError::malformed},
      {"[01]", JsonError::malformed},
      {"// note\n1", JsonError::malformed},
      {"[1 2]", JsonError::malformed},
      {R"({"a" 1})", JsonError::malformed},
      {"tru", JsonError::malformed},
      {"-", JsonError::malformed},
      {"[1.]", JsonError::malformed},
      {"[.5]", JsonError::malformed},
      {"[1e+]", JsonError::malformed},
      {"[+1]", JsonError::malformed},
      {R"("\x")", JsonError::malformed},
      {R"("\u12g4")", JsonError::malformed},
      {R"("\ud800\u0041")", JsonError::invalidUtf8},
      {"\"\x01\"", JsonError::malformed},     // raw control character in a string
      {"\xEF\xBB\xBF{}", JsonError::malformed},  // byte-order mark
      {"\"\xff\"", JsonError::invalidUtf8},
      {"\"\xc3\"", JsonError::invalidUtf8},
      {"\"\xc0\xaf\"", JsonError::invalidUtf8},
      {"\"\xed\xa0\x80\"", JsonError::invalidUtf8},
      {R"("\ud800")", JsonError::invalidUtf8},
      {R"("\udc00\ud800")", JsonError::invalidUtf8},
      {"{\"\xff\":1}", JsonError::invalidUtf8},
      {"1e400", JsonError::outOfRange},
      {nested(513), JsonError::tooDeep},
      {std::string(600, '[') + "{\"a\":" + std::string(600, '['), JsonError::tooDeep},
  };
  for (const auto& c : cases) {
    const auto error = thrownBy([&] { (void)json::parse(c.text); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->code(), c.expected) << c.text;
  }
}

// Strings are scanned several bytes at a time: a special byte must be seen wherever it falls in a block.
TEST(JsonParser, SeesEverySpecialByteInLongStrings) {
  // The filler before and after adds up to 19 bytes, so the tested character starts at each offset
  // from 0 to 19 while the total filler stays the same.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a');
    const std::string after(19 - at, 'z');
    EXPECT_EQ(json::parse("\"" + before + "\\n" + after + "\""), Value(before + "\n" + after)) << at;
    EXPECT_EQ(json::parse("\"" + before + "\\\"" + after + "\""), Value(before + "\"" + after)) << at;
    EXPECT_EQ(json::parse("\"" + before + "é" + after + "\""), Value(before + "é" + after)) << at;
    // Here the closing quote is the byte that moves. A scan that ran past it would join the two
    // strings or lose the second.
    EXPECT_EQ(json::parse("[\"" + before + "\",\"" + after + "\"]"), Value::array({before, after})) << at;
    for (const auto& [bad, code] : {std::pair{std::string("\x1f"), JsonError::malformed},
                                    std::pair{std::string("\xff"), JsonError::invalidUtf8}}) {
      const auto error = thrownBy([&] { (void)json::parse("\"" + before + bad + after + "\""); });
      ASSERT_TRUE(error) << at;
      EXPECT_EQ(error->code(), code) << at;
    }
  }
}

TEST(JsonParser, ReportsTheRepeatedKeyByName) {
  const auto error = thrownBy([] { (void)json::parse(R"({"outer":{"inner":1,"inner":2}})"); });
  ASSERT_TRUE(error);
  // The message names the innermost key that repeats, without the path of the objects around it.
  EXPECT_EQ(error->message(), R"(a JSON object repeats a key (key "inner"))");
}

TEST(JsonParser, KeepsNumberKindsAndDecodesEscapes) {
  // The document starts with a space and ends in a carriage return, a newline and a tab, so it
  // also shows that whitespace around the value is accepted.
  const Value value = json::parse(
      " {\"i\":-9223372036854775808,\"u\":18446744073709551615,\"f\":1.5,\"w\":1.0,\"s\":\"\\u00e9\\/\\ud83d\\ude00\"}\r\n\t");
  EXPECT_TRUE(value["i"].is_number_integer());
  EXPECT_EQ(value["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // This value is above the signed 64-bit maximum, so it needs the unsigned kind; the negative one
  // above needs the signed kind.
  EXPECT_TRUE(value["u"].is_number_unsigned());
  EXPECT_EQ(value["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(value["f"].is_number_float());
  EXPECT_TRUE(value["w"].is_number_integer());  // a whole number, whatever its spelling
  EXPECT_EQ(value["s"], "é/😀");
  // Depth 512 is the last one accepted, as 513 is refused in the strict table. The comparison
  // matters less than both parses finishing without an exception.
  EXPECT_EQ(json::parse(nested(512)), json::parse(nested(512)));
}

// Integers are read from the literal's text, never from the double it rounds to; what the writer writes reads
// back to the same number of the same kind, negative zero included.
TEST(JsonParser, ReadsIntegersFromTheLiteralText) {
  using std::int64_t, std::uint64_t;
  struct Exact {
    std::string_view text;
    int64_t expected;
  };
  // The exponent is applied to the digits: 12300e-2 drops two zeros and gives 123, and 2.5e1 gives
  // 25. Minus zero is a special case. Written as -0 it parses to a double to keep its sign, yet it
  // still reads as the integer 0, where other whole doubles are refused.
  const Exact exact[] = {
      {"9007199254740993.0", 9007199254740993},  // the double would be 2^53
      {"-9007199254740993.000", -9007199254740993},
      {"2.0", 2},
      {"1e2", 100},
      {"2.5e1", 25},
      {"12300e-2", 123},
      {"-0", 0},
      {"-0.0", 0},
      {"0e7", 0},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(json::as<int64_t>(json::parse(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(json::as<uint64_t>(json::parse("18446744073709551615.0")), std::numeric_limits<uint64_t>::max());

  struct Refused {
    std::string_view text;
    JsonError expected;
  };
  // A fraction counts even when a double could not hold it, as in 1.0000000000000000001. 1e30 has
  // no fraction but exceeds 64 bits, so it is out of range and not a non-integer.
  const Refused refused[] = {
      {"1.0000000000000000001", JsonError::notInteger},  // the double would be 1
      {"9007199254740993.5", JsonError::notInteger},     // the double would be whole
      {"4503599627370496.5", JsonError::notInteger},
      {"-1.5", JsonError::notInteger},
      {"1e-1", JsonError::notInteger},
      {"18446744073709551616.0", JsonError::outOfRange},
      {"1e30", JsonError::outOfRange},
  };
  for (const auto& c : refused) {
    const auto error = thrownBy([&] { (void)json::as<int64_t>(json::parse(c.text)); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->code(), c.expected) << c.text;
  }
  // A literal too small for a double is refused like one too large, rather than read as zero.
  for (std::string_view text : {"1e-400", "-1e-400"}) {
    const auto error = thrownBy([&] { (void)json::parse(text); });
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->code(), JsonError::outOfRange) << text;
  }
}

TEST(JsonParser, WrittenNumbersReadBackToTheSameText) {
  const Value negativeZero = json::parse(json::write(-0.0));
  ASSERT_TRUE(negativeZero.is_number_float());
  EXPECT_TRUE(std::signbit(json::as<double>(negativeZero)));
  // The kind has to survive as well as the number. 1e16 is written as 1e+16; if that were read
  // back as an integer, the second write would give 10000000000000000 and the texts would differ.
  for (const Value& value : {Value(-0.0), Value(1e16), Value(0x1p60), Value(0x1p53 + 2), Value(1.5e-10),
                             Value(std::numeric_limits<double>::denorm_min()), Value(-2.2250738585072014e-308),
                             Value(-2.5e100), Value(std::numeric_limits<std::int64_t>::min())}) {
    const std::string once = json::write(value);
    EXPECT_EQ(json::write(json::parse(once)), once);
  }
  // A non-canonical literal settles after one write.
  for (std::string_view text : {"9007199254740993.0", "-0.0", "1.0000000000000000001", "2.50e1"}) {
    // The first write may change the spelling, as 2.50e1 becomes 25. What must hold is that a
    // second pass changes nothing more.
    const std::string once = json::write(json::parse(text));
    EXPECT_EQ(json::write(json::parse(once)), once) << text;
  }
}

TEST(JsonParser, DepthBoundIsTheCallers) {
  // In strict mode containers count towards the depth and the scalar inside them does not. The
  // array and object in the first text make two levels, while the empty array in the second opens
  // a third and is refused.
  const json::ParseOptions shallow{.maximumDepth = 2};
  EXPECT_NO_THROW((void)json::parse(R"([{"a":1}])", shallow));
  const auto error = thrownBy([&] { (void)json::parse(R"([{"a":[]}])", shallow); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), JsonError::tooDeep);
}

TEST(JsonParser, LenientModeKeepsTheLastRepeatedKeyAndSkipsAByteOrderMark) {
  const json::ParseOptions lenient{.mode = json::ParseMode::lenient};
  const Value value = json::parse("\xEF\xBB\xBF" R"({"a":1,"b":{"c":[1],"c":{"d":2}},"a":3})", lenient);
  // The later value replaces the earlier one whole: the array under c gives way to the object, and
  // nothing is merged.
  EXPECT_EQ(json::write(value), R"({"a":3,"b":{"c":{"d":2}}})");
  // Leniency ends there: trailing bytes, nesting beyond 512 levels and invalid UTF-8 still throw.
  for (const std::string& text : {std::string("{} x"), nested(513), std::string("\"\xff\"")}) {
    EXPECT_THROW((void)json::parse(text, lenient), JsonException) << text;
  }
}

// What a signed document adds to the strict rules, each against a text that strict mode reads; and the value
// bound, which every mode honours.
TEST(JsonParser, SignedDocumentModeNarrowsTheStrictRules) {
  const json::ParseOptions signedDocument{.mode = json::ParseMode::signedDocument, .maximumDepth = 2};
  // Whole numbers spelled with a fraction or an exponent are refused here, although strict mode
  // reads them. Keys count as repeated when they are canonically equivalent, so é as one code
  // point clashes with e plus a combining accent, though their bytes differ.
  const std::pair<std::string, JsonError> refused[] = {
      {"1.0", JsonError::malformed},
      {"[2e0]", JsonError::malformed},
      {"{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", JsonError::duplicateKey},
      {"{\"K\":1,\"\xE2\x84\xAA\":2}", JsonError::duplicateKey},  // KELVIN SIGN is canonically K
      {"[[1]]", JsonError::tooDeep},
  };
  for (const auto& [text, code] : refused) {
    const auto error = thrownBy([&] { (void)json::parse(text, signedDocument); });
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->code(), code) << text;
  }
  for (const std::string& text : {std::string("{\"\xC3\xA9\":1,\"e\xCC\x81\":2}"), std::string("[[1]]"), std::string("1.0")}) {
    EXPECT_NO_THROW((void)json::parse(text, {.maximumDepth = 2})) << text;
  }
  // In this mode a scalar takes up a level too. [[1]] needs three levels and was refused above
  // with a bound of 2, while [[]] needs two and passes.
  EXPECT_EQ(json::parse("[[]]", signedDocument), Value::parse("[[]]"));
  // Twenty nines exceed the unsigned 64-bit maximum. The literal has no fraction or exponent, so
  // it is still accepted, and as a double it rounds to 1e20.
  EXPECT_EQ(json::parse("99999999999999999999", signedDocument).get<double>(), 1e20);

  // Containers and scalars both count, but keys do not: the object, its array, 1 and 2 make
  // exactly four. The empty object under b is the fifth and goes over the bound.
  const json::ParseOptions fourValues{.maximumValues = 4};
  EXPECT_NO_THROW((void)json::parse(R"({"a":[1,2]})", fourValues));
  const auto error = thrownBy([&] { (void)json::parse(R"({"a":[1,2],"b":{}})", fourValues); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), JsonError::tooManyValues);
}

TEST(JsonParser, ParsesBytes) {
  const Bytes bytes = toBytes(R"({"a":[true]})");
  EXPECT_EQ(json::parse(ByteView(bytes)), Value::parse(R"({"a":[true]})"));
}

// --- Key sets and typed reading ----------------------------------------------------------------------------

TEST(JsonKeys, DemandsTheExactKeySet) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // the message, or nullopt when the keys are right
  };
  // With two stray keys the message names d although z comes first in the text. A value that is
  // not an object fails before any key is looked at, so its message names none.
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"b":null,"c":3})", std::nullopt},  // a null member is present; optional "c" may be there
      {R"({"b":2})", R"(a required JSON key is missing (key "a"))"},
      {R"({})", R"(a required JSON key is missing (key "a"))"},
      {R"({"a":1,"b":2,"z":3,"d":4})", R"(a JSON object has an unexpected key (key "d"))"},
      {R"({"b":2,"x":1})", R"(a required JSON key is missing (key "a"))"},  // missing before stray
      {R"([1])", "a JSON value has the wrong type"},
  };
  static constexpr std::string_view required[] = {"a", "b"};
  for (const auto& c : cases) {
    const Value value = json::parse(c.text);
    if (!c.error) {
      // The required keys are given as a named array wrapped in Keys here and as a braced list
      // further down, which covers both ways of calling.
      EXPECT_NO_THROW(json::requireExactKeys(value, json::Keys(required), {"c"})) << c.text;
      continue;
    }
    const auto error = thrownBy([&] { json::requireExactKeys(value, {"a", "b"}, {"c"}); });
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->message(), *c.error) << c.text;
  }
}

// Holds one document whose numbers sit on the borders of the integer types: "over" is 2^63, one
// past the signed maximum, and "beyond" is 2^64, one past the unsigned maximum. "bad64" is the
// text of "data" without its padding. The document is const and parsed again for each test, so no
// test can disturb another.
class JsonReading : public ::testing::Test {
 protected:
  const Value document = json::parse(R"({
    "i": 42, "neg": -5, "u300": 300, "i64max": 9223372036854775807, "over": 9223372036854775808,
    "min": -9223372036854775808, "umax": 18446744073709551615, "beyond": 18446744073709551616,
    "frac": 1.5, "negfrac": -0.5, "whole": 2.0, "huge": 1e30,
    "s": "text", "b": true, "n": null, "arr": [1], "obj": {"k": 1},
    "date": -12.25, "data": "Zm9vYg==", "bad64": "Zm9vYg"
  })");
};

TEST_F(JsonReading, IntegersRefuseFractionsAndOutOfRangeValues) {
  using std::int64_t, std::uint64_t;
  EXPECT_EQ(json::get<int64_t>(document, "i"), 42);
  EXPECT_EQ(json::get<int>(document, "neg"), -5);
  EXPECT_EQ(json::get<int64_t>(document, "min"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json::get<int64_t>(document, "i64max"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(json::get<uint64_t>(document, "umax"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(json::get<uint64_t>(document, "over"), uint64_t{1} << 63);
  EXPECT_EQ(json::get<int64_t>(document, "whole"), 2);
  EXPECT_EQ(json::get<std::uint16_t>(document, "u300"), 300);

  struct Case {
    const char* name;
    std::function<void()> read;
    JsonError expected;
  };
  // Range is judged before wholeness for doubles. 2^63 as a signed integer is outOfRange, while
  // 2.0 and -2^63 would fit and are therefore notInteger. Narrow types refuse instead of wrapping:
  // 300 in eight bits would become 44. A boolean is not taken as 0 or 1, and a null member is
  // wrongType where an absent one is missingKey.
  const Case cases[] = {
      {"frac as int64", [&] { (void)json::get<int64_t>(document, "frac"); }, JsonError::notInteger},
      {"negfrac as uint64", [&] { (void)json::get<uint64_t>(document, "negfrac"); }, JsonError::notInteger},
      {"huge as int64", [&] { (void)json::get<int64_t>(document, "huge"); }, JsonError::outOfRange},
      {"huge as uint64", [&] { (void)json::get<uint64_t>(document, "huge"); }, JsonError::outOfRange},
      {"over as int64", [&] { (void)json::get<int64_t>(document, "over"); }, JsonError::outOfRange},
      {"umax as int64", [&] { (void)json::get<int64_t>(document, "umax"); }, JsonError::outOfRange},
      {"beyond as uint64", [&] { (void)json::get<uint64_t>(document, "beyond"); }, JsonError::outOfRange},
      // A double is never an integer reading, however whole: its literal may have had a fraction.
      {"-2^63 double as int64", [&] { (void)json::as<int64_t>(Value(-0x1p63)); }, JsonError::notInteger},
      {"2.0 double as int64", [&] { (void)json::as<int64_t>(Value(2.0)); }, JsonError::notInteger},
      {"2^63 double as int64", [&] { (void)json::as<int64_t>(Value(0x1p63)); }, JsonError::outOfRange},
      {"2^64 double as uint64", [&] { (void)json::as<uint64_t>(Value(0x1p64)); }, JsonError::outOfRange},
      {"neg as uint64", [&] { (void)json::get<uint64_t>(document, "neg"); }, JsonError::outOfRange},
      {"neg as uint8", [&] { (void)json::as<std::uint8_t>(Value(-1)); }, JsonError::outOfRange},
      {"u300 as uint8", [&] { (void)json::get<std::uint8_t>(document, "u300"); }, JsonError::outOfRange},
      {"i64max as int32", [&] { (void)json::get<std::int32_t>(document, "i64max"); }, JsonError::outOfRange},
      {"string as int", [&] { (void)json::get<int>(document, "s"); }, JsonError::wrongType},
      {"bool as int", [&] { (void)json::get<int>(document, "b"); }, JsonError::wrongType},
      {"null as int", [&] { (void)json::get<int>(document, "n"); }, JsonError::wrongType},
      {"missing int", [&] { (void)json::get<int>(document, "absent"); }, JsonError::missingKey},
  };
  for (const auto& c : cases) {
    const auto error = thrownBy(c.read);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), c.expected) << c.name;
  }
}

TEST_F(JsonReading, OtherTypesAndErrorsNamingTheKey) {
  EXPECT_EQ(json::get<double>(document, "i"), 42.0);
  // 2^64 - 1 has no exact double and rounds up to 2^64. Reading as a double accepts that loss,
  // which integer readings do not.
  EXPECT_EQ(json::get<double>(document, "umax"), 0x1p64);
  EXPECT_EQ(json::get<double>(document, "frac"), 1.5);
  EXPECT_EQ(json::get<std::string>(document, "s"), "text");
  EXPECT_TRUE(json::get<bool>(document, "b"));
  EXPECT_EQ(json::get<Date>(document, "date"), Date{-12.25});
  // A date may be written as a whole number, so an integer member is as good as a fractional one.
  EXPECT_EQ(json::get<Date>(document, "i"), Date{42});
  EXPECT_EQ(json::get<Bytes>(document, "data"), toBytes("foob"));
  EXPECT_EQ(json::getArray(document, "arr").size(), 1u);
  EXPECT_EQ(json::get<int>(json::getObject(document, "obj"), "k"), 1);
  // member() hands back a present null as a value, whereas optionalMember() gives a null pointer
  // for the same key.
  EXPECT_TRUE(json::member(document, "n").is_null());

  struct Case {
    std::function<void()> read;
    std::string_view message;
  };
  // The message carries the key of the member that failed, so a caller can tell which field was
  // bad. In the last row the key is looked up in an array, where the container itself has the
  // wrong type, and no key is named. Badly encoded Base64 is told apart from a member that is not
  // a string at all.
  const Case cases[] = {
      {[&] { (void)json::get<double>(document, "s"); }, R"(a JSON value has the wrong type (key "s"))"},
      {[&] { (void)json::get<std::string>(document, "i"); }, R"(a JSON value has the wrong type (key "i"))"},
      {[&] { (void)json::get<bool>(document, "n"); }, R"(a JSON value has the wrong type (key "n"))"},
      {[&] { (void)json::get<Date>(document, "s"); }, R"(a JSON value has the wrong type (key "s"))"},
      {[&] { (void)json::get<Bytes>(document, "bad64"); }, R"(a JSON string is not valid Base64 (key "bad64"))"},
      {[&] { (void)json::get<Bytes>(document, "i"); }, R"(a JSON value has the wrong type (key "i"))"},
      {[&] { (void)json::getArray(document, "obj"); }, R"(a JSON value has the wrong type (key "obj"))"},
      {[&] { (void)json::getObject(document, "arr"); }, R"(a JSON value has the wrong type (key "arr"))"},
      {[&] { (void)json::get<int>(document, "absent"); }, R"(a required JSON key is missing (key "absent"))"},
      {[&] { (void)json::get<int>(document, "over"); }, R"(a JSON number is out of range (key "over"))"},
      {[&] { (void)json::get<int>(json::getArray(document, "arr"), "k"); }, "a JSON value has the wrong type"},
  };
  for (const auto& c : cases) {
    const auto error = thrownBy(c.read);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->message(), c.message);
  }
}

TEST_F(JsonReading, NullOptionalCountsAsMissing) {
  EXPECT_EQ(json::getOptional<int>(document, "n"), std::nullopt);
  EXPECT_EQ(json::getOptional<int>(document, "absent"), std::nullopt);
  EXPECT_EQ(json::getOptional<int>(document, "i"), 42);
  EXPECT_EQ(json::optionalMember(document, "n"), nullptr);
  EXPECT_NE(json::optionalMember(document, "arr"), nullptr);
  // Optional excuses a missing or null member but not a bad one: a fraction read as an integer
  // still throws and does not turn into nullopt.
  const auto error = thrownBy([&] { (void)json::getOptional<int>(document, "frac"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), JsonError::notInteger);
}

TEST(JsonFoundationForms, DatesAndDataRoundTrip) {
  // Dates are stored as seconds from the start of 2001 in UTC, which is 978307200 in Unix time, so
  // one second later is written as 1 and earlier moments are negative. Empty data becomes an empty
  // string and not null, so it can be told from a missing member.
  const Value record = {{"at", json::fromDate(Date{-0.5})},
                        {"created", json::fromDate(Date::fromUnixSeconds(978307200.0 + 1.0))},
                        {"payload", json::fromData(Bytes{0xfb, 0xff})},
                        {"empty", json::fromData(Bytes{})}};
  const std::string text = json::write(record);
  EXPECT_EQ(text, R"({"at":-0.5,"created":1,"empty":"","payload":"+\/8="})");
  const Value back = json::parse(text);
  EXPECT_EQ(json::get<Date>(back, "at"), Date{-0.5});
  EXPECT_EQ(json::get<Date>(back, "created"), Date{1});
  EXPECT_EQ(json::get<Bytes>(back, "payload"), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(json::get<Bytes>(back, "empty"), Bytes{});
}

// A member told without a parse: only where the text leaves no doubt, else nothing (and a parse decides).
TEST(JsonPlainStringMember, FindsATopLevelStringOnlyWhereTheTextLeavesNoDoubt) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> found;
  };
  // Nested members and text inside strings do not count as matches. An escape in the wanted value
  // gives nothing, since the answer is the bare text between the quotes. An escape in a key also
  // gives nothing, even with a plain match after it, because the escaped key may spell the same
  // name. The last repeat decides, so a final null cancels an earlier string. Trailing or unclosed
  // text gives nothing too, which means a match is not returned before the rest has been looked
  // at.
  const Case cases[] = {
      {R"({"content":"x","sourceID":"local-personal","updatedAt":2})", "local-personal"},
      {R"( { "a" : [1, {"sourceID":"inner"}, "]"] , "sourceID" : "outer" } )", "outer"},
      // Quotes and braces inside other strings are stepped over, escaped or not.
      {R"({"provenance":"{\"sourceID\":\"fake\"}\\","sourceID":"real"})", "real"},
      // A lenient parse keeps the last of repeated keys.
      {R"({"sourceID":"first","sourceID":"second"})", "second"},
      {R"({"sourceID":"first","sourceID":null})", std::nullopt},
      {R"({"sourceID":"needs\/a parse"})", std::nullopt},
      {R"({"source\u0049D":"disguised","sourceID":"plain"})", std::nullopt},
      {R"({"sourceID":7})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["sourceID","x"])", std::nullopt},
      {R"({"sourceID":"x"} trailing)", std::nullopt},
      {R"({"sourceID":"unclosed)", std::nullopt},
      {R"({"a":{"b":"c"},"sourceID":"x")", std::nullopt},
  };
  // An empty result means undecided, not absent: in several of these rows the member is there, and
  // a full parse has to settle it.
  for (const Case& c : cases) EXPECT_EQ(json::plainStringMember(c.text, "sourceID"), c.found) << c.text;
}

}  // namespace
}  // namespace roridud
