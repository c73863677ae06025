/*
 * Shows a single rail of glyph, title and destination while a prompt is being confirmed. The
 * constructor fixes the destination text and creates the three children, and layoutRail places
 * them from the current size and top inset. A resize runs that layout directly, while a new inset
 * posts a layout event that event() turns into the same call.
 */
#include "island/view/AgentIslandPromptHandoffView.hpp"

#include <QEvent>

#include <algorithm>

#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandTheme.hpp"

namespace roridud {

namespace {

QString beforeFirstSeparator(const QString& text) {
  // The separator includes its spaces: "Agent · main · x" gives "Agent", while "a·b" is kept
  // whole.
  const qsizetype separator = text.indexOf(QString::fromUtf8(" \u00b7 "));
  return separator < 0 ? text : text.left(separator);
}

}  // namespace

AgentIslandPromptHandoffView::AgentIslandPromptHandoffView(QSize size, double topAttachmentInset,
                                                           const QString& destination, QWidget* parent)
    : AgentIslandShellView(parent),
      topAttachmentInset_(std::max(topAttachmentInset, 0.0)),
      destination_(beforeFirstSeparator(destination)) {
  resize(size);
  lowerCornerRadius = 10;
  update();
  setAccessibleName(QStringLiteral("Roridud Agent Island, confirming exact destination"));
  setProperty("roridudAccessibleGroup", true);

  glyph_ = new AgentIslandActivityGlyphView(this);
  glyph_->tone = AgentIslandActivityGlyphView::Tone::confirming;
  glyph_->setObjectName(QStringLiteral("roridud.agent-island.review-handoff-glyph"));
  title_ = new AgentIslandLabel(QStringLiteral("CONFIRMING"), agentIslandFont(11, QFont::Medium),
                                AgentIslandTheme::primaryText(), this);
  title_->setObjectName(QStringLiteral("roridud.agent-island.review-handoff-title"));
  target_ = new AgentIslandLabel(destination_, agentIslandFont(9, QFont::Medium), AgentIslandTheme::tertiaryText(), this);
  target_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  target_->setObjectName(QStringLiteral("roridud.agent-island.review-handoff-target"));
  layoutRail();
}

void AgentIslandPromptHandoffView::setTopAttachmentInset(double inset) {
  topAttachmentInset_ = inset;
  QWidget::updateGeometry();
  // A new inset does not change the widget's size, so no resize event would move the rail; this
  // posted event does, once the event loop delivers it.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

bool AgentIslandPromptHandoffView::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) layoutRail();
  return AgentIslandShellView::event(event);
}

void AgentIslandPromptHandoffView::resizeEvent(QResizeEvent* event) {
  AgentIslandShellView::resizeEvent(event);
  layoutRail();
}

void AgentIslandPromptHandoffView::layoutRail() {
  if (glyph_ == nullptr || title_ == nullptr || target_ == nullptr) return;
  const double W = width();
  // R is the height left over below a 36-pixel rail under the inset, never negative. At height 80
  // and inset 32, R is 12 and the glyph's top is 80 - 22 - 16 = 42, ten pixels below the inset.
  const double R = std::max(height() - topAttachmentInset_, 36.0) - 36;
  const IslandCoordinates at(height());
  glyph_->setGeometry(at.rect(14, R + 10, 26, 16));
  title_->setGeometry(at.rect(48, R + 9, 116, 18));
  // Leaves 14 pixels free on the right: at width 300 the label is 116 wide and ends at 286. Below
  // width 240 it stays 56 wide.
  target_->setGeometry(at.rect(170, R + 10, std::max(W - 184, 56.0), 16));
}

}  // namespace roridud
