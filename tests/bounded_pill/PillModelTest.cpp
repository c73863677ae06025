// What the privacy pill shows for a projection and a response mode, and where it sits on a screen.

#include <gtest/gtest.h>

#include "bounded/pill/BoundedSessionPrivacyPillModel.hpp"

namespace roridud {
namespace {

using namespace BoundedSessionArbiter;
using namespace privacy_pill;

// The two true flags are the microphone and the visible stop control. The three false ones between
// them are encryption, STT and analysis, which recording() fills from its arguments.
PrivacyPillProjection conversation(PrivacyPillStatus status = PrivacyPillStatus::listening) {
  return {SessionID{"c1"}, SessionKind::conversation, status, true, false, false, false, true};
}
PrivacyPillProjection recording(bool encrypted, bool stt, bool analysis) {
  return {SessionID{"r1"}, SessionKind::recording, PrivacyPillStatus::recording, true, encrypted, stt, analysis, true};
}

// The rows show what reaches the facts and what stays in the spoken value. Plain silent mode and
// the analysis upload are told in the value alone, while fully silent mode also adds a fact. An
// issued stop turns the status title to Ending and disables the control, yet the value still says
// Listening before it adds that the session is ending.
TEST(PillModel, TitlesFactsAndTheAccessibilityValue) {
  const struct {
    const char* name;
    PrivacyPillProjection projection;
    ResponseMode mode;
    bool stopIssued;
    std::vector<std::string> facts;
    std::string value;
    const char* status;
    bool stopEnabled;
  } rows[] = {
      {"listening conversation", conversation(), ResponseMode::automatic, false, {"Mic On", "Bounded VoiceTurn"},
       "Conversation. Listening. Microphone on. Bounded VoiceTurn session.", "Listening", true},
      {"fully silent conversation", conversation(PrivacyPillStatus::thinking), ResponseMode::fullySilent, false,
       {"Mic On", "Bounded VoiceTurn", "Fully Silent"},
       "Conversation. Thinking. Microphone on. Bounded VoiceTurn session. Fully silent mode; privacy status remains "
       "visible.",
       "Thinking", true},
      {"encrypted recording, silent replies", recording(true, true, true), ResponseMode::silent, false,
       {"Mic On", "Encrypted Local", "Gateway STT On"},
       "Recording. Recording. Microphone on. Local recording is encrypted. Gateway STT is on. Analysis upload is "
       "authorized. Silent response mode.",
       "Recording", true},
      {"recording without encryption, fully silent", recording(false, false, false), ResponseMode::fullySilent, false,
       {"Mic On", "Encryption Unavailable", "Gateway STT Off", "Fully Silent"},
       "Recording. Recording. Microphone on. Local recording encryption is unavailable. Gateway STT is off. Analysis "
       "upload is off. Fully silent mode; privacy status remains visible.",
       "Recording", true},
      {"stop issued", conversation(), ResponseMode::automatic, true, {"Mic On", "Bounded VoiceTurn"},
       "Conversation. Listening. Microphone on. Bounded VoiceTurn session. Session is ending.", "Ending", false},
      {"ending", conversation(PrivacyPillStatus::ending), ResponseMode::automatic, false,
       {"Mic On", "Bounded VoiceTurn"},
       "Conversation. Ending. Microphone on. Bounded VoiceTurn session. Session is ending.", "Ending", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto snapshot = renderSnapshot(row.projection, row.mode, row.stopIssued);
    EXPECT_EQ(snapshot.factTitles, row.facts);
    EXPECT_EQ(snapshot.accessibilityValue, row.value);
    EXPECT_EQ(snapshot.statusTitle, row.status);
    EXPECT_EQ(snapshot.stopEnabled, row.stopEnabled);
  }
  // The rows above keep both flags on. Here the status is still listening and no stop was issued,
  // so the hidden stop control alone must disable stopping.
  auto hidden = conversation();
  hidden.stopVisible = false;
  hidden.microphoneOn = false;
  const auto snapshot = renderSnapshot(hidden, ResponseMode::automatic, false);
  EXPECT_FALSE(snapshot.stopEnabled);
  EXPECT_EQ(snapshot.microphoneTitle, "Mic Off");
  // The microphone is the first fact, so index 0 holds its symbol.
  EXPECT_EQ(factDescriptors(hidden, ResponseMode::automatic)[0].symbolName, "mic.slash.fill");
}

// The y axis grows upwards. On the short screen the usual offset would give y = 20 + 88 = 108 and
// a top edge of 158, above the screen's 120. The pill is lowered to 120 - 12 - 50 = 58 instead.
TEST(PillModel, ThePillSitsAboveTheBottomOfTheVisibleFrame) {
  // Centred across: (1440 - 620) / 2 = 410.
  EXPECT_EQ(frameIn({0, 0, 1440, 875}), (Rect{410, 88, 620, 50}));
  // A narrow screen: the pill keeps its least width and its right edge 12 points inside.
  const Rect narrow = frameIn({100, 0, 300, 875});
  // The least width wins over the screen's 300 points. With the right edge at 388 the pill starts
  // at x = 68, which is 32 points left of the frame.
  EXPECT_EQ(narrow.width, 320);
  EXPECT_EQ(narrow.x + narrow.width, 100 + 300 - 12);
  // A short screen: the pill stays 12 points below the top.
  EXPECT_EQ(frameIn({0, 20, 1440, 100}).y, 20 + 100 - 62);
}

}  // namespace
}  // namespace roridud
