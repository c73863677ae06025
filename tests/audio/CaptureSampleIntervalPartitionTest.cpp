/*
 * Checks that partitionCaptureSampleInterval cuts a time interval in the same proportion as its
 * data, with a table of cuts and two intervals too short to divide evenly.
 */
#include "audio/CaptureSampleIntervalPartition.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

TEST(CaptureSampleIntervalPartitionTest, SplitsInProportionAndRefusesImpossibleCuts) {
  using Interval = MonotonicPCMSampleInterval;
  // Starts at 1,000 and not at zero, so a result that forgot to add the start would show. A
  // quarter of the 10,000,000 ns is 2,500,000, which puts the cut at 2,501,000.
  const Interval tenMilliseconds{1'000, 10'001'000};
  struct Case {
    const char* name;
    std::int64_t prefix;
    std::int64_t total;
    // Empty on both sides means the cut was refused, while empty on one side means that side holds
    // no data.
    std::optional<Interval> expectedPrefix;
    std::optional<Interval> expectedSuffix;
  };
  const Case cases[] = {
      {"quarter", 100, 400, Interval{1'000, 2'501'000}, Interval{2'501'000, 10'001'000}},
      {"none", 0, 400, std::nullopt, tenMilliseconds},
      {"all", 400, 400, tenMilliseconds, std::nullopt},
      {"odd prefix", 101, 400, std::nullopt, std::nullopt},
      {"odd total", 100, 401, std::nullopt, std::nullopt},
      {"prefix past the end", 402, 400, std::nullopt, std::nullopt},
      {"negative", -2, 400, std::nullopt, std::nullopt},
      {"empty", 0, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto partition = partitionCaptureSampleInterval(tenMilliseconds, c.prefix, c.total);
    EXPECT_EQ(partition.prefix, c.expectedPrefix);
    EXPECT_EQ(partition.suffix, c.expectedSuffix);
  }
  // A two-nanosecond interval still leaves each side at least one nanosecond; a one-nanosecond one has no suffix.
  const auto tiny = partitionCaptureSampleInterval({10, 12}, 2, 400);
  EXPECT_EQ(tiny.prefix, (Interval{10, 11}));
  EXPECT_EQ(tiny.suffix, (Interval{11, 12}));
  // The prefix takes the only nanosecond, although 2 of 400 lie behind the cut.
  const auto single = partitionCaptureSampleInterval({10, 11}, 398, 400);
  EXPECT_EQ(single.prefix, (Interval{10, 11}));
  EXPECT_EQ(single.suffix, std::nullopt);
}

}  // namespace
}  // namespace roridud
