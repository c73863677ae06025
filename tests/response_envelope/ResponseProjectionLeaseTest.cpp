#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "ResponseOracle.hpp"
#include "response/envelope/model/ResponseProjectionLease.hpp"
#include "response/envelope/model/ResponseProjectionTombstoneFilter.hpp"

namespace roridud {
namespace {

using testing::HeaderFields;

TEST(ResponseProjectionLease, AuthorizesOnlyTheExactEnvelopeItWasIssuedFor) {
  const HeaderFields fields;
  const ResponseEnvelope leased = fields.seal("The meeting has moved to Friday.");
  const auto other = [&](auto change, std::string text = "The meeting has moved to Friday.") {
    HeaderFields changed = fields;
    change(changed);
    return changed.seal(std::move(text));
  };
  const struct {
    const char* name;
    ResponseEnvelope envelope;
    bool authorized;
  } cases[] = {
      {"the leased envelope", leased, true},
      {"same ids, other text", other([](HeaderFields&) {}, "The meeting has moved to Monday."), false},
      {"same text, sealed later", HeaderFields{}.seal("The meeting has moved to Friday.", std::nullopt, Date{787'000'001}), false},
      {"other response id", other([](HeaderFields& f) { f.responseID = "answer-T1-8"; }), false},
      {"other turn id", other([](HeaderFields& f) { f.turnID = "T2"; }), false},
      {"other generation", other([](HeaderFields& f) { f.generation = 8; }), false},
  };
  ResponseProjectionLease lease(leased, 3);
  for (const auto& c : cases) EXPECT_EQ(lease.authorizes(c.envelope), c.authorized) << c.name;

  EXPECT_FALSE(ResponseProjectionLease(leased, 0).authorizes(leased)) << "mode generation 0 is invalid from the start";
  EXPECT_FALSE(ResponseProjectionLease(leased, 3, false).authorizes(leased));

  lease.revoke();
  EXPECT_FALSE(lease.isActive());
  EXPECT_FALSE(lease.authorizes(leased));
  lease.revoke();
  EXPECT_FALSE(lease.authorizes(leased)) << "revoking twice changes nothing, and nothing brings it back";
}

// The positions of a key come from the independent oracle, so the key layout (length prefixes, big-endian words,
// 25 bits) is pinned, not just self-consistent.
TEST(ResponseProjectionTombstoneFilter, RecordsTheOraclesSevenPositionsOnce) {
  ResponseProjectionTombstoneFilter filter;
  for (const auto& fixture : testing::responseOracleFixtures()) {
    if (fixture.at("kind") != "tombstone") continue;
    const std::string name = fixture.at("name");
    std::vector<std::string> texts;
    for (const auto& text : fixture.at("key")) texts.push_back(text.get<std::string>());
    const std::vector<std::string_view> key(texts.begin(), texts.end());
    EXPECT_TRUE(filter.recordIfNew(key)) << name;
    for (const auto& position : fixture.at("positions")) {
      EXPECT_TRUE(filter.bit(position.get<std::uint32_t>())) << name << " bit " << position;
    }
    EXPECT_FALSE(filter.recordIfNew(key)) << name << " is reported seen the second time";
  }
  EXPECT_TRUE(filter.recordIfNew({"answer-T1-7", "T1", "7", "4"})) << "another mode generation is another key";
}

// A day of answers keeps the filter's set bits as a short list (written into the 4 MiB buffer from the first answer,
// each answer made seven more of its pages resident); past the list's bound the bits move into the buffer, and every
// key recorded before and after is still reported seen, while keys never recorded are new.
TEST(ResponseProjectionTombstoneFilter, KeepsItsBitsListedForADayOfAnswersAndLosesNoneInTheBuffer) {
  ResponseProjectionTombstoneFilter filter;
  const auto key = [](std::size_t answer) { return std::to_string(answer); };
  std::size_t recorded = 0;
  for (; recorded < 1'000; ++recorded) ASSERT_TRUE(filter.recordIfNew({key(recorded), "T", "1", "1"}));
  EXPECT_FALSE(filter.dense()) << "a thousand answers wrote into the whole buffer";
  while (!filter.dense()) {
    ASSERT_LT(recorded, 2 * ResponseProjectionTombstoneFilter::listedPositionsLimit);
    (void)filter.recordIfNew({key(recorded++), "T", "1", "1"});
  }
  for (std::size_t more = 0; more < 1'000; ++more) (void)filter.recordIfNew({key(recorded++), "T", "1", "1"});
  for (std::size_t answer = 0; answer < recorded; answer += 97) {
    EXPECT_FALSE(filter.recordIfNew({key(answer), "T", "1", "1"})) << "answer " << answer << " was forgotten";
  }
  for (std::size_t answer = 0; answer < 10; ++answer) {
    EXPECT_TRUE(filter.recordIfNew({key(answer), "T", "1", "2"})) << "a key never recorded was taken for seen";
  }
}

}  // namespace
}  // namespace roridud
