#pragma once

#include <QLabel>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/model/AgentIdentifier.hpp"
#include "foundation/PendingInteractionAuthority.hpp"
#include "island/AgentIslandPresentation.hpp"
#include "island/view/AgentIslandControls.hpp"
#include "island/view/AgentIslandShellView.hpp"

namespace roridud {

// What the user asked for on the island.
struct AgentIslandIntent {
  enum class Kind { detail, answer, approve, cancel, dismiss, overview, nextOverviewPage, previousOverviewPage, collapse };

  Kind kind = Kind::overview;
  // For detail, cancel and dismiss.
  std::optional<AgentRunID> runID;
  // For answer and approve.
  std::optional<PendingInteractionAuthority> authority;
  std::string answer;

  friend bool operator==(const AgentIslandIntent&, const AgentIslandIntent&) = default;
};

// A one-line label that truncates its tail to fit, or wraps its words when told to; its accessible value is
// its whole text. The text sits at the top of the label's frame, where the island's layout expects its first line:
// a frame taller than its line may reach under the view below it.
class AgentIslandLabel final : public QLabel {
 public:
  AgentIslandLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

  [[nodiscard]] const QColor& colour() const { return colour_; }
  void setColour(const QColor& colour);

  // The lines a wrapping label of `width` by `height` shows of `text`: broken between words, inside a word only
  // when it is longer than a line, as many as fit in the height (at least one); when the text goes on past the
  // last of them, that line ends with an ellipsis.
  [[nodiscard]] static QStringList wrappedLines(const QString& text, const QFont& font, double width, double height);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

// A one-point separator line.
class AgentIslandSeparator final : public QWidget {
 public:
  explicit AgentIslandSeparator(QWidget* parent);
  QColor colour;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Draws one island presentation: the status rail along the top edge and below it the run overview, one run's
// detail, a question card or an approval card. It is built once for its presentation and never changes the
// model; every action leaves it as an intent. Handlers hold the view weakly, so a replaced view's buttons that
// are still on screen do nothing.
class AgentIslandContentView final : public AgentIslandShellView {
 public:
  struct Options {
    AgentIslandPresentation presentation;
    std::function<void(const AgentIslandIntent&)> intent;
    std::function<void(bool)> focus;
    std::function<void()> restoreFocus;
    std::string initialAnswerDraft;
    std::function<void(const PendingInteractionAuthority&, const std::string&)> answerChanged;
    bool interactionActionable = false;
    double topAttachmentInset = 0;
    int overviewOffset = 0;
    bool increaseContrast = false;
  };

  AgentIslandContentView(QSize size, Options options, QWidget* parent = nullptr);

  [[nodiscard]] const AgentIslandPresentation& presentation() const { return options_.presentation; }
  [[nodiscard]] std::optional<AgentIslandRunSummary> selectedRun() const;
  [[nodiscard]] AgentIslandActivityGlyphView* glyphView() const { return glyphView_; }
  [[nodiscard]] const std::vector<AgentIslandActivityGlyphView*>& workingGlyphViews() const { return workingGlyphs_; }
  [[nodiscard]] AgentIslandAnswerField* answerField() const { return answerField_; }
  [[nodiscard]] QLabel* sessionCountLabel() const { return sessionCountLabel_; }

  void updateVisibleRunCount(int count);
  void applyHighContrastPalette();

  [[nodiscard]] static const QColor& color(AgentIslandRunPhase phase);
  [[nodiscard]] static QString phaseWord(AgentIslandRunPhase phase);
  [[nodiscard]] static QString providerName(ProviderKind provider);
  [[nodiscard]] static QString sessionCountText(int count);

  // The keyboard loop: the island's buttons and its answer field in reading order.
  [[nodiscard]] std::vector<QWidget*> keyboardControls() const;
  [[nodiscard]] QWidget* preferredKeyboardResponder() const;
  void moveKeyboardFocus(bool forward);
  bool setControlVisualState(const QString& title, AgentIslandControlVisualState state);

 private:
  void build();
  void buildRail();
  void buildOverview();
  void buildDetail(bool terminal);
  void buildQuestion();
  void buildApproval();
  void configureKeyboardLoop();
  void send(AgentIslandIntent intent);
  AgentIslandButton* button(QWidget* parent, const QString& title, const QColor& foreground, const QColor& background,
                            AgentIslandIntent intent);
  AgentIslandLabel* label(QWidget* parent, const QString& text, double size, QFont::Weight weight,
                          const QColor& colour);
  [[nodiscard]] double usableTop() const;

  Options options_;
  AgentIslandActivityGlyphView* glyphView_ = nullptr;
  std::vector<AgentIslandActivityGlyphView*> workingGlyphs_;
  AgentIslandAnswerField* answerField_ = nullptr;
  QPointer<QLabel> sessionCountLabel_;
};

// The monospaced system font at `size` points and `weight`.
[[nodiscard]] QFont agentIslandFont(double size, QFont::Weight weight);

}  // namespace roridud
