/*
 * Builds the island's panel once, in the constructor, as child widgets placed by hand from a
 * presentation snapshot: first a rail with glyph, title and session count, then the body that fits
 * the state. Layout numbers count upwards from the panel's bottom edge, and IslandCoordinates
 * turns them into Qt rectangles. Buttons and the answer field hold their intent or interaction by
 * value and hand it to the callbacks in the options, so the view decides nothing about runs
 * itself. High contrast and the keyboard loop are applied afterwards by walking the finished
 * widget tree, which is why both need build() to have run.
 */
#include "island/view/AgentIslandContentView.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "island/view/AgentIslandTheme.hpp"

namespace roridud {

namespace {

using Intent = AgentIslandIntent;
using State = AgentIslandStateKind;

// Alpha is zero, so a button with this background lets the row or panel beneath it show through.
// The static gives callers a reference that stays valid.
const QColor& clearColour() {
  static const QColor clear(0, 0, 0, 0);
  return clear;
}

QString qs(const std::string& value) { return QString::fromStdString(value); }

// A rounded, filled card or row.
class IslandCard final : public QWidget {
 public:
  IslandCard(QWidget* parent, QColor fill) : QWidget(parent), fill_(std::move(fill)) {}

 protected:
  // Pixels outside the rounded corners are left unpainted, so whatever lies behind the card shows
  // there.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(shape, fill_);
  }

 private:
  QColor fill_;
};

// For intents that concern the whole island: run, interaction authority and text all stay empty.
Intent intentFor(Intent::Kind kind) { return Intent{kind, std::nullopt, std::nullopt, {}}; }
// For intents aimed at one run; the authority stays empty because no interaction is being
// answered.
Intent runIntent(Intent::Kind kind, const AgentRunID& run) { return Intent{kind, run, std::nullopt, {}}; }

QString railTitle(State state) {
  switch (state) {
    case State::confirming: return QStringLiteral("Confirming");
    case State::working: return QString::fromUtf8("Working\u2026");
    case State::overview: return QStringLiteral("Agent sessions");
    case State::detail: return QStringLiteral("Run detail");
    case State::question: return QStringLiteral("Question");
    case State::approval: return QStringLiteral("Approval required");
    case State::completed: return QStringLiteral("Completed");
    case State::failed: return QStringLiteral("Needs attention");
    case State::cancelled: return QStringLiteral("Cancelled");
    // build() returns before the rail for a hidden island, so this case just keeps the switch
    // complete.
    case State::hidden: return {};
  }
  return {};
}

// Appends to out without clearing it. The direct children go in as a group before any of their own
// children, so a parent precedes its descendants; keyboardControls() falls back on this order when
// two controls sit at the same place.
void collectDescendants(const QWidget* parent, std::vector<QWidget*>& out) {
  std::vector<QWidget*> direct;
  for (QObject* child : parent->children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) direct.push_back(widget);
  }
  out.insert(out.end(), direct.begin(), direct.end());
  for (QWidget* widget : direct) collectDescendants(widget, out);
}

}  // namespace

QFont agentIslandFont(double size, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Pixel sizes are whole numbers, so fractional sizes are rounded with halves going up: 8.5
  // becomes 9 and 11.5 becomes 12.
  font.setPixelSize(static_cast<int>(std::lround(size)));
  font.setWeight(weight);
  return font;
}

// --- Label and separator ---------------------------------------------------------------------------------------

AgentIslandLabel::AgentIslandLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QLabel(text, parent), colour_(colour) {
  setFont(font);
  // Project titles, summaries and prompts come from outside the view. QLabel would otherwise
  // detect markup in them and treat it as rich text.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setAccessibleName(text);
  setAccessibleDescription(text);
  setColour(colour);
}

// paintEvent() draws with colour_, while the palette is kept in step for whatever reads the
// label's colour through Qt. The high-contrast pass depends on this setter to recolour finished
// labels.
void AgentIslandLabel::setColour(const QColor& colour) {
  colour_ = colour;
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, colour);
  setPalette(palette);
  update();
}

