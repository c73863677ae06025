/*
 * Checks which spoken summaries the compiler accepts for a canonical response, with one table and
 * one loop. Each row goes through validateSpokenSummary, outcomeOf turns the result into text, and
 * that text must equal the row's expected value: "ok" or the message of the refusal. The rows pin
 * the ban on summaries of secrets, exact matching, the order of content words, kept negations and
 * qualifiers, and atoms such as dates and numbers.
 */
#include <string>

#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {
namespace {

TEST(SpokenSummaryGrounding, Table) {
  constexpr auto publicData = ResponseSensitivity::publicData;
  const std::string notGrounded = "The spoken summary is not grounded in the canonical response.";
  struct Case {
    const char* name;
    std::string canonical;
    std::string summary;
    ResponseSensitivity sensitivity;
    // Exact matching minds the case: "the meeting" against "The meeting has moved to Friday." is
    // refused with this set and accepted without it.
    bool exact;
    // A missing atom is named the way the compiler cuts it: ABC-13 against ABC-12 reports 13
    // alone, while 50mg against 5mg keeps its unit.
    std::string expected;
  };
  // In free matching words may go but not move: "meeting moved Friday" passes, "Friday meeting
  // moved" does not. Two-byte words such as "ok so" may be added. Order alone is not enough: 明天下雨
  // follows the order of 明天不下雨 and still fails, because 不 is gone.
  const Case cases[] = {
      {"identical, free", "The meeting has moved to Friday.", "The meeting has moved to Friday.", publicData, false, "ok"},
      {"identical, exact", "The meeting has moved to Friday.", "The meeting has moved to Friday.", publicData, true, "ok"},
      {"secret, exact", "The code is ready.", "The code is ready.", ResponseSensitivity::secret, true,
       "Secret responses cannot carry a spoken summary."},
      {"exact, case differs", "The meeting has moved to Friday.", "the meeting", publicData, true, notGrounded},
      {"free, case differs", "The meeting has moved to Friday.", "the meeting", publicData, false, "ok"},
      {"exact, longer than the text", "Friday.", "Friday. Friday.", publicData, true, notGrounded},
      {"stop words dropped", "The meeting has moved to Friday.", "meeting moved Friday", publicData, false, "ok"},
      {"content words reordered", "The meeting has moved to Friday.", "Friday meeting moved", publicData, false,
       notGrounded},
      {"short words added", "The meeting has moved to Friday.", "so the meeting is on Friday now", publicData, false,
       notGrounded},
      {"two-byte words added", "The meeting has moved to Friday.", "ok so meeting moved Friday", publicData, false, "ok"},
      {"'not' dropped", "The meeting is not on Friday.", "The meeting is on Friday.", publicData, false, notGrounded},
      {"'only' dropped", "Only admins can delete files.", "admins can delete files", publicData, false, notGrounded},
      {"'no' dropped", "There is no meeting today.", "There is meeting today.", publicData, false, notGrounded},
      {"'may' added", "The build will pass.", "The build may pass.", publicData, false, notGrounded},
      {"'不' dropped", "明天不下雨。", "明天下雨", publicData, false, notGrounded},
      {"'可能' added", "明天下雨。", "明天可能下雨", publicData, false, notGrounded},
      {"Han out of order", "明天下雨。", "下雨明天", publicData, false, notGrounded},
      {"Han in order", "明天上午会下雨，记得带伞。", "明天下雨带伞", publicData, false, "ok"},
      {"full width and case", "Call room 42 about the Budget.", "ＣＡＬＬ ｒｏｏｍ ４２ Budget", publicData, false, "ok"},
      {"missing date", "We meet on 2025-03-01.", "We meet on 2025-03-02.", publicData, false, "atom 2025-03-02"},
      {"missing time", "We meet at 10:30 tomorrow.", "We meet at 11:30 tomorrow.", publicData, false, "atom 11:30"},
      {"missing number with unit", "Take 5mg daily.", "Take 50mg daily.", publicData, false, "atom 50mg"},
      {"missing e-mail", "Write to ann@example.com today.", "Write to bob@example.com today.", publicData, false,
       "atom bob@example.com"},
      {"missing identifier", "Ticket ABC-12 is closed.", "Ticket ABC-13 is closed.", publicData, false, "atom 13"},
      {"summary rule first", "Run it.", "Run it.\u202E", publicData, false, "spoken_summary is invalid."},
  };
  // The message also shows which rule spoke first: the last row adds a bidirectional control
  // character to a summary that otherwise equals its text, and must be called invalid, not
  // ungrounded.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::outcomeOf([&] {
                ResponseCompiler::validateSpokenSummary(c.summary, c.canonical, c.sensitivity, c.exact);
              }),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace roridud
