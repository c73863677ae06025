#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/SensitiveDataFilter.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "context/PersonalContextOutboundPolicy.hpp"
#include "support/OracleOutput.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

namespace policy = PersonalContextOutboundPolicy;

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
      // A path of this device the redaction leaves stays whole, as synced text with one does.
      {"plans in /root/Documents/Secret Plans.txt", 1200, std::nullopt},
      {"copied to /mnt/usb/Secret Plans.txt", 1200, std::nullopt},
      {"open file:///home/alice/Secret Plans.txt", 1200, std::nullopt},
      {"saved as D:\\Plans\\Secret.txt", 1200, std::nullopt},
      {"walk/run/swim daily", 1200, "walk/run/swim daily"},
      {"keep " + run31 + " but not " + run32, 1200, "keep " + run31 + " but not [opaque value redacted]"},
      {"my password is hunter2hunter2", 1200, std::nullopt},
      {"write to anna@example.org", 1200, std::nullopt},
      {"card 4111 1111 1111 1111", 1200, std::nullopt},
      {"meet at 中山路100号", 1200, std::nullopt},
      {std::string(8193, 'x'), 400, std::nullopt},
      {"\u200e\u2066", 1200, std::nullopt},
      {"ab\u00e9cd", 3, "ab\u00e9"},
      {"anything", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy::exportText(c.text, c.bound, false), c.sent) << c.text.substr(0, 40);
  }
}

TEST(PersonalContextOutboundPolicyTest, ScreenTextKeepsItsLinesAndItsHeadAndTail) {
  EXPECT_EQ(policy::exportText("two\r\nwords\r\r\n\n\nend", 4000, true), "two\nwords\n\nend");
  EXPECT_EQ(policy::exportText("see\n/tmp/x.log\n  spaced \t out  ", 4000, true), "see [path redacted]\nspaced out");

  std::string lines;
  while (lines.size() < 64000) lines += "line of screen text\n";
  lines.resize(64000);
  EXPECT_TRUE(policy::exportText(lines, 4000, true));
  EXPECT_FALSE(policy::exportText(lines + "x", 4000, true));

  std::string screen;
  // Lines of 49 characters and a line feed.
  for (int i = 0; i < 100; ++i) {
    screen += "line " + std::string(1, static_cast<char>('a' + i % 26)) + " word word word word word word word wordend\n";
  }
  const std::optional<std::string> cut = policy::exportText(screen, 4000, true);
  ASSERT_TRUE(cut);
  EXPECT_LE(text::graphemeCount(*cut), 4000U);
  const std::size_t marker = cut->find(policy::middleMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(cut->find(policy::middleMarker, marker + 1), std::string::npos);
  // Whole lines on both sides: the head ends and the tail starts at a line end.
  EXPECT_EQ(cut->substr(0, marker).size() % 50, 49U);
  EXPECT_TRUE(cut->substr(marker + policy::middleMarker.size()).starts_with("line "));
  EXPECT_GE(marker, 662U);

  const std::string plain(5000, 'z');
  EXPECT_EQ(policy::boundedScreenText(plain, 27), std::string(27, 'z'));
  EXPECT_EQ(policy::boundedScreenText(plain, 28), "z" + std::string(policy::middleMarker) + "z");
}

// Texts an attacker shapes around the log redaction's credential search: whatever is sent is clean of it.
TEST(PersonalContextOutboundPolicyTest, NoTextTheCredentialDetectorFlagsLeaves) {
  const std::vector<std::string> attacks{
      "pa\u017F\u017Fword: hunter2",             // a confusable long s
      "Authorization: Bearer\u200btok3nS3cret",  // an invisible character between scheme and value
      "Authorization: Bearer\ntok3nS3cretValue",  // split over lines
      "pass\u200bword = hunter2xyz",
      "key sk\u2010abcdefgh12345678",
      "GHP_AbCdEfGh12345678",
      "令牌=tok3nXYZ",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB",
  };
  for (const std::string& attack : attacks) {
    for (const bool lineAware : {false, true}) {
      const std::optional<std::string> sent = policy::exportText(attack, 4000, lineAware);
      EXPECT_FALSE(sent && SensitiveDataFilter::containsCredential(*sent)) << attack;
      EXPECT_FALSE(sent) << attack << " sent as " << sent.value_or("");
    }
  }
}

// The detector's shared table, asked of the exported text itself in both modes: nothing of it leaves, and a
// sentence that only comes near a shape leaves as it is.
TEST(PersonalContextOutboundPolicyTest, NothingOfTheSharedTableIsExported) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    for (const bool lineAware : {false, true}) {
      const std::string text = "Notes from Tuesday: " + std::string(shape.text) + " and the rest of it";
      const std::optional<std::string> exported = policy::exportText(text, lineAware ? 4000 : 400, lineAware);
      EXPECT_FALSE(exported) << shape.text << " exported as " << exported.value_or("");
    }
  }
  for (const std::string_view sentence : test::kOrdinarySentences) {
    EXPECT_EQ(policy::exportText(sentence, 400, false), std::string(sentence));
  }
}