// Breaks the text into the lines that fit a box of this size. Text that does not fit is gathered
// into the last line and elided there, so a reader can see that something was cut off.
QStringList AgentIslandLabel::wrappedLines(const QString& text, const QFont& font, double width, double height) {
  const QFontMetricsF metrics(font);
  // The last line needs no leading below it, so one leading is added before dividing. With a line
  // spacing of 14, of which 2 is leading, a height of 40 gives 42 / 14 = 3 lines, where 40 / 14
  // would give 2. At least one line is attempted even in a box that is too low.
  const int fitting = std::max(1, static_cast<int>(std::floor((height + metrics.leading()) / metrics.lineSpacing())));
  QString flat = text;
  // Line breaks in the text would use up the few lines available, so they become spaces. The
  // replacement is one character for one, so positions from the layout index flat directly.
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QTextLayout layout(flat, font);
  QTextOption option;
  // A word wider than the box, such as a long path, is broken inside the word instead of running
  // past the edge.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width must be set before textLength() is read and before the next createLine(), since it
    // decides where this line ends and the next one starts.
    line.setLineWidth(width);
    // With room for 3 lines this holds once 2 have been stored, so the third takes everything from
    // its start to the end of the text.
    if (lines.size() + 1 == fitting) {
      // The last line that fits takes the rest of the text, cut to the width with an ellipsis when it is longer.
      lines.push_back(metrics.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width));
      break;
    }
    lines.push_back(flat.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

// Replaces QLabel's own drawing so that text too long for the frame ends in an ellipsis. Without
// word wrap that is a single line; with it, wrappedLines() chooses the lines for the current size
// at each paint.
void AgentIslandLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(colour_);
  painter.setFont(font());
  const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
  if (!wordWrap()) {
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
    painter.drawText(rect(), static_cast<int>(horizontal | Qt::AlignTop) | Qt::TextSingleLine, shown);
    return;
  }
  // The same line spacing that wrappedLines() divides by; a different step here would push the
  // last line out of the frame or leave a gap.
  const double lineHeight = QFontMetricsF(font()).lineSpacing();
  double top = 0;
  for (const QString& line : wrappedLines(text(), font(), width(), height())) {
    painter.drawText(QRectF(0, top, width(), lineHeight), static_cast<int>(horizontal | Qt::AlignTop) | Qt::TextSingleLine,
                     line);
    top += lineHeight;
  }
}

AgentIslandSeparator::AgentIslandSeparator(QWidget* parent) : QWidget(parent), colour(AgentIslandTheme::divider()) {}

void AgentIslandSeparator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colour);
}

// --- Content view ----------------------------------------------------------------------------------------------

AgentIslandContentView::AgentIslandContentView(QSize size, Options options, QWidget* parent)
    : AgentIslandShellView(parent), options_(std::move(options)) {
  // A negative inset would put usableTop() above the widget, and a negative offset would index
  // before the first run in buildOverview().
  options_.topAttachmentInset = std::max(options_.topAttachmentInset, 0.0);
  options_.overviewOffset = std::max(options_.overviewOffset, 0);
  // The size has to be set before build(), which works out fixed frames from width() and height().
  resize(size);
  // Nothing is rounded when hidden, the compact one-rail states get a radius of 10, and the
  // expanded panels 14.
  switch (options_.presentation.state) {
    case State::hidden: lowerCornerRadius = 0; break;
    case State::confirming:
    case State::working: lowerCornerRadius = 10; break;
    default: lowerCornerRadius = 14; break;
  }
  highContrast = options_.increaseContrast;
  update();
  setAccessibleName(QStringLiteral("Roridud Agent Island"));
  setProperty("roridudAccessibleGroup", true);
  // Order matters from here: the palette pass and the keyboard loop look for existing child
  // widgets, so they would find nothing before build() has created them.
  build();
  if (options_.increaseContrast) applyHighContrastPalette();
  configureKeyboardLoop();
}

// Returns a copy. The result is empty both when no run is selected and when the selected ID is not
// in the list; the detail, question and approval builders then stop, which leaves just the rail.
std::optional<AgentIslandRunSummary> AgentIslandContentView::selectedRun() const {
  const auto& presentation = options_.presentation;
  if (!presentation.selectedRunID) return std::nullopt;
  for (const auto& run : presentation.runs) {
    if (run.runID == *presentation.selectedRunID) return run;
  }
  return std::nullopt;
}

// Goes through the glyph's tone, so a phase chip and the glyph for the same phase share one
// colour.
const QColor& AgentIslandContentView::color(AgentIslandRunPhase phase) {
  return AgentIslandActivityGlyphView::color(AgentIslandActivityGlyphView::toneFor(phase));
}

QString AgentIslandContentView::phaseWord(AgentIslandRunPhase phase) {
  switch (phase) {
    case AgentIslandRunPhase::confirming: return QStringLiteral("Confirming");
    case AgentIslandRunPhase::working: return QStringLiteral("Working");
    case AgentIslandRunPhase::question: return QStringLiteral("Question");
    case AgentIslandRunPhase::approval: return QStringLiteral("Approval");
    case AgentIslandRunPhase::completed: return QStringLiteral("Done");
    case AgentIslandRunPhase::failed: return QStringLiteral("Failed");
    case AgentIslandRunPhase::cancelled: return QStringLiteral("Cancelled");
  }
  return {};
}

QString AgentIslandContentView::providerName(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::codex: return QStringLiteral("Codex");
    case ProviderKind::claude: return QStringLiteral("Claude");
    case ProviderKind::script: return QStringLiteral("Script");
  }
  return {};
}

// Only exactly 1 takes the singular; zero reads "0 sessions".
QString AgentIslandContentView::sessionCountText(int count) {
  return count == 1 ? QStringLiteral("1 session") : QStringLiteral("%1 sessions").arg(count);
}

