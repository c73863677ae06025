/*
 * Turns a session projection and a response mode into the pill's words, colours and frame, through
 * functions that keep no state. `renderSnapshot` takes its chip titles from `factDescriptors`, so
 * both list the facts in the same order. It also builds a spoken version, which tells more than
 * the chips do. A reason for stopping outranks a stop already issued, and that outranks the
 * projection's own status. `frameIn` stands apart and works on geometry alone.
 */
#include "bounded/pill/BoundedSessionPrivacyPillModel.hpp"

#include <algorithm>

namespace roridud::privacy_pill {

using BoundedSessionArbiter::PrivacyPillProjection;
using BoundedSessionArbiter::PrivacyPillStatus;
using BoundedSessionArbiter::SessionKind;

namespace {

constexpr Color cyan{0.259, 0.843, 0.910, 1};
constexpr Color cyanWash{0.259, 0.843, 0.910, 0.10};
constexpr Color grey{0.631, 0.659, 0.710, 1};
constexpr Color faintWhite{1, 1, 1, 0.045};

std::string statusTitle(PrivacyPillStatus status) {
  switch (status) {
    case PrivacyPillStatus::preparing: return "Preparing";
    case PrivacyPillStatus::listening: return "Listening";
    case PrivacyPillStatus::thinking: return "Thinking";
    case PrivacyPillStatus::recording: return "Recording";
    case PrivacyPillStatus::checkpointing: return "Checkpointing";
    case PrivacyPillStatus::pausing: return "Pausing";
    case PrivacyPillStatus::paused: return "Paused";
    case PrivacyPillStatus::ending: return "Ending";
  }
  // Reached only when no case matched; without a default label, a compiler can warn about an
  // enumerator the switch leaves out.
  return "Ending";
}

}  // namespace

std::string kindTitle(SessionKind kind) { return kind == SessionKind::conversation ? "Conversation" : "Recording"; }

// The microphone comes first, then the facts of the session's kind, then full silence: two chips
// for a conversation, three for a recording, and one more when fully silent. Both states of a fact
// share one identifier, so it can be followed as it changes.
std::vector<FactDescriptor> factDescriptors(const PrivacyPillProjection& projection, ResponseMode responseMode) {
  std::vector<FactDescriptor> facts;
  if (projection.microphoneOn) {
    facts.push_back({"Mic On", "mic.fill", cyan, cyanWash, "microphone"});
  } else {
    facts.push_back({"Mic Off", "mic.slash.fill", grey, faintWhite, "microphone"});
  }
  if (projection.kind == SessionKind::recording) {
    if (projection.localEncryptedRecording) {
      facts.push_back({"Encrypted Local", "lock.fill", {0.282, 0.820, 0.482, 1}, {0.282, 0.820, 0.482, 0.10},
                       "local-encryption"});
    } else {
      facts.push_back({"Encryption Unavailable", "exclamationmark.triangle.fill", {1.0, 0.525, 0.565, 1},
                       {1.0, 0.365, 0.424, 0.13}, "local-encryption"});
    }
    if (projection.gatewaySegmentSTTAuthorized) {
      facts.push_back({"Gateway STT On", "network", cyan, cyanWash, "gateway-stt"});
    } else {
      facts.push_back({"Gateway STT Off", "network.slash", grey, faintWhite, "gateway-stt"});
    }
  } else {
    facts.push_back({"Bounded VoiceTurn", "waveform", {0.306, 0.553, 1.0, 1}, {0.306, 0.553, 1.0, 0.10}, "voice-turn"});
  }
  // Plain `silent` gets no chip; it is told only in the snapshot's accessibility value.
  if (responseMode == ResponseMode::fullySilent) {
    facts.push_back({"Fully Silent", "speaker.slash.fill", {0.961, 0.655, 0.259, 1}, {0.961, 0.655, 0.259, 0.10},
                     "fully-silent"});
  }
  return facts;
}

RenderSnapshot renderSnapshot(const PrivacyPillProjection& projection, ResponseMode responseMode, bool stopIssued,
                              const std::optional<std::string>& stoppedBecause) {
  RenderSnapshot snapshot;
  snapshot.sessionID = projection.sessionID;
  snapshot.kindTitle = kindTitle(projection.kind);
  // With the reason "Disk full" this reads "Stopped · Disk full" even if a stop was issued as
  // well.
  snapshot.statusTitle = stoppedBecause ? "Stopped · " + *stoppedBecause
                         : stopIssued   ? "Ending"
                                        : statusTitle(projection.status);
  snapshot.stoppedBecause = stoppedBecause;
  snapshot.microphoneTitle = projection.microphoneOn ? "Mic On" : "Mic Off";
  for (const auto& fact : factDescriptors(projection, responseMode)) snapshot.factTitles.push_back(fact.title);
  snapshot.responseMode = responseMode;
  const bool ending = projection.status == PrivacyPillStatus::ending;
  // An issued stop disables the button at once, before any projection reports the session as
  // ending.
  snapshot.stopEnabled = projection.stopVisible && !stopIssued && !ending && !stoppedBecause;

  // A screen reader hears a stopped session as stopped and why, in words rather than the drawn middle dot; the
  // session is over, so it is no longer "ending".
  const std::string spokenStatus = stoppedBecause ? "Stopped: " + *stoppedBecause : snapshot.statusTitle;
  snapshot.accessibilityName = "Roridud privacy session: " + snapshot.kindTitle;
  // A recording session whose status is "Recording" is named once, not as "Recording, Recording".
  if (spokenStatus != snapshot.kindTitle) snapshot.accessibilityName += ", " + spokenStatus;
  // The projection's own status is spoken here even after a stop was issued, when the pill already
  // draws "Ending". A paused conversation then reads "Conversation. Paused. Microphone off.
  // Bounded VoiceTurn session. Session is ending."
  std::vector<std::string> parts{snapshot.kindTitle, stoppedBecause ? spokenStatus : statusTitle(projection.status),
                                 projection.microphoneOn ? "Microphone on" : "Microphone off"};
  if (projection.kind == SessionKind::conversation) {
    parts.emplace_back("Bounded VoiceTurn session");
  } else {
    parts.emplace_back(projection.localEncryptedRecording ? "Local recording is encrypted"
                                                          : "Local recording encryption is unavailable");
    parts.emplace_back(projection.gatewaySegmentSTTAuthorized ? "Gateway STT is on" : "Gateway STT is off");
    // Analysis upload has no chip, so this is the one place in the snapshot that tells it.
    parts.emplace_back(projection.analysisEgressAuthorized ? "Analysis upload is authorized" : "Analysis upload is off");
  }
  if (responseMode == ResponseMode::silent) parts.emplace_back("Silent response mode");
  if (responseMode == ResponseMode::fullySilent) parts.emplace_back("Fully silent mode; privacy status remains visible");
  if ((stopIssued || ending) && !stoppedBecause) parts.emplace_back("Session is ending");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) snapshot.accessibilityValue += ". ";
    snapshot.accessibilityValue += parts[i];
  }
  snapshot.accessibilityValue += ".";
  return snapshot;
}

