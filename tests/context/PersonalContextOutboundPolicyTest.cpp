#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context/PersonalContextOutboundPolicy.hpp"

namespace roridud {
namespace {

TEST(PersonalContextOutboundPolicyTest, WhatLeavesIsCleanedRedactedAndBoundedOrNothing) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::optional<std::string> sent;
  };
  const std::string run31(31, 'a'), run32(32, 'b');
  const std::vector<Case> cases{
      // A tab is a control character: it goes without leaving a space.
      {"  Oat\u200b milk\tin   coffee ", 1200, "Oat milkin coffee"},
      {"two\nwords", 1200, "twowords"},
      {"see https://example.com/x?y=1 now", 1200, "see [link redacted] now"},
      {"open ~/notes/plan.txt", 1200, "open [path redacted]"},
      {"log (/tmp/trace.log)", 1200, "log [path redacted])"},
      {"keep " + run31 + " but not " + run32, 1200, "keep " + run31 + " but not [opaque value redacted]"},
      {"my password is hunter2hunter2", 1200, std::nullopt},
      {std::string(8193, 'x'), 400, std::nullopt},
      {"\u200e\u2066", 1200, std::nullopt},
      {"ab\u00e9cd", 3, "ab\u00e9"},
      {"anything", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PersonalContextOutboundPolicy::exportText(c.text, c.bound, false), c.sent) << c.text.substr(0, 40);
  }
  EXPECT_EQ(PersonalContextOutboundPolicy::exportText("screen text", 4000, true), std::nullopt);
}

}  // namespace
}  // namespace roridud