// The upper limit for content, measured from the bottom: the inset at the top is kept free. With a
// height of 200 and an inset of 24 it is 176, which puts the rail's lower edge at 140. An inset
// larger than the panel gives 0, not a negative position.
double AgentIslandContentView::usableTop() const { return std::max(height() - options_.topAttachmentInset, 0.0); }

void AgentIslandContentView::send(AgentIslandIntent intent) {
  // With no callback installed the controls still appear, but pressing them does nothing.
  if (options_.intent) options_.intent(intent);
}

AgentIslandButton* AgentIslandContentView::button(QWidget* parent, const QString& title, const QColor& foreground,
                                                  const QColor& background, AgentIslandIntent intent) {
  // The action holds the view weakly and checks it when pressed, so a callback that runs after the
  // view is gone does nothing. The intent is copied, which fixes its target when the button is
  // built.
  QPointer<AgentIslandContentView> self(this);
  return new AgentIslandButton(title, foreground, background, agentIslandFont(9, QFont::Medium),
                               [self, intent] {
                                 if (self) self->send(intent);
                               },
                               parent);
}

// The parent widget owns the returned label and deletes it; the pointer must not be deleted
// separately.
AgentIslandLabel* AgentIslandContentView::label(QWidget* parent, const QString& text, double size,
                                                QFont::Weight weight, const QColor& colour) {
  return new AgentIslandLabel(text, agentIslandFont(size, weight), colour, parent);
}

// Changes the count in place, without rebuilding the panel. The label exists only when a rail was
// built, so a hidden island ignores the call.
void AgentIslandContentView::updateVisibleRunCount(int count) {
  if (!sessionCountLabel_) return;
  sessionCountLabel_->setText(sessionCountText(count));
  // setText() does not touch the accessible texts set by the label's constructor, so a screen
  // reader would keep announcing the old count without these two calls.
  sessionCountLabel_->setAccessibleName(sessionCountText(count));
  sessionCountLabel_->setAccessibleDescription(sessionCountText(count));
}

void AgentIslandContentView::build() {
  const State state = options_.presentation.state;
  // A hidden island gets no children at all, so it has no count label and no keyboard controls
  // either.
  if (state == State::hidden) return;
  buildRail();
  const auto run = selectedRun();
  switch (state) {
    case State::overview: buildOverview(); break;
    case State::detail: buildDetail(false); break;
    case State::question: buildQuestion(); break;
    case State::approval: buildApproval(); break;
    case State::completed:
    case State::cancelled: buildDetail(true); break;
    // A failed run whose process can still be stopped keeps "Stop run".
    case State::failed: buildDetail(run && !run->canCancel); break;
    // Confirming and working end here: they consist of the rail alone, whose covering button opens
    // the overview.
    default: break;
  }
}

void AgentIslandContentView::buildRail() {
  const State state = options_.presentation.state;
  const double W = width();
  // The rail takes the top 36 points below the inset; R is its lower edge, and the y values in
  // at.rect() grow upwards from the bottom of the panel.
  const double R = usableTop() - 36;
  const IslandCoordinates at(height());
  const auto run = selectedRun();
  using Tone = AgentIslandActivityGlyphView::Tone;
  const auto anyRunWorking = [&] {
    return std::any_of(options_.presentation.runs.begin(), options_.presentation.runs.end(),
                       [](const auto& r) { return r.phase == AgentIslandRunPhase::working; });
  };

  auto* glyph = new AgentIslandActivityGlyphView(this);
  glyph->setGeometry(at.rect(14, R + 10, 26, 16));
  switch (state) {
    case State::confirming: glyph->tone = Tone::confirming; break;
    case State::working:
    case State::overview: glyph->tone = Tone::working; break;
    // A detail view whose run is no longer in the list has no phase to show and falls back to the
    // working tone.
    case State::detail: glyph->tone = run ? AgentIslandActivityGlyphView::toneFor(run->phase) : Tone::working; break;
    case State::question: glyph->tone = Tone::question; break;
    case State::approval: glyph->tone = Tone::approval; break;
    case State::completed: glyph->tone = Tone::completed; break;
    case State::failed: glyph->tone = Tone::failed; break;
    case State::cancelled: glyph->tone = Tone::cancelled; break;
    case State::hidden: break;
  }
  glyph->update();
  glyphView_ = glyph;
  // Tone and motion are decided separately. The overview glyph has the working tone even when no
  // run is working, but it joins the animated glyphs only if at least one is. Confirming stays
  // still.
  const bool animates = state == State::working ||
                        (state == State::detail && run && run->phase == AgentIslandRunPhase::working) ||
                        (state == State::overview && anyRunWorking());
  if (animates) workingGlyphs_.push_back(glyph);

  // The title stops 14 points short of the count. At a width of 360 it spans 48 to 254 and the
  // count spans 268 to 346. On a narrow panel the title keeps a width of at least 40.
  label(this, railTitle(state), 11, QFont::Medium, AgentIslandTheme::primaryText())
      ->setGeometry(at.rect(48, R + 9, std::max(W - 154, 40.0), 18));
  auto* count = label(this, sessionCountText(options_.presentation.visibleRunCount), 9, QFont::Medium,
                      AgentIslandTheme::tertiaryText());
  count->setAlignment(Qt::AlignRight | Qt::AlignTop);
  count->setObjectName(QStringLiteral("roridud.agent-island.session-count"));
  count->setGeometry(at.rect(W - 92, R + 10, 78, 16));
  sessionCountLabel_ = count;

  if (state == State::confirming || state == State::working) {
    // In the compact states the whole panel acts as one button. It has no title of its own, so it
    // needs the accessible name below, and it is raised above the glyph and labels to receive the
    // clicks.
    auto* pill = button(this, QString(), AgentIslandTheme::secondaryText(), clearColour(),
                        intentFor(Intent::Kind::overview));
    pill->setGeometry(rect());
    pill->setAccessibleName(QStringLiteral("Show all agent sessions"));
    pill->raise();
  } else {
    auto* separator = new AgentIslandSeparator(this);
    separator->setGeometry(at.rect(12, R, W - 24, 1));
  }
}

