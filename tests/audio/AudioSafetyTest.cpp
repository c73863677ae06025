/*
 * Checks that AudioSafety turns exceptions and failed results into error texts. For perform the
 * text is the return value, empty on success, while create returns the object and writes the text
 * through an out pointer. An exception is reported by its type's qualified name, not by its
 * message.
 */
#include "platform/AudioSafety.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace roridud {
namespace {

// Sits in the unnamed namespace so that the expected text has to spell out that part of the
// qualified name too.
struct DeviceVanished : std::runtime_error {
  DeviceVanished() : std::runtime_error("gone") {}
};

TEST(AudioSafetyTest, PerformTurnsExceptionsAndFailuresIntoTexts) {
  int calls = 0;
  EXPECT_EQ(AudioSafety::perform([&] { ++calls; }), std::nullopt);
  EXPECT_EQ(AudioSafety::perform([] { return true; }, AudioSafety::kEngineStartError), std::nullopt);
  EXPECT_EQ(AudioSafety::perform([] { return false; }, AudioSafety::kEngineStartError), "AVAudioEngineStartError");
  EXPECT_EQ(AudioSafety::perform([] { throw DeviceVanished(); }), "roridud::(anonymous namespace)::DeviceVanished");
  EXPECT_EQ(AudioSafety::perform([] { throw std::logic_error("misuse"); }), "std::logic_error");
  EXPECT_EQ(AudioSafety::perform([] { throw 42; }), "AVFAudioException") << "an exception without a name";
  EXPECT_EQ(calls, 1);
}

TEST(AudioSafetyTest, CreateReportsAbsenceAndExceptionsThroughTheOutError) {
  std::string error = "untouched";
  auto made = AudioSafety::create([] { return std::make_unique<int>(7); }, &error, AudioSafety::kPCMBufferInitError);
  ASSERT_TRUE(made);
  // Success leaves the caller's string alone, so the returned object, not the string, tells
  // whether the call worked.
  EXPECT_EQ(error, "untouched");

  auto absent = AudioSafety::create([] { return std::unique_ptr<int>(); }, &error, AudioSafety::kInputNodeUnavailable);
  EXPECT_FALSE(absent);
  EXPECT_EQ(error, "AVAudioInputNodeUnavailable");

  auto thrown = AudioSafety::create([]() -> std::unique_ptr<int> { throw std::bad_alloc(); }, &error,
                                    AudioSafety::kConverterInitError);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(error, "std::bad_alloc");
  // A null error pointer is accepted; the failure then shows only in the empty result.
  EXPECT_FALSE(AudioSafety::create([] { return std::unique_ptr<int>(); }, nullptr, AudioSafety::kConverterInitError));
}

}  // namespace
}  // namespace roridud