Color statusColor(PrivacyPillStatus status) {
  switch (status) {
    case PrivacyPillStatus::preparing: return {0.576, 0.663, 0.776, 1};
    case PrivacyPillStatus::listening: return cyan;
    case PrivacyPillStatus::thinking:
    case PrivacyPillStatus::checkpointing:
    case PrivacyPillStatus::pausing: return {0.961, 0.655, 0.259, 1};
    // The same values as `stoppedColor`: the title, not the dot, tells a running recording from a
    // stopped session.
    case PrivacyPillStatus::recording: return {1.0, 0.365, 0.424, 1};
    case PrivacyPillStatus::paused: return grey;
    case PrivacyPillStatus::ending: return {0.486, 0.518, 0.573, 1};
  }
  return grey;
}

Rect frameIn(const Rect& visible, double contentWidth, double contentHeight) {
  // The floor of 320 outranks the side margins: a screen 600 wide allows 576, one 300 wide still
  // gives 320.
  const double width = std::min(std::max(visible.width - 24, 320.0), contentWidth);
  const double midX = visible.x + visible.width / 2;
  const double maxX = visible.x + visible.width;
  double x = std::max(visible.x + 12, midX - width / 2);
  // When both margins cannot be kept, the right one wins, which is the end with the stop button.
  // On a screen 300 wide at 0, x goes from 12 to 300 - 12 - 320 = -32.
  if (maxX - 12 - width < x) x = maxX - 12 - width;
  // The origin is at the bottom, so this is 88 above the lower edge, or less on a low screen: 120
  // high with content of 50 gives 58, which leaves 12 above the pill.
  const double y = std::min(visible.y + 88, visible.y + visible.height - contentHeight - 12);
  return {x, y, width, contentHeight};
}

}  // namespace roridud::privacy_pill