// Shows one page of runs as rows, each covered by a button that opens that run's detail, with
// paging and collapse controls along the bottom.
void AgentIslandContentView::buildOverview() {
  const auto& runs = options_.presentation.runs;
  const int n = static_cast<int>(runs.size());
  // The offset counts runs, not pages, and may be stale after runs have gone: an offset of 5 with
  // 3 runs left starts at index 2, so a non-empty list shows at least one row.
  const int start = n > 0 ? std::min(options_.overviewOffset, n - 1) : 0;
  // Up to three runs share one page; from four on a page holds two. With 5 runs and an offset of
  // 2, start is 2 and end is 4, so runs 2 and 3 appear and "Next +1" remains.
  const int pageSize = n <= 3 ? 3 : 2;
  const int end = std::min(start + pageSize, n);
  const double W = width();
  const double T = usableTop();
  const IslandCoordinates at(height());
  for (int i = 0; i < end - start; ++i) {
    const AgentIslandRunSummary& run = runs[static_cast<std::size_t>(start + i)];
    auto* row = new IslandCard(this, AgentIslandTheme::elevatedRow());
    // Rows are 29 high and 32 apart, leaving 3 points between them. The first row's upper edge is
    // at T - 42, which is 6 below the rail.
    row->setGeometry(at.rect(12, T - 71 - 32 * i, W - 24, 29));
    const double Wr = W - 24;
    // Positions inside the row are measured from its own bottom edge, so this number must match
    // the row height given above.
    const IslandCoordinates in(29);
    auto* glyph = new AgentIslandActivityGlyphView(row);
    glyph->setGeometry(in.rect(7, 7, 22, 15));
    glyph->tone = AgentIslandActivityGlyphView::toneFor(run.phase);
    glyph->phase = 0.27;
    if (run.phase == AgentIslandRunPhase::working) workingGlyphs_.push_back(glyph);
    auto* title = label(row, qs(run.projectTitle), 10, QFont::Normal, AgentIslandTheme::primaryText());
    // The title ends at Wr - 110, 6 points before the chip that shares its line. The summary below
    // has no such neighbour and may run on to Wr - 10.
    title->setGeometry(in.rect(34, 14, Wr - 144, 12));
    title->setObjectName(QStringLiteral("roridud.agent-island.overview-title"));
    label(row, qs(run.taskSummary), 8.5, QFont::DemiBold, AgentIslandTheme::tertiaryText())
        ->setGeometry(in.rect(34, 2, Wr - 44, 11));
    auto* chip = label(row, providerName(run.provider) + QString::fromUtf8(" \u00b7 ") + phaseWord(run.phase), 8.5,
                       QFont::DemiBold, color(run.phase));
    chip->setAlignment(Qt::AlignRight | Qt::AlignTop);
    chip->setGeometry(in.rect(Wr - 104, 14, 96, 12));
    chip->setObjectName(QStringLiteral("roridud.agent-island.overview-metadata"));
    // Created after the labels, so it lies on top and the entire row can be pressed. Its title is
    // empty, so the spoken name is put together from project, task and phase.
    auto* open = button(row, QString(), AgentIslandTheme::secondaryText(), clearColour(),
                        runIntent(Intent::Kind::detail, run.runID));
    open->setGeometry(row->rect());
    open->setAccessibleName(qs(run.projectTitle) + ", " + qs(run.taskSummary) + ", " + phaseWord(run.phase));
  }
  const int shown = end - start;
  if (start >= 1) {
    button(this, QStringLiteral("Previous"), AgentIslandTheme::secondaryText(), clearColour(),
           intentFor(Intent::Kind::previousOverviewPage))
        ->setGeometry(at.rect(12, 5, 76, 20));
  }
  // The number on the button counts the runs after this page: 5 runs from offset 0 show 2 and give
  // "Next +3". Without a "Previous" button, which ends at 88, this one moves from 90 to the left
  // edge.
  if (start + shown < n) {
    button(this, QStringLiteral("Next +%1").arg(n - start - shown), AgentIslandTheme::secondaryText(), clearColour(),
           intentFor(Intent::Kind::nextOverviewPage))
        ->setGeometry(at.rect(start >= 1 ? 90 : 12, 5, 78, 20));
  }
  button(this, QStringLiteral("Collapse"), AgentIslandTheme::secondaryText(), clearColour(),
         intentFor(Intent::Kind::collapse))
      ->setGeometry(at.rect(W - 84, 5, 70, 18));
}

