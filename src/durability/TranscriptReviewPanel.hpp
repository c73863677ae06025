#pragma once

#include "gateway/ASRTranscriptReviewCandidate.hpp"

namespace roridud {

// A screen's available area (outside panels and docks) in pixels, origin top-left, y growing downwards.
struct TranscriptReviewScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const TranscriptReviewScreenArea&, const TranscriptReviewScreenArea&) = default;
};

// The window of the two-candidate transcript review as its controller drives it: a 560 x 312 floating panel that
// never takes keyboard focus from the application the user dictates into. The Qt panel lives in durability/view;
// tests of the controller use a recorder. The panel's buttons call the controller's pressed handlers.
// Threading: the main sequence only.
class TranscriptReviewPanel {
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 312;
  static constexpr int kTopMargin = 18;

  TranscriptReviewPanel() = default;
  TranscriptReviewPanel(const TranscriptReviewPanel&) = delete;
  TranscriptReviewPanel& operator=(const TranscriptReviewPanel&) = delete;
  virtual ~TranscriptReviewPanel() = default;

  // Replaces the content with the title, the close button and the two candidate cards.
  virtual void showCandidates(const ASRTranscriptReviewCandidate& live,
                              const ASRTranscriptReviewCandidate& wholeRecording) = 0;
  // Moves the window's top-left corner to this point of the desktop.
  virtual void moveTo(int x, int y) = 0;
  // Shows the window above others without activating it or taking focus.
  virtual void orderFrontWithoutActivating() = 0;
  [[nodiscard]] virtual bool isVisible() const = 0;
  // Hides the window and drops its content (an empty view of zero size).
  virtual void orderOutAndEmpty() = 0;
};

}  // namespace roridud
