/*
 * Checks when a stored envelope may be spoken again and what the resulting plan holds. Each row
 * seals an envelope, hands it to the policy with a mode snapshot, and expects either no plan or
 * one that speaks the summary or the full text and does nothing else.
 */
#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "response/envelope/model/LastResponseReprojectionPolicy.hpp"

namespace roridud {
namespace {

using testing::HeaderFields;

TEST(LastResponseReprojectionPolicy, SpeaksAStoredAnswerAgainOnlyWhenItIsSafeAndTheModeAllows) {
  const std::string canonical = "The meeting has moved to Friday in the usual room.";
  const HeaderFields plain;
  HeaderFields secret;
  secret.sensitivity = ResponseSensitivity::secret;
  const ResponseModeSnapshot automatic{ResponseMode::automatic, 5};
  const auto none = std::optional<ResponseSpeechProjection>();
  const struct {
    const char* name;
    ResponseEnvelope envelope;
    ResponseModeSnapshot mode;
    // Empty means the policy returns no plan at all, which the ASSERT below keeps apart from a
    // plan whose speech is none.
    std::optional<ResponseSpeechProjection> speech;
  } cases[] = {
      {"summary", plain.seal(canonical, "The meeting has moved to Friday."), automatic, ResponseSpeechProjection::summary},
      {"no summary: the whole text", plain.seal(canonical), automatic, ResponseSpeechProjection::full},
      {"silent", plain.seal(canonical), {ResponseMode::silent, 5}, none},
      {"fully silent", plain.seal(canonical), {ResponseMode::fullySilent, 5}, none},
      {"generation 0", plain.seal(canonical), {ResponseMode::automatic, 0}, none},
      {"secret", secret.seal("The door code is 4711."), automatic, none},
      {"unsafe text", plain.seal("Run `rm -rf /tmp/cache` and then restart the service."), automatic, none},
  };
  for (const auto& c : cases) {
    const auto plan = LastResponseReprojectionPolicy::speechPlan(c.envelope, c.mode);
    ASSERT_EQ(plan.has_value(), c.speech.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->speech, *c.speech) << c.name;
    EXPECT_EQ(plan->text, ResponseTextProjection::none()) << c.name;
    EXPECT_EQ(plan->earcon, ResponseEarconProjection::none) << c.name;
    EXPECT_EQ(plan->retention, ResponseRetentionPlan::ephemeral) << c.name;
    // The plan takes its generation from the snapshot, 5 here, not from the envelope, whose header
    // default is 7.
    EXPECT_EQ(plan->modeGeneration, c.mode.generation) << c.name;
  }
}

}  // namespace
}  // namespace roridud