// Shows the selected run's request and latest text. The terminal flag chooses the right-hand
// button: "Dismiss" when set, otherwise "Stop run" if the run can be cancelled.
void AgentIslandContentView::buildDetail(bool terminal) {
  const auto run = selectedRun();
  if (!run) return;
  const double W = width();
  const double D = usableTop() - 46;
  const IslandCoordinates at(height());
  auto* title = label(this, qs(run->projectTitle), 11.5, QFont::DemiBold, AgentIslandTheme::primaryText());
  title->setGeometry(at.rect(14, D - 20, W - 138, 17));
  title->setObjectName(QStringLiteral("roridud.agent-island.detail-title"));
  auto* chip = label(this, providerName(run->provider) + QString::fromUtf8(" \u00b7 ") + phaseWord(run->phase), 8.5,
                     QFont::DemiBold, color(run->phase));
  chip->setAlignment(Qt::AlignRight | Qt::AlignTop);
  chip->setGeometry(at.rect(W - 118, D - 18, 104, 14));
  chip->setObjectName(QStringLiteral("roridud.agent-island.detail-chip"));

  auto* card = new IslandCard(this, AgentIslandTheme::elevatedRow());
  card->setGeometry(at.rect(12, 32, W - 24, 58));
  const double Wc = W - 24;
  const IslandCoordinates in(58);
  label(card, QStringLiteral("REQUEST"), 8.5, QFont::DemiBold, AgentIslandTheme::tertiaryText())
      ->setGeometry(in.rect(9, 38, 50, 11));
  label(card, qs(run->taskSummary), 10, QFont::Normal, AgentIslandTheme::secondaryText())
      ->setGeometry(in.rect(62, 35, Wc - 71, 16));
  // Depends on canCancel, not on the terminal flag: a failed run that can still be stopped reads
  // "LATEST", since more may follow.
  label(card, run->canCancel ? QStringLiteral("LATEST") : QStringLiteral("RESULT"), 8.5, QFont::DemiBold,
        AgentIslandTheme::tertiaryText())
      ->setGeometry(in.rect(9, 15, 50, 11));
  label(card, qs(run->latestSummary), 10, QFont::Normal, AgentIslandTheme::secondaryText())
      ->setGeometry(in.rect(62, 12, Wc - 71, 16));

  button(this, QStringLiteral("All sessions"), AgentIslandTheme::secondaryText(), clearColour(),
         intentFor(Intent::Kind::overview))
      ->setGeometry(at.rect(12, 7, 92, 22));
  if (terminal) {
    button(this, QStringLiteral("Dismiss"), AgentIslandTheme::secondaryText(), AgentIslandTheme::elevatedRow(),
           runIntent(Intent::Kind::dismiss, run->runID))
        ->setGeometry(at.rect(W - 82, 7, 70, 22));
  } else if (run->canCancel) {
    button(this, QStringLiteral("Stop run"), AgentIslandTheme::failureRed(), AgentIslandTheme::elevatedRow(),
           runIntent(Intent::Kind::cancel, run->runID))
        ->setGeometry(at.rect(W - 82, 7, 70, 22));
  }
}

