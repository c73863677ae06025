// The emergency audio file: written only when there is audio, and removed at the next session only from an
// owner-only Recovery folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DictationDurabilityHarness.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/EmergencyDictationAudio.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::speechPCM;

TEST(EmergencyDictationAudio, AFailureWithoutAudioWritesNoFileAndAddsNothingToTheStatus) {
  DurabilityHarness harness;
  harness.host.capturing = true;  // capturing, but the ledger lost its turn and the buffer is empty
  harness.recovery.checkpointDictationSegment();
  EXPECT_EQ(harness.host.lastState().detail, "长听写 turn 身份丢失；已安全停止且未提交");
  EXPECT_FALSE(std::filesystem::exists(EmergencyDictationAudio::url()));
  EXPECT_EQ(harness.host.failedSessionEffects, 1);
  EXPECT_EQ(harness.host.captureStops, 1);
}

TEST(EmergencyDictationAudio, ThePreviousSessionsFileIsRemovedOnlyFromAnOwnerOnlyFolder) {
  DurabilityHarness harness;
  const auto url = EmergencyDictationAudio::url();
  EXPECT_TRUE(PreviousTurnEmergencyAudioDiscarder::discard(url)) << "no file is already no file";

  ASSERT_EQ(EmergencyDictationAudio::write(speechPCM(1, 1), nullptr), EmergencyDictationAudio::Outcome::plain);
  ::chmod(DictationRecoveryDirectory::url().c_str(), 0755);
  EXPECT_FALSE(PreviousTurnEmergencyAudioDiscarder::discard(url));
  EXPECT_TRUE(std::filesystem::exists(url));

  ::chmod(DictationRecoveryDirectory::url().c_str(), 0700);
  harness.recovery.discardPreviousTurnArtifacts("fresh_fn_unconditional_drop");
  EXPECT_FALSE(std::filesystem::exists(url));
  EXPECT_TRUE(harness.logged("上一语音 session 的紧急音频已静默丢弃（fresh_fn_unconditional_drop）"));
  EXPECT_TRUE(harness.host.states.empty()) << "no status line or prompt for it";
}

}  // namespace
}  // namespace roridud
