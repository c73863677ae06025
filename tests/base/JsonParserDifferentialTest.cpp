// Our strict parser is written by hand for speed, so it is held against nlohmann's own parser: on random and
// mutated documents both must accept and refuse the same texts (save the rules only ours has) and read the same
// values.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "base/Json.hpp"

namespace roridud {
namespace {

// Builds random JSON text by following the grammar, and can then damage it. All draws come from
// one seeded engine, so a run can be repeated with the same standard library, and one added or
// removed draw changes all documents after it.
class RandomJsonDocuments {
 public:
  explicit RandomJsonDocuments(std::uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  std::string mutated(std::string text) {
    const int edits = pick(1, 3);
    // The loop ends early once the text is empty, because pick(0, -1) would be an invalid range.
    // An edited text may still be valid JSON.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
      switch (pick(0, 3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, interestingByte()); break;
        case 2: text[at] = interestingByte(); break;
        // Cuts the text off at this position; position 0 leaves it empty.
        default: text.resize(at); break;
      }
    }
    return text;
  }

 private:
  // Both bounds are inclusive, and low must not exceed high.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  char interestingByte() {
    // The array is filled from single characters and has no terminating zero, so sizeof counts
    // exactly the bytes listed.
    static constexpr char bytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '9', '-', '+', '.', 'e', 'E',
                                     ' ', '\n', 't', 'n', 'u', '\x01', '\x7f', '\xc3', '\xa9', '\xed', '\xff'};
    return bytes[pick(0, sizeof bytes - 1)];
  }

  void value(std::string& out, int depth) {
    // Past depth 6 the choice is limited to the four scalar cases, which ends the recursion. A
    // document therefore nests at most seven containers, far below the parser's bound of 512.
    switch (pick(0, depth > 6 ? 3 : 5)) {
      case 0: out += (pick(0, 1) != 0) ? "true" : "false"; break;
      case 1: out += "null"; break;
      case 2: number(out); break;
      case 3: string(out); break;
      case 4: {
        out += '[';
        for (int i = 0, n = pick(0, 4); i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (int i = 0, n = pick(0, 4); i < n; ++i) {
          if (i > 0) out += ',';
          // Keys come from a small set of pieces and may be empty, so repeated keys turn up and
          // reach the parser's duplicate rule.
          string(out);
          out += pick(0, 3) == 0 ? " : " : ":";
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
    }
  }

  void number(std::string& out) {
    // These literals sit on the edges where readings could part: around 2^53, at and just past the
    // limits of the signed and unsigned 64-bit types, and at both ends of the double range.
    static constexpr const char* forms[] = {"0", "-0", "-0.0", "1", "2.0", "1e2", "1E+2", "2.5", "-17",
                                            "9007199254740993", "9007199254740993.0", "1.0000000000000000001",
                                            "9223372036854775807", "9223372036854775808", "18446744073709551615",
                                            "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                            "1e19", "123.456e-7", "0.1", "1e-300", "4.9e-324", "1.7976931348623157e308"};
    if (pick(0, 2) == 0) {
      out += forms[pick(0, sizeof forms / sizeof forms[0] - 1)];
      return;
    }
    if (pick(0, 3) == 0) out += '-';
    out += std::to_string(pick(0, 1'000'000));
    if (pick(0, 2) == 0) out += "." + std::to_string(pick(0, 99'999));
    if (pick(0, 3) == 0) out += "e" + std::to_string(pick(-30, 30));
  }

  void string(std::string& out) {
    // The pieces are JSON source text, with escapes already spelled out, and are appended as they
    // are. The surrogate pair is one piece, so an undamaged string never holds half of it.
    static constexpr const char* pieces[] = {"a", "key", "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\u4e2d",
                                             "\\ud83d\\ude00", "é", "中文", "😀", " ", "\\t", "\\u0000"};
    out += '"';
    for (int i = 0, n = pick(0, 6); i < n; ++i) out += pieces[pick(0, sizeof pieces / sizeof pieces[0] - 1)];
    out += '"';
  }

  std::mt19937 random_;
};

bool hasNonFiniteNumber(const json::Value& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& child : value) {
    if (hasNonFiniteNumber(child)) return true;
  }
  return false;
}

// Numbers compare by what they denote: ours keeps "2.0" as the integer 2 where nlohmann keeps a double, and
// reads integers beyond 2^53 exactly where nlohmann's double may round.
void expectSameValue(const json::Value& ours, const json::Value& theirs, const std::string& text) {
  if (ours.is_number() && theirs.is_number()) {
    // If either side is a double, both are compared as doubles. For 9007199254740993.0 ours holds
    // the exact integer and theirs holds 2^53, and both convert to 2^53. Two integers are compared
    // exactly.
    if (ours.is_number_float() || theirs.is_number_float()) {
      EXPECT_EQ(ours.get<double>(), theirs.get<double>()) << text;
    } else {
      EXPECT_EQ(ours, theirs) << text;
    }
    return;
  }
  ASSERT_EQ(ours.type(), theirs.type()) << text;
  if (ours.is_array() || ours.is_object()) {
    // A failed ASSERT returns from this call, so the loop below cannot run one iterator past its
    // end.
    ASSERT_EQ(ours.size(), theirs.size()) << text;
    auto mine = ours.begin();
    for (auto other = theirs.begin(); other != theirs.end(); ++other, ++mine) {
      if (ours.is_object()) {
        EXPECT_EQ(mine.key(), other.key()) << text;
      }
      expectSameValue(*mine, *other, text);
    }
    return;
  }
  EXPECT_EQ(ours, theirs) << text;
}

TEST(JsonParserDifferential, AgreesWithNlohmannOnRandomAndMutatedDocuments) {
  RandomJsonDocuments documents(20261214);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string text = documents.document();
    // Odd rounds are damaged and even rounds are left well formed, which feeds both the refusing
    // and the accepting branch.
    if (round % 2 == 1) text = documents.mutated(std::move(text));

    std::optional<json::Value> ours;
    std::optional<json::JsonError> ourError;
    try {
      ours = json::parse(text);
    } catch (const json::JsonException& error) {
      ourError = error.code();
    }
    const json::Value theirs = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);

    // When nlohmann refuses a text, ours must too, but the reason ours gives is not compared.
    if (theirs.is_discarded()) {
      EXPECT_FALSE(ours.has_value()) << "accepted what nlohmann refuses: " << text;
      ++refused;
      continue;
    }
    if (!ours) {
      // Only our own rules may refuse a text nlohmann reads: a repeated key, or a number beyond a double's range.
      const bool ownRule = ourError == json::JsonError::duplicateKey || ourError == json::JsonError::outOfRange;
      EXPECT_TRUE(ownRule) << "refused what nlohmann reads (" << json::describe(*ourError) << "): " << text;
      ++refused;
      continue;
    }
    // Such rounds are skipped without counting as accepted or refused.
    if (hasNonFiniteNumber(theirs)) continue;
    expectSameValue(*ours, theirs, text);
    ++accepted;
  }
  // Both halves of the comparison must have been exercised for the test to mean anything.
  EXPECT_GT(accepted, 5'000);
  EXPECT_GT(refused, 2'000);
}

}  // namespace
}  // namespace roridud