void AgentIslandContentView::buildQuestion() {
  const auto run = selectedRun();
  if (!run) return;
  const auto& presentation = options_.presentation;
  // Points into the options' own presentation and is null when there is no schema or it is not a
  // question; each use below checks for that.
  const ProviderQuestionInteractionSchema* question =
      presentation.interactionSchema ? presentation.interactionSchema->question() : nullptr;
  const auto& authority = presentation.interactionTarget;
  const double W = width();
  const double T = usableTop();
  const IslandCoordinates at(height());

  auto* title = label(this, qs(run->projectTitle), 11.5, QFont::DemiBold, AgentIslandTheme::primaryText());
  title->setGeometry(at.rect(14, T - 68, W - 146, 17));
  title->setObjectName(QStringLiteral("roridud.agent-island.question-title"));
  if (question != nullptr && !question->header.empty()) {
    auto* header = label(this, qs(question->header), 8.5, QFont::DemiBold, AgentIslandTheme::questionCyan());
    header->setAlignment(Qt::AlignRight | Qt::AlignTop);
    header->setGeometry(at.rect(W - 126, T - 66, 112, 15));
    header->setObjectName(QStringLiteral("roridud.agent-island.question-header"));
  }
  // The schema's prompt comes first, then the presentation's detail text, then a fixed sentence,
  // so the panel is not left without an explanation.
  const QString prompt = question != nullptr      ? qs(question->prompt)
                         : presentation.detail ? qs(*presentation.detail)
                                                  : QStringLiteral("The exact agent session needs an answer.");
  auto* promptLabel = label(this, prompt, 10, QFont::Normal, AgentIslandTheme::secondaryText());
  promptLabel->setWordWrap(true);
  promptLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  promptLabel->setGeometry(at.rect(14, 83, W - 28, 45));

  // An inline answer needs an authority to address it to, an interaction that may still be acted
  // on, and a question that permits it. If one is missing, the user is sent to the provider
  // session.
  const bool answerable =
      authority && options_.interactionActionable && question != nullptr && question->permitsInlineAnswer();
  if (answerable && !question->options.empty()) {
    const auto k = static_cast<double>(question->options.size());
    // Shares the width between the margins equally, with 6 points between buttons. At a width of
    // 360 with 3 options, B is (332 - 12) / 3, about 106.7, and the last button ends at 346. The
    // branch condition rules out k being zero.
    const double B = (W - 28 - (k - 1) * 6) / k;
    for (std::size_t i = 0; i < question->options.size(); ++i) {
      const std::string& option = question->options[i].label;
      // The label is also the answer: the text sent is the option exactly as the question lists
      // it, even if the button has no room to show it in full.
      auto* choice = button(this, qs(option), AgentIslandTheme::questionCyan(), AgentIslandTheme::elevatedRow(),
                            Intent{Intent::Kind::answer, std::nullopt, *authority, option});
      choice->setGeometry(at.rect(14 + static_cast<double>(i) * (B + 6), 45, B, 28));
      choice->setToolTip(QStringLiteral("Answer with exact option: ") + qs(option));
      choice->setAccessibleDescription(QStringLiteral("Answer with exact option: ") + qs(option));
    }
  } else if (answerable) {
    QPointer<AgentIslandContentView> self(this);
    // Copied so that the callbacks below keep addressing the interaction this field was built for.
    const PendingInteractionAuthority target = *authority;
    auto* field = new AgentIslandAnswerField(this);
    field->setGeometry(at.rect(14, 45, W - 98, 28));
    // The draft is put in before the callbacks are attached, so restoring it is not reported as a
    // change made by the user.
    field->setText(qs(options_.initialAnswerDraft));
    field->onFocus = [self](bool focused) {
      if (self && self->options_.focus) self->options_.focus(focused);
    };
    // Cancelling sends no intent; it asks the owner to put the keyboard focus back where it was.
    field->onCancel = [self] {
      if (self && self->options_.restoreFocus) self->options_.restoreFocus();
    };
    field->onChange = [self, target](const std::string& value) {
      if (self && self->options_.answerChanged) self->options_.answerChanged(target, value);
    };
    field->onSubmit = [self, target](const std::string& value) {
      if (self) self->send(Intent{Intent::Kind::answer, std::nullopt, target, value});
    };
    answerField_ = field;
    QPointer<AgentIslandAnswerField> weakField(field);
    auto* sendButton =
        new AgentIslandButton(QStringLiteral("Send"), AgentIslandTheme::questionCyan(), AgentIslandTheme::elevatedRow(),
                              agentIslandFont(9, QFont::Medium),
                              [self, weakField, target] {
                                if (!self || !weakField) return;
                                // Takes the answer text from the field at the moment of the press,
                                // not when the button was built. An empty result sends nothing.
                                const std::string answer = islandAnswerText(weakField->text());
                                if (!answer.empty()) self->send(Intent{Intent::Kind::answer, std::nullopt, target, answer});
                              },
                              this);
    sendButton->setGeometry(at.rect(W - 76, 45, 62, 28));
  } else {
    label(this, QStringLiteral("Open the exact provider session to answer."), 9, QFont::Medium,
          AgentIslandTheme::questionCyan())
        ->setGeometry(at.rect(14, 49, W - 28, 18));
  }
  // Offered whether or not the question can be answered here, so a run waiting on the provider
  // session can still be stopped.
  if (run->canCancel) {
    button(this, QStringLiteral("Stop run"), AgentIslandTheme::failureRed(), AgentIslandTheme::elevatedRow(),
           runIntent(Intent::Kind::cancel, run->runID))
        ->setGeometry(at.rect(14, 8, 72, 22));
  }
  button(this, QStringLiteral("Show all sessions"), AgentIslandTheme::secondaryText(), clearColour(),
         intentFor(Intent::Kind::overview))
      ->setGeometry(at.rect(W - 126, 10, 112, 20));
}

