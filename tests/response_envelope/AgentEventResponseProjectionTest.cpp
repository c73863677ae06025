#include <string>

#include <gtest/gtest.h>

#include "EnvelopeFixtures.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {
namespace {

const SpeechLanguagePolicy languages([](std::string_view) { return std::optional<std::string>(); });
const std::string bearer = "Authorization: Bearer sk_live_9aF3kQ7zP1xY8wV2mN5bT4cR6dE0gH";

AgentEventResponseProjection project(std::string_view text, SpeechKind kind = SpeechKind::progress,
                                     std::uint64_t generation = 1) {
  return AgentEventResponseProjectionFactory::project(text, kind, "runtime|owner|output-1", "turn-1", generation,
                                                      false, Date{787'000'000}, languages);
}

TEST(AgentEventResponseProjection, ContentShapeAndSensitivity) {
  struct Case {
    const char* name;
    std::string text;
    ResponseContentShape shape;
    ResponseSensitivity sensitivity;
  };
  const Case cases[] = {
      {"digit", "Build 2 finished", ResponseContentShape::exactText, ResponseSensitivity::personal},
      {"240 characters", std::string(120, 'a') + " " + std::string(119, 'b'), ResponseContentShape::shortText,
       ResponseSensitivity::personal},
      {"241 characters", std::string(120, 'a') + " " + std::string(120, 'b'), ResponseContentShape::longOrStructured,
       ResponseSensitivity::personal},
      {"hyphen and space", "Done - nothing left", ResponseContentShape::longOrStructured, ResponseSensitivity::personal},
      {"bullet", "Done \u2022 nothing left", ResponseContentShape::longOrStructured, ResponseSensitivity::personal},
      {"credential", bearer, ResponseContentShape::exactText, ResponseSensitivity::secret},
      {"raw path", "Wrote the notes to /home/ann/notes.txt", ResponseContentShape::exactText,
       ResponseSensitivity::personal},
  };
  for (const auto& c : cases) {
    const auto sensitivity = ArtifactResponseSensitivityPolicy::classify(c.text);
    EXPECT_EQ(sensitivity, c.sensitivity) << c.name;
    EXPECT_EQ(AgentEventResponseProjectionFactory::contentShape(c.text, sensitivity), c.shape) << c.name;
  }
  EXPECT_EQ(AgentEventResponseProjectionFactory::contentShape("Fine", ResponseSensitivity::secret),
            ResponseContentShape::exactText);
}

TEST(AgentEventResponseProjection, SealsEventsWithStableIds) {
  const auto first = project("  The build finished cleanly\nThe report is ready for review  ");
  EXPECT_EQ(first.envelope.canonicalText(), "The build finished cleanly\nThe report is ready for review");
  EXPECT_EQ(first.envelope.responseID(), "agent-event-response-" + crypto::sha256Hex("runtime|owner|output-1"));
  EXPECT_EQ(first.envelope.turnID(), "agent-event-turn-" + crypto::sha256Hex("turn-1"));
  EXPECT_EQ(first.envelope.outcome(), ResponseOutcome::toolEvent);
  EXPECT_EQ(first.envelope.sensitivity(), ResponseSensitivity::personal);
  EXPECT_EQ(first.envelope.language(), "en");
  EXPECT_EQ(first.contentShape, ResponseContentShape::longOrStructured);
  EXPECT_EQ(first.envelope.spokenSummary(), "The build finished cleanly The report is ready for review");
  EXPECT_EQ(project("Another text entirely\nwith more").envelope.responseID(), first.envelope.responseID())
      << "the same material gives the same response id";

  EXPECT_EQ(project("构建完成了").envelope.language(), "zh-Hans");
  EXPECT_EQ(project("Stopped", SpeechKind::failed).envelope.outcome(), ResponseOutcome::error);
  EXPECT_EQ(project("Stopped", SpeechKind::cancelled).envelope.outcome(), ResponseOutcome::toolEvent);

  const auto digits = project("Build 2 of 3 finished");
  EXPECT_EQ(digits.contentShape, ResponseContentShape::exactText);
  EXPECT_FALSE(digits.envelope.spokenSummary());

  // The sanitizer's summary keeps 22 words; the "not" after them makes it ungrounded, so the event is sealed
  // without a summary.
  std::string longText = "Step one of the migration ran";
  for (int i = 0; i < 5; ++i) longText += "\nThe copy went well";
  longText += "\nThe cleanup did not run";
  const auto refused = project(longText);
  EXPECT_EQ(refused.contentShape, ResponseContentShape::longOrStructured);
  EXPECT_FALSE(refused.envelope.spokenSummary());
  longText.replace(longText.find("did not run"), 11, "ran");
  EXPECT_TRUE(project(longText).envelope.spokenSummary()) << "the same text without the negation keeps its summary";

  EXPECT_EQ(testing::outcomeOf([] { (void)project(" \n\t"); }), "canonical_text cannot be empty.");
  EXPECT_EQ(testing::outcomeOf([] { (void)project("Done", SpeechKind::completed, 0); }),
            "generation must be greater than zero.");
}

TEST(ArtifactResponseSensitivityPolicy, RecentResultsNeverHoldCredentials) {
  testing::HeaderFields personal;
  personal.sensitivity = ResponseSensitivity::personal;
  EXPECT_FALSE(ArtifactResponseSensitivityPolicy::permitsRecentResult(personal.seal(bearer)));
  EXPECT_TRUE(ArtifactResponseSensitivityPolicy::permitsRecentResult(personal.seal("Saved to /home/ann/notes.txt")));
  testing::HeaderFields secret;
  secret.sensitivity = ResponseSensitivity::secret;
  EXPECT_FALSE(ArtifactResponseSensitivityPolicy::permitsRecentResult(secret.seal("Nothing special here")));
}

TEST(AgentVoiceSummaryContract, Extract) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no marker", "All done here, the tests pass.", std::nullopt},
      {"last marker, any case",
       "RORIDUD_VOICE_SUMMARY: first summary line here\nmore\nroridud_voice_summary: the second one wins today\n",
       "the second one wins today"},
      {"mid-line marker", "Report. RORIDUD_VOICE_SUMMARY:  The refactor is finished and merged\nTrailing", 
       "The refactor is finished and merged"},
      {"CR LF does not end the line", "RORIDUD_VOICE_SUMMARY: The refactor is finished\r\nand merged upstream",
       "The refactor is finished and merged upstream"},
      {"digit", "RORIDUD_VOICE_SUMMARY: Fixed 3 failing tests today", std::nullopt},
      {"path", "RORIDUD_VOICE_SUMMARY: Updated the file /etc/hosts on this machine", std::nullopt},
      {"command", "RORIDUD_VOICE_SUMMARY: Run `rm -rf build` before the next release", std::nullopt},
      {"fewer than four English words", "RORIDUD_VOICE_SUMMARY: All done", std::nullopt},
      {"Chinese", "RORIDUD_VOICE_SUMMARY: 重构已经完成", "重构已经完成"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentVoiceSummaryContract::extract(c.output, languages), c.expected) << c.name;

  std::string words;
  while (words.size() < 200) words += "many small words ";
  const auto kept = AgentVoiceSummaryContract::extract("RORIDUD_VOICE_SUMMARY: " + words, languages);
  ASSERT_TRUE(kept);
  EXPECT_LE(text::graphemeCount(*kept), 120u);
  EXPECT_TRUE(kept->starts_with("many small words"));
}

// A report is the summary when there is one, else the agent's text without any marker line.
TEST(AgentVoiceSummaryContract, ReportedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"All done here, the tests pass.", "All done here, the tests pass."},
      {"Wrote the notes.\nRORIDUD_VOICE_SUMMARY: 重构已经完成", "重构已经完成"},
      {"Wrote the notes.\nRORIDUD_VOICE_SUMMARY: Fixed 3 failing tests today\n", "Wrote the notes."},
      {"roridud_voice_summary: All done\nWrote the notes.\r\nThen RORIDUD_VOICE_SUMMARY: x", "Wrote the notes."},
      {"RORIDUD_VOICE_SUMMARY: All done", ""},
  };
  for (const auto& [output, reported] : cases) {
    EXPECT_EQ(AgentVoiceSummaryContract::reportedText(output, languages), reported) << output;
  }
}

}  // namespace
}  // namespace roridud
