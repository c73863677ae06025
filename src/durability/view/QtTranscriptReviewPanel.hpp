#pragma once

#include <memory>
#include <optional>

#include "durability/TranscriptReviewPanel.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"

class QTextEdit;
class QWidget;

namespace roridud {

class TranscriptReviewController;

// The transcript review's window in Qt: a frameless, translucent, always-on-top tool window of 560 x 312 that
// never takes focus and is shown without activating, so the application the user dictates into keeps the
// keyboard. Its buttons call the controller; every control carries an accessible name and description.
// Threading: the Qt main thread.
class QtTranscriptReviewPanel final : public TranscriptReviewPanel {
 public:
  // English labels of the panel, shown and announced exactly as written.
  static constexpr const char* kGroupLabel = "Choose the transcript you said";
  static constexpr const char* kGroupHelp = "Roridud heard two meanings. Choosing text does not approve any action.";
  static constexpr const char* kTitle = "Which transcript did you say?";
  static constexpr const char* kSubtitle = "Choose the exact words. Any task or action will still be reviewed normally.";
  static constexpr const char* kCloseTitle = "\u00d7";
  static constexpr const char* kCloseLabel = "Dismiss transcript choices";
  static constexpr const char* kChoiceTitle = "Use this transcript";

  struct CardLabels {
    const char* card;
    const char* heading;
    const char* textView;
    const char* button;
  };
  [[nodiscard]] static CardLabels labelsFor(AgentLoopTranscriptSource source);

  explicit QtTranscriptReviewPanel(TranscriptReviewController& controller);
  ~QtTranscriptReviewPanel() override;

  void showCandidates(const ASRTranscriptReviewCandidate& live,
                      const ASRTranscriptReviewCandidate& wholeRecording) override;
  void moveTo(int x, int y) override;
  void orderFrontWithoutActivating() override;
  [[nodiscard]] bool isVisible() const override;
  void orderOutAndEmpty() override;

  [[nodiscard]] QWidget& window() const;
  // The shown content, or none after retirement.
  [[nodiscard]] QWidget* content() const;
  // The text view showing the candidate of `source`, while one is shown.
  [[nodiscard]] QTextEdit* candidateTextView(AgentLoopTranscriptSource source) const;

  // The primary screen's available area, else the first screen's; none without screens.
  [[nodiscard]] static std::optional<TranscriptReviewScreenArea> defaultTargetScreen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
