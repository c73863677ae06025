#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "response/model/ResponseContentShape.hpp"
#include "response/model/ResponseEnvelopeValidation.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"
#include "response/model/ResponseSensitivity.hpp"

namespace roridud {
namespace {

using TextRuleError = ResponseEnvelopeValidationError;
using V = ResponseEnvelopeValidation;

// "ok", or the error's full sentence ("spoken_summary is invalid."), which names both the case and the field.
std::string outcome(const std::function<void()>& validate) {
  try {
    validate();
    return "ok";
  } catch (const Error<TextRuleError>& error) {
    return error.what();
  }
}

TEST(ResponseTextRules, EachRuleReportsItsFirstViolationUnderItsField) {
  struct Case {
    const char* name;
    std::function<void()> validate;
    std::string expected;
  };
  const std::string cjk256 = std::string(255, 'a') + "\xC3\xA9";  // 257 bytes
  const Case cases[] = {
      {"text with white space at both ends", [] { V::validateText("  hi\n", "canonical_text", 10); }, "ok"},
      {"text at its bound", [] { V::validateText(std::string(10, 'x'), "canonical_text", 10); }, "ok"},
      {"text over its bound", [] { V::validateText(std::string(11, 'x'), "canonical_text", 10); },
       "canonical_text exceeds its bounded size."},
      {"blank text is empty before it is too large",
       [] { V::validateText(std::string(20, ' '), "canonical_text", 10); }, "canonical_text cannot be empty."},
      {"text of U+3000 only", [] { V::validateText("\xE3\x80\x80", "canonical_text", 10); },
       "canonical_text cannot be empty."},
      {"text with NUL", [] { V::validateText(std::string("a\0b", 3), "canonical_text", 10); },
       "canonical_text is invalid."},
      {"language zh-Hant", [] { V::validateLanguage("zh-Hant"); }, "ok"},
      {"language of 65 bytes", [] { V::validateLanguage(std::string(65, 'a')); }, "language exceeds its bounded size."},
      {"language of 300 bytes", [] { V::validateLanguage(std::string(300, 'a')); },
       "language exceeds its bounded size."},
      {"language with a leading space", [] { V::validateLanguage(" en"); }, "language is invalid."},
      {"identifiers at their count", [] { V::validateIdentifiers({"a", "b"}, "evidence_refs", 2); }, "ok"},
      {"identifiers over their count, checked before the entries",
       [] { V::validateIdentifiers({"a", "", "c"}, "evidence_refs", 2); }, "evidence_refs exceeds its bounded size."},
      {"an entry breaking the identifier rule", [=] { V::validateIdentifiers({"a", cjk256}, "evidence_refs", 4); },
       "evidence_refs exceeds its bounded size."},
      {"an empty entry before a repeat", [] { V::validateIdentifiers({"a", "a", ""}, "evidence_refs", 4); },
       "evidence_refs cannot be empty."},
      {"a repeated entry", [] { V::validateIdentifiers({"a", "b", "a"}, "evidence_refs", 4); },
       "evidence_refs contains duplicate values."},
      {"delta of one space", [] { V::validateDelta(" "); }, "ok"},
      {"empty delta", [] { V::validateDelta(""); }, "response_delta cannot be empty."},
      {"delta with NUL", [] { V::validateDelta(std::string("\0", 1)); }, "response_delta is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.validate), c.expected) << c.name;
}

TEST(ResponseTextRules, SpokenSummaryRefusesHiddenControlsBlanksAndUnsafeContent) {
  struct Case {
    const char* name;
    std::string summary;
    std::string expected;
  };
  const std::string invalid = "spoken_summary is invalid.";
  const Case cases[] = {
      {"tabs and line breaks", "Three items:\tone\r\ntwo\nthree.", "ok"},
      {"Chinese prose", "\xE4\xBB\x8A\xE5\xA4\xA9\xE6\x99\xB4\xE3\x80\x82", "ok"},
      {"right-to-left mark U+200F", "Read \xE2\x80\x8F this.", invalid},
      {"isolate U+2066", "Read \xE2\x81\xA6this.", invalid},
      {"next line U+0085", "Read\xC2\x85this.", invalid},
      {"escape control", "Read \x1B[31m this.", invalid},
      {"only zero width spaces (not blank to the text rule)", "\xE2\x80\x8B\xE2\x80\x8B", invalid},
      {"blank", " \n ", "spoken_summary cannot be empty."},
      {"8,193 bytes", std::string(8193, 'a'), "spoken_summary exceeds its bounded size."},
      {"8,192 bytes", std::string(8192, 'a'), "ok"},
      {"a file path", "The log is at /var/log/roridud/app.log now.", invalid},
      {"a credential", "Your password is hunter2-secret.", invalid},
      {"a credential split by a zero width space",
       "Your pass\xE2\x80\x8Bword is hunter2-secret.", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { V::validateSpokenSummary(c.summary); }), c.expected) << c.name;
  }
}

TEST(ResponseContentShape, ShortUntilLongOrStructured) {
  struct Case {
    const char* name;
    std::string text;
    ResponseContentShape expected;
  };
  using enum ResponseContentShape;
  std::string cjk280;
  for (int i = 0; i < 280; ++i) cjk280 += "\xE5\xAD\x97";  // 840 bytes, 280 characters
  std::string flags280;
  for (int i = 0; i < 140; ++i) flags280 += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 140 flags
  const Case cases[] = {
      {"280 characters on one line", std::string(280, 'a'), shortText},
      {"281 characters", std::string(281, 'a'), longOrStructured},
      {"280 three-byte characters", cjk280, shortText},
      {"graphemes, not scalars, are counted", flags280 + flags280.substr(0, 8 * 70), shortText},
      {"three short plain lines", "one\ntwo\nthree", longOrStructured},
      {"blank lines do not count", "one\n\n  \t\n\ntwo\n", shortText},
      {"two lines, one numbered", "Steps:\n1. open it", longOrStructured},
      {"numbered with a parenthesis", "  2) close it", longOrStructured},
      {"a number without white space after it", "1.5 litres\nplease", shortText},
      {"a dash item", "- milk", longOrStructured},
      {"a star without a space", "*bold* words", shortText},
      {"CR LF, U+2028 and NEL break lines",
       "a\r\nb\xE2\x80\xA8" "c\xC2\x85", longOrStructured},
      {"Arabic-Indic digits are digits", "\xD9\xA1. first", longOrStructured},
  };
  for (const auto& c : cases) EXPECT_EQ(semanticResponse(c.text), c.expected) << c.name;
}

TEST(ResponseSensitivity, RawValuesAreTheWireStrings) {
  EXPECT_EQ(rawValue(ResponseSensitivity::publicData), "public");
  EXPECT_EQ(fromRawValue<ResponseSensitivity>("secret"), ResponseSensitivity::secret);
  EXPECT_EQ(fromRawValue<ResponseSensitivity>("Secret"), std::nullopt);
}

}  // namespace
}  // namespace roridud
