#include "gateway/RuntimeTrace.hpp"

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualClock.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTraceTest, KeepsTheNewest4096MarksInOrder) {
  ManualClock clock;
  RuntimeTrace trace(clock);
  for (std::uint64_t i = 0; i < 4'097; ++i) trace.mark(RuntimeTraceStage::asrPartial, std::nullopt, i);
  auto marks = trace.marks();
  ASSERT_EQ(marks.size(), 4'096u);
  EXPECT_EQ(marks.front().monotonicNanoseconds, 1u);
  for (std::uint64_t i = 4'097; i < 10'000; ++i) trace.mark(RuntimeTraceStage::asrPartial, "c", i);
  marks = trace.marks();
  ASSERT_EQ(marks.size(), 4'096u);
  EXPECT_EQ(marks.front().monotonicNanoseconds, 10'000u - 4'096u);
  EXPECT_EQ(marks.back().monotonicNanoseconds, 9'999u);
}

TEST(RuntimeTraceTest, TurnStartFieldsNameTheLatestCapture) {
  ManualClock clock(Date{}, 5s);
  RuntimeTrace trace(clock);
  EXPECT_EQ(trace.fieldsForTurnStart("turn-a"),
            (std::map<std::string, std::string>{{"client_turn_start_ns", "5000000000"}}));

  (void)trace.beginCapture();
  clock.advance(1s);
  const std::string second = trace.beginCapture();
  EXPECT_EQ(second, Uuid::parse(second)->lowercaseString());
  clock.advance(2s);
  const auto fields = trace.fieldsForTurnStart("turn-b");
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"client_turn_start_ns", "8000000000"},
                                                        {"client_capture_id", second},
                                                        {"client_capture_start_ns", "6000000000"}}));
  const auto marks = trace.marks();
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[2], (RuntimeTraceMark{RuntimeTraceStage::captureStart, 6'000'000'000u, second}));
  EXPECT_EQ(marks[0].stage, RuntimeTraceStage::turnStart) << "marked even when the fields are not used";
  EXPECT_EQ(marks[3], (RuntimeTraceMark{RuntimeTraceStage::turnStart, 8'000'000'000u, "turn-b"}));
}

TEST(RuntimeTraceTest, StagesAndMarkCoding) {
  ASSERT_EQ(allRuntimeTraceStages.size(), 14u);
  EXPECT_EQ(rawValue(RuntimeTraceStage::clientAudioFirstSend), "client_audio_first_send");
  EXPECT_EQ(rawValue(RuntimeTraceStage::resultSlipExplicitVisible), "result_slip_explicit_visible");
  for (auto stage : allRuntimeTraceStages) EXPECT_EQ(runtimeTraceStageFromRaw(rawValue(stage)), stage);

  const RuntimeTraceMark withID{RuntimeTraceStage::asrFinal, 42, "t"};
  EXPECT_EQ(json::write(withID.toJson()), R"({"correlationID":"t","monotonicNanoseconds":42,"stage":"asr_final"})");
  const RuntimeTraceMark without{RuntimeTraceStage::ttsRequest, 7, std::nullopt};
  EXPECT_EQ(json::write(without.toJson()), R"({"monotonicNanoseconds":7,"stage":"tts_request"})");
  EXPECT_EQ(RuntimeTraceMark::fromJson(without.toJson()), without);
  EXPECT_EQ(ResponseTimingIdentity({"resp", "turn", 4}).correlationID(), "turn:4:resp");
}

}  // namespace
}  // namespace roridud