void AgentIslandContentView::buildApproval() {
  const auto run = selectedRun();
  if (!run) return;
  const auto& presentation = options_.presentation;
  const ProviderApprovalInteractionSchema* approval =
      presentation.interactionSchema ? presentation.interactionSchema->approval() : nullptr;
  const auto& authority = presentation.interactionTarget;
  const double W = width();
  const double T = usableTop();
  const IslandCoordinates at(height());

  auto* title = label(this, qs(run->projectTitle), 11.5, QFont::DemiBold, AgentIslandTheme::primaryText());
  title->setGeometry(at.rect(14, T - 68, W - 28, 17));
  auto* card = new IslandCard(this, QColor::fromRgbF(0.2F, 0.08F, 0.06F, 1.0F));
  card->setGeometry(at.rect(12, 58, W - 24, 72));
  // The card reaches into the bottom of the title's frame; with the panel's top bleed the fixed font's descenders
  // reach that far, so the title is drawn over the card rather than under it.
  title->raise();
  const double Wc = W - 24;
  const IslandCoordinates in(72);
  const QString prompt = approval != nullptr      ? qs(approval->prompt)
                         : presentation.detail ? qs(*presentation.detail)
                                                  : QStringLiteral("Review the exact provider action.");
  auto* promptLabel = label(card, prompt, 10, QFont::Normal, AgentIslandTheme::secondaryText());
  promptLabel->setWordWrap(true);
  promptLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  promptLabel->setGeometry(in.rect(9, 24, Wc - 18, 40));
  // The same three-part test as for a question, here with the schema's permission to approve
  // inline. It decides both the caption on the card and which buttons appear.
  const bool approvable =
      authority && options_.interactionActionable && approval != nullptr && approval->permitsInlineApproval();
  label(card,
        approvable ? QString::fromUtf8("ONE-SHOT COMMAND \u00b7 EXACT RUN ONLY")
                   : QStringLiteral("PROVIDER SESSION REQUIRED"),
        8.5, QFont::DemiBold, AgentIslandTheme::approvalAmber())
      ->setGeometry(in.rect(9, 7, Wc - 18, 12));

  if (approvable) {
    // Two equal buttons with 6 points between them: at a width of 360 each is 165 wide, spanning
    // 12 to 177 and 183 to 348.
    const double half = (W - 30) / 2;
    // Stops the run named by the authority, so stopping and approving concern the same
    // interaction's run.
    button(this, QStringLiteral("Stop run"), AgentIslandTheme::failureRed(), AgentIslandTheme::elevatedRow(),
           runIntent(Intent::Kind::cancel, authority->runID))
        ->setGeometry(at.rect(12, 20, half, 28));
    // The text stays empty because an approval is identified by its authority alone.
    button(this, QStringLiteral("Allow exact action"), AgentIslandTheme::approvalAmber(),
           AgentIslandTheme::elevatedRow(), Intent{Intent::Kind::approve, std::nullopt, *authority, {}})
        ->setGeometry(at.rect(12 + half + 6, 20, half, 28));
    // Leaves before the fallback below, whose "Stop run" button and notice would overlap these
    // two.
    return;
  }
  if (run->canCancel) {
    button(this, QStringLiteral("Stop run"), AgentIslandTheme::failureRed(), AgentIslandTheme::elevatedRow(),
           runIntent(Intent::Kind::cancel, run->runID))
        ->setGeometry(at.rect(12, 20, 96, 28));
  }
  // Nothing in this program can give such an approval (a chained command, say): the only way on is to stop.
  label(this, QStringLiteral("Can't be approved here or by voice: stop the run."), 9, QFont::Medium,
        AgentIslandTheme::approvalAmber())
      ->setGeometry(run->canCancel ? at.rect(116, 25, W - 130, 18) : at.rect(14, 25, W - 28, 18));
}

// Works on finished widgets, so it must follow build(). Text in other colours, including the phase
// colours, is left as it was.
void AgentIslandContentView::applyHighContrastPalette() {
  std::vector<QWidget*> descendants;
  collectDescendants(this, descendants);
  for (QWidget* widget : descendants) {
    // Labels carry no role, so the dim ones are recognised by their current colour. A label meant
    // to be brightened here must have been created with exactly tertiaryText().
    if (auto* text = dynamic_cast<AgentIslandLabel*>(widget); text && text->colour() == AgentIslandTheme::tertiaryText()) {
      text->setColour(AgentIslandTheme::highContrastTertiaryText());
    }
    if (auto* separator = dynamic_cast<AgentIslandSeparator*>(widget)) {
      separator->colour = AgentIslandTheme::highContrastDivider();
      separator->update();
    }
    if (auto* control = dynamic_cast<AgentIslandButton*>(widget)) control->applyHighContrastAppearance();
    if (auto* field = dynamic_cast<AgentIslandAnswerField*>(widget)) field->applyHighContrastAppearance();
    if (auto* glyph = dynamic_cast<AgentIslandActivityGlyphView*>(widget)) {
      glyph->highContrast = true;
      glyph->update();
    }
  }
}

