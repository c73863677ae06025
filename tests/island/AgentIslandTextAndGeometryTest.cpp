/*
 * Pins the island's text and geometry rules with tables of inputs and exact results. The text
 * tests run agent text through redaction, clean-up and cutting, and check that no secret of the
 * shared credential table shows in a detail or title or is permitted inline. The geometry tests
 * compute window frames on a given screen and the duration of a resize between two surfaces.
 */
#include <gtest/gtest.h>

#include <string>

#include "island/AgentIslandGeometry.hpp"
#include "agents/model/ProviderTypedDisplayPolicy.hpp"
#include "island/AgentIslandTextPolicy.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

struct DetailCase {
  std::string text;
  int limit;
  std::string shown;
};

TEST(AgentIslandTextPolicyTest, AgentTextIsRedactedCleanedAndCut) {
  const std::string hex40(40, 'a');
  const std::string hex31(31, 'b');
  // Several pairs sit on both sides of a threshold: an id of 5 characters stays and one of 6 is
  // redacted, 31 hex digits stay and 40 go. A context element is replaced when it is closed and
  // left as it is when it is not.
  const DetailCase cases[] = {
      {"anything", 0, ""},
      {"anything", -1, ""},
      {"Read <screen_context app=\"x\">secret\nlines</screen_context> done", 180, "Read context redacted done"},
      {"Read <screen-context>never closed", 180, "Read <screen-context>never closed"},
      {"cwd: /Users/ada/app; next step", 180, "context redacted; next step"},
      {"run id: abcde now", 180, "run id: abcde now"},
      {"run id: abcdef now", 180, "identifier redacted now"},
      {"Authorization Bearer abc.def-123 sent", 180, "Authorization credential redacted sent"},
      {"Bearer abc12", 180, "Bearer abc12"},
      {"jwt abcdefghijklmnop.abcdefgh.abcdefgh ok", 180, "jwt credential redacted ok"},
      {"digest " + hex40, 180, "digest identifier redacted"},
      {"digest " + hex31, 180, "digest " + hex31},
      {" ,.- -- ., ", 180, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentIslandTextPolicy::detail(c.text, c.limit), c.shown) << c.text;

  std::string longLine(178, 'x');
  longLine += ", and more words follow here";
  // The first 180 characters are 178 x, a comma and a space; the trailing separator is dropped
  // too, so 178 remain.
  const std::string cut = AgentIslandTextPolicy::detail(longLine, 180);
  EXPECT_EQ(cut, std::string(178, 'x'));
}

// The detector's shared table: no credential of it is shown in a run's detail or a project title, nor offered
// for an inline answer or approval (an approval of "curl -H 'Authorization: Bearer ...'" included); a sentence
// that only comes near one is shown as it is.
TEST(AgentIslandTextPolicyTest, NoCredentialOfTheSharedTableIsShownOrOfferedInline) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    if (shape.kind != test::SensitiveShapeKind::credential) continue;
    const std::string approval = "Allow: " + std::string(shape.text);
    const std::string detail = AgentIslandTextPolicy::detail(approval, 180);
    // Only the secret part must be gone; the wording that replaces it is left open here.
    EXPECT_EQ(detail.find(shape.secret), std::string::npos) << shape.text << " -> " << detail;
    const std::string title = SafeDisplayPolicy::projectTitle(shape.text, 48);
    EXPECT_EQ(title.find(shape.secret), std::string::npos) << shape.text << " -> " << title;
    EXPECT_FALSE(ProviderTypedDisplayPolicy::permits(approval, 500, false)) << shape.text;
  }
  // The other direction: redaction that is too eager fails here, since these may lose nothing but
  // edge characters.
  for (const std::string_view sentence : test::kOrdinarySentences) {
    const std::string_view shown = SafeDisplayPolicy::trimmedOfEdgeCharacters(sentence);
    EXPECT_EQ(AgentIslandTextPolicy::detail(sentence, 180), shown);
    EXPECT_EQ(SafeDisplayPolicy::projectTitle(sentence, 48), shown);
    EXPECT_TRUE(ProviderTypedDisplayPolicy::permits(sentence, 500, false)) << sentence;
  }
}

struct FrameCase {
  AgentIslandGeometry::Surface surface;
  IslandRect screen;
  double inset;
  IslandRect frame;
};

TEST(AgentIslandGeometryTest, FramesHangCentredFromTheTopEdge) {
  using S = AgentIslandGeometry::Surface;
  // Rectangles are x, y, width, height with y growing upwards, so y plus height meets the top of
  // the screen: 946 + 36 = 982. Compact is centred at (1512 - 240) / 2 = 636; a screen 200 wide
  // leaves it 184, with 8 on either side. An oversized inset is held to the screen height, and a
  // screen without width or height gives the zero frame.
  const FrameCase cases[] = {
      {S::overview, {0, 0, 1512, 982}, 32, {566, 789, 380, 193}},
      {S::compact, {0, 0, 1512, 982}, 0, {636, 946, 240, 36}},
      {S::compact, {0, 0, 200, 600}, 0, {8, 564, 184, 36}},
      {S::reviewContext, {0, 0, 200, 600}, 0, {8, 344, 184, 256}},
      {S::detail, {-1920, 0, 1920, 1080}, 0, {-1150, 919, 380, 161}},
      {S::question, {0, 0, 1512, 982}, -10, {566, 788, 380, 194}},
      {S::question, {0, 0, 1512, 100}, 500, {566, 0, 380, 100}},
      {S::overview, {0, 0, 0, 982}, 0, {0, 0, 0, 0}},
      {S::overview, {0, 0, 1512, 0}, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentIslandGeometry::frame(c.surface, c.screen, c.inset), c.frame) << rawValue(c.surface);
  }
}

TEST(AgentIslandGeometryTest, ResizesShrinkFasterUnlessLeavingAnInteractionForTheCompactLine) {
  using S = AgentIslandGeometry::Surface;
  // Shrinking takes 0.195, other changes 0.22. An interaction surface going to compact shrinks yet
  // keeps 0.22, while question to overview gets no such exception.
  const struct {
    S from;
    S to;
    double seconds;
  } cases[] = {
      {S::reviewContext, S::review, 0.195}, {S::review, S::reviewContext, 0.22}, {S::approval, S::question, 0.22},
      {S::compact, S::compact, 0.22},       {S::reviewContext, S::compact, 0.22}, {S::detail, S::compact, 0.195},
      {S::question, S::overview, 0.195},    {S::overview, S::compact, 0.195},    {S::question, S::compact, 0.22},
  };
  for (const auto& c : cases) {
    // Compared exactly, so the function has to return these very values, not ones computed close
    // to them.
    EXPECT_EQ(AgentIslandGeometry::Transition::spatialDriverDuration(c.from, c.to), c.seconds)
        << rawValue(c.from) << " -> " << rawValue(c.to);
  }
  EXPECT_EQ(fromRawValue<S>("reviewContext"), S::reviewContext);
  EXPECT_EQ(fromRawValue<S>("notch"), std::nullopt);
}

}  // namespace
}  // namespace roridud
