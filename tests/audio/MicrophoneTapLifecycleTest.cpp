/*
 * Walks the tap through reserve, markInstalled and rollBack, where a call carrying a generation
 * other than the current one has no effect. Reserving and rolling back both advance the number.
 */
#include "audio/MicrophoneTapLifecycle.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

TEST(MicrophoneTapLifecycleTest, ReserveCommitAndRollBackMoveTheGenerationSoOldTapsNeverMatch) {
  MicrophoneTapLifecycle tap;
  const auto first = tap.reserve();
  ASSERT_EQ(first, 1U);
  EXPECT_EQ(tap.reserve(), std::nullopt) << "busy while an install is in flight";
  EXPECT_FALSE(tap.markInstalled(2));
  ASSERT_TRUE(tap.markInstalled(1));
  EXPECT_FALSE(tap.markInstalled(1));
  EXPECT_EQ(tap.reserve(), std::nullopt) << "busy while a tap is installed";

  tap.rollBack(0);  // a stale generation changes nothing
  EXPECT_TRUE(tap.tapInstalled);
  tap.rollBack(1);
  EXPECT_FALSE(tap.tapInstalled);
  EXPECT_EQ(tap.generation, 2U);
  tap.rollBack(2);  // nothing reserved or installed at 2
  EXPECT_EQ(tap.generation, 2U);

  const auto second = tap.reserve();
  // The count so far: reserve gave 1, its rollback moved to 2, and this reserve gives 3. The next
  // rollback and reserve give 4 and 5.
  ASSERT_EQ(second, 3U);
  tap.rollBack(3);
  EXPECT_EQ(tap.generation, 4U);
  EXPECT_FALSE(tap.markInstalled(3)) << "a rolled-back start cannot commit";
  EXPECT_EQ(tap.reserve(), 5U);
}

}  // namespace
}  // namespace roridud