// --- Keyboard loop ---------------------------------------------------------------------------------------------

std::vector<QWidget*> AgentIslandContentView::keyboardControls() const {
  std::vector<QWidget*> descendants;
  collectDescendants(this, descendants);
  std::vector<QWidget*> controls;
  for (QWidget* widget : descendants) {
    // Labels, cards, glyphs and separators take no part in the loop. The answer field is matched
    // by pointer, as there is at most one.
    if (dynamic_cast<AgentIslandButton*>(widget) != nullptr || widget == answerField_) controls.push_back(widget);
  }
  // Reading order: rows from the top down, left to right within a row (middles within a point share a row).
  const auto frame = [this](QWidget* control) {
    const QWidget* parent = control->parentWidget();
    // Overview buttons are children of their cards, so their own geometry is relative to the card.
    // Mapping to this view makes them comparable with buttons placed directly on the panel.
    return parent != nullptr ? QRectF(control->geometry()).translated(parent->mapTo(this, QPointF(0, 0)))
                             : QRectF(control->geometry());
  };
  std::stable_sort(controls.begin(), controls.end(), [&](QWidget* a, QWidget* b) {
    const QRectF fa = frame(a);
    const QRectF fb = frame(b);
    // Qt's y grows downwards, so the smaller middle comes first. Middles at 100 and 100.5 count as
    // one row and are ordered by their left edges instead.
    if (std::abs(fa.center().y() - fb.center().y()) > 1) return fa.center().y() < fb.center().y();
    return fa.left() < fb.left();
  });
  return controls;
}

// The answer field takes precedence so that typing can begin at once; otherwise it is the first
// control in reading order. Null for a panel without controls, so callers must check.
QWidget* AgentIslandContentView::preferredKeyboardResponder() const {
  if (answerField_ != nullptr) return answerField_;
  const auto controls = keyboardControls();
  return controls.empty() ? nullptr : controls.front();
}

void AgentIslandContentView::configureKeyboardLoop() {
  const auto controls = keyboardControls();
  // Links neighbours in pairs from the front, which chains the entire list in reading order.
  // Writing i + 1 < size() instead of i < size() - 1 avoids unsigned wrap-around when there are no
  // controls.
  for (std::size_t i = 0; i + 1 < controls.size(); ++i) setTabOrder(controls[i], controls[i + 1]);
  QPointer<AgentIslandContentView> self(this);
  // One handler is shared by the buttons and the answer field. It holds the view weakly because
  // the controls store it.
  const auto navigate = [self](bool forward) {
    if (self) self->moveKeyboardFocus(forward);
  };
  for (QWidget* control : controls) {
    if (auto* islandButton = dynamic_cast<AgentIslandButton*>(control)) islandButton->onKeyboardNavigation = navigate;
  }
  if (answerField_ != nullptr) answerField_->onKeyboardNavigation = navigate;
}

void AgentIslandContentView::moveKeyboardFocus(bool forward) {
  // Worked out afresh on each move, so the order follows the controls' present positions.
  const auto controls = keyboardControls();
  if (window() == nullptr || controls.empty()) return;
  const QWidget* responder = window()->focusWidget();
  std::ptrdiff_t current = 0;
  if (responder != nullptr) {
    const auto found = std::find(controls.begin(), controls.end(), responder);
    if (found != controls.end()) current = found - controls.begin();
  }
  const auto n = static_cast<std::ptrdiff_t>(controls.size());
  // Wraps at both ends. The remainder of a negative number is negative in C++, so n is added
  // before the second remainder: with 4 controls, going back from 0 gives (-1 + 4) % 4 = 3, and
  // going forward from 3 gives 0.
  const std::ptrdiff_t target = ((current + (forward ? 1 : -1)) % n + n) % n;
  // The focus reason tells the control which direction the focus came from, as ordinary Tab and
  // Shift+Tab would.
  controls[static_cast<std::size_t>(target)]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

// Forces a look on the first button, in reading order, whose title matches exactly. Buttons
// covering a row or the compact panel have empty titles and cannot be told apart this way. Returns
// false when nothing matches.
bool AgentIslandContentView::setControlVisualState(const QString& title, AgentIslandControlVisualState state) {
  for (QWidget* control : keyboardControls()) {
    auto* islandButton = dynamic_cast<AgentIslandButton*>(control);
    if (islandButton != nullptr && islandButton->text() == title) {
      islandButton->setVisualStateForTesting(state);
      return true;
    }
  }
  return false;
}

}  // namespace roridud
