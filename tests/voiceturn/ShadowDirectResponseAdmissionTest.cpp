/*
 * Passes a table of transcript, response and language tag to a static yes-or-no check. A row is
 * admitted when the transcript asks for a simple sum of two numbers, the response is just the
 * correct result, and the tag suits the language of the question.
 */
#include <gtest/gtest.h>

#include <string>

#include "voiceturn/ShadowDirectResponseAdmissionPolicy.hpp"

namespace roridud {
namespace {

TEST(ShadowDirectResponseAdmission, AdmitsOnlyAnExactlyRightAnswerToASimpleSum) {
  struct Case {
    std::string transcript;
    std::string response;
    const char* language;
    bool admitted;
  };
  // The form counts as much as the sum: 12×3? passes and 12×3 does not. A question in symbols may
  // be answered under en or zh, in digits or in that language's words. In the padded rows the sum
  // is right but the length is not: the question has 17 bytes, and 2032 spaces bring it to 2049,
  // while the response reaches 513.
  const Case cases[] = {
      {"What is 3 plus 4?", "7", "en", true},
      {"What is 3 plus 4?", "7.", "en-US", true},
      {"What is 3 plus 4?", "seven", "en", true},
      {"What is 3 plus 4?", "It is 7", "en", false},
      {"What is 3 plus 4?", "8", "en", false},
      {"what's twenty one times three", "63", "en", true},
      {"Twelve minus five equals what", "seven", "en", true},
      {"twelve minus five", "7", "en", false},
      {"What is twenty-one plus 1?", "22", "en", false},
      {"What is 3 minus 5?", "-2", "en", true},
      {"What is 3 minus 5?", "minus two", "en", false},
      {"ＷＨＡＴ ＩＳ ３ ＰＬＵＳ ４？", "７", "en", true},
      {"请问三加五等于多少？", "8", "zh-CN", true},
      {"请问三加五等于多少？", "八", "zh-Hans-CN", true},
      {"请问三加五等于多少？", "八。", "zh", true},
      {"九十九乘以九十九是几", "9801", "zh", true},
      {"两十三减十是多少", "十三", "zh", true},
      {"十加十?", "二十", "zh", true},
      {"零十加一是多少", "1", "zh", false},
      {"一百减一是多少", "99", "zh", false},
      {"12×3?", "36", "en", true},
      {"12×3?", "36", "zh", true},
      {"12×3?", "三十六", "zh", true},
      {"12×3?", "thirty six", "en", true},
      {"12×3", "36", "en", false},
      {"3 plus 4 plus 5?", "12", "en", false},
      {"5 - -3?", "8", "en", false},
      {"10-3=?", "7", "en", false},
      {"100 plus 1?", "101", "en", false},
      {"What is 3 plus 4?", "7", "zh-CN", false},
      {"三加五等于多少", "8", "en", false},
      {"What is 三 plus 4?", "7", "en", false},
      {"What is 3 plus 4?", "7", "zh_CN", false},
      {"What is 3 plus 4?", "7", "en-", false},
      {"What is 3 plus 4?", "7", "fr", false},
      {"What is 3\nplus 4?", "7", "en", false},
      {"What is 3 plus 4?" + std::string(2049 - 17, ' '), "7", "en", false},
      {"What is 3 plus 4?", "7" + std::string(512, ' '), "en", false},
      {"", "7", "en", false},
  };
  for (const Case& c : cases) {
    // The message cuts transcript and response to 40 and 20 bytes, so the padded rows stay
    // readable.
    EXPECT_EQ(ShadowDirectResponseAdmissionPolicy::permits(c.transcript, c.response, c.language), c.admitted)
        << c.transcript.substr(0, 40) << " -> " << c.response.substr(0, 20) << " [" << c.language << "]";
  }
}

}  // namespace
}  // namespace roridud