ContextHit storedHit(int n, std::string text = "A note") {
  const std::string record = "r" + std::to_string(n);
  return ContextHit{"local", record, "fact", std::move(text), 0.5,
                    ContextCitation{"local", record, "note/local/" + record, "Note"}, "user", Date{800'000'000},
                    std::nullopt, UntrustedContextPolicy::canonical()};
}

TEST(PersonalContextOutboundPolicyTest, AFilteredBundleCountsSurvivorsAndHidesWhereEachCameFrom) {
  ContextBundle bundle;
  bundle.softDeadlineMilliseconds = 150;
  bundle.elapsedMilliseconds = 12.5;
  bundle.sources = {{"local", ContextSourceAvailabilityState::available, 12, ""}};
  for (int i = 1; i <= 12; ++i) bundle.hits.push_back(storedHit(i, "Note " + std::to_string(i)));
  bundle.hits[0].policy.mayApprove = true;
  bundle.hits[1].policy.placement = "system";
  bundle.hits[2].untrustedText = "my password is hunter2hunter2";

  const auto records = [](const ContextBundle& filtered) {
    std::vector<std::string> texts;
    for (const ContextHit& hit : filtered.hits) texts.push_back(hit.untrustedText);
    return texts;
  };
  const ContextBundle filtered = policy::filteredBundle(bundle, 8);
  EXPECT_EQ(records(filtered), (std::vector<std::string>{"Note 4", "Note 5", "Note 6", "Note 7", "Note 8", "Note 9",
                                                         "Note 10", "Note 11"}));
  bundle.hits.resize(10);
  EXPECT_EQ(records(policy::filteredBundle(bundle, 8)).size(), 7U);
  EXPECT_TRUE(filtered.sources.empty());
  EXPECT_EQ(filtered.softDeadlineMilliseconds, 150);
  EXPECT_EQ(filtered.elapsedMilliseconds, 12.5);
  EXPECT_TRUE(filtered.policy.isCanonical());

  const ContextHit& first = filtered.hits.front();
  const std::string id = policy::outboundIdentifier("local", "r4", "note/local/r4");
  const ContextHit expected{"personal-context", id, "fact", "Note 4", 0.5,
                            ContextCitation{"personal-context", id, id, "Personal context " + id.substr(20)},
                            "owner-opted-in outbound context", Date{800'000'000}, std::nullopt,
                            UntrustedContextPolicy::canonical()};
  EXPECT_EQ(first, expected);

  const json::Value fixtures = json::parse(testing::oracleOutput(RORIDUD_CONTEXT_ORACLE, ""));
  for (const json::Value& c : fixtures.at("outbound_ids")) {
    EXPECT_EQ(policy::outboundIdentifier(c.at("source_id").get<std::string>(), c.at("record_id").get<std::string>(),
                                         c.at("locator").get<std::string>()),
              c.at("id").get<std::string>());
  }
}

}  // namespace
}  // namespace roridud
