// The emergency audio file: written only when there is audio, and removed at the next session only from an
// owner-only Recovery folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DictationDurabilityHarness.hpp"
#include "base/SystemCalls.hpp"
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

// A segment cut while the one before still awaits its transcript, on a full disk: the queue cannot take it, the
// recording stops with the segment held in memory, and the status says it is on disk only when the emergency file
// holds it.
TEST(EmergencyDictationAudio, AStopSaysTheAudioIsKeptOnlyWhenTheEmergencyFileHoldsIt) {
  const TurnReference turn{*Uuid::parse("11111111-1111-4111-8111-111111111111"), 1, TurnMode::dictate};
  const struct {
    const char* name;
    bool fileWritable;
    const char* status;
  } cases[] = {
      {"file written", true,
       "长离线恢复队列已满；已停止录音，旧段仍安全保留；本段音频在内存中等待转写，完成后照常交付；紧急音频：已保存在恢复目录"
       "（未加密）"},
      {"disk full", false,
       "长离线恢复队列已满；已停止录音，旧段仍安全保留；本段音频在内存中等待转写，完成后照常交付；紧急落盘也失败，本段音频"
       "只在内存中，请勿退出应用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemorySlotPersistence slots;
    DurabilityHarness harness;
    harness.recovery.configureDictationRecovery(slots);
    harness.host.startDictation(turn);
    harness.host.capture(speechPCM(300, 1));
    harness.advance(std::chrono::seconds(300));  // the first segment is kept and committed; its final is awaited
    ASSERT_TRUE(harness.recovery.dictationContinuationArmed);
    slots.failWrites(1'000);
    SystemCalls full = realSystemCalls();
    full.write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    std::optional<ScopedSystemCalls> noSpace;
    if (!c.fileWritable) noSpace.emplace(full);
    harness.host.capture(speechPCM(300, 2));
    harness.advance(std::chrono::seconds(300));
    noSpace.reset();
    EXPECT_EQ(harness.host.lastState().state, DictationStatusState::processing);
    EXPECT_EQ(harness.host.lastState().detail, c.status);
  }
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
