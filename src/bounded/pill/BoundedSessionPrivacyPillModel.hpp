#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bounded/core/PrivacyPillProjection.hpp"
#include "response/envelope/model/ResponseMode.hpp"

// What the privacy pill shows for a projection and the user's response mode: pure values, no widgets.
namespace roridud::privacy_pill {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

struct FactDescriptor {
  std::string title;
  std::string symbolName;
  Color foreground;
  Color background;
  std::string identifier;
  friend bool operator==(const FactDescriptor&, const FactDescriptor&) = default;
};

struct RenderSnapshot {
  BoundedSessionArbiter::SessionID sessionID;
  std::string kindTitle;
  std::string statusTitle;
  std::string microphoneTitle;
  std::vector<std::string> factTitles;
  ResponseMode responseMode = ResponseMode::automatic;
  // What a screen reader says first: the session and the state the pill draws ("Roridud privacy session:
  // Recording, Paused"), which the value alone never made heard.
  std::string accessibilityName;
  std::string accessibilityValue;
  bool stopEnabled = false;
  // A session a failure ended: why, as the pill says it ("Disk full"); its status reads "Stopped · " and the why.
  std::optional<std::string> stoppedBecause;
  friend bool operator==(const RenderSnapshot&, const RenderSnapshot&) = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr double pillWidth = 620;
inline constexpr double pillHeight = 50;

[[nodiscard]] std::vector<FactDescriptor> factDescriptors(const BoundedSessionArbiter::PrivacyPillProjection& projection,
                                                          ResponseMode responseMode);
[[nodiscard]] RenderSnapshot renderSnapshot(const BoundedSessionArbiter::PrivacyPillProjection& projection,
                                            ResponseMode responseMode, bool stopIssued,
                                            const std::optional<std::string>& stoppedBecause = std::nullopt);
[[nodiscard]] Color statusColor(BoundedSessionArbiter::PrivacyPillStatus status);
// The status dot of a session a failure stopped.
inline constexpr Color stoppedColor{1.0, 0.365, 0.424, 1};
[[nodiscard]] std::string kindTitle(BoundedSessionArbiter::SessionKind kind);
// The pill's frame in a screen's visible frame, both with the origin at the bottom left, for content of the size
// its layout measured (the design's size by default): at most the screen's width less 12 on each side.
[[nodiscard]] Rect frameIn(const Rect& visible, double contentWidth = pillWidth, double contentHeight = pillHeight);

}  // namespace roridud::privacy_pill
