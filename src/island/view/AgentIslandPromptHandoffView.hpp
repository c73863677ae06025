#pragma once

#include <QString>

#include "island/view/AgentIslandShellView.hpp"

namespace roridud {

class AgentIslandLabel;

// Island views that keep clear of the band along the top edge that the screen hides.
class AgentIslandTopAttachmentInsetHosting {
 public:
  virtual ~AgentIslandTopAttachmentInsetHosting() = default;
  [[nodiscard]] virtual double topAttachmentInset() const = 0;
  virtual void setTopAttachmentInset(double inset) = 0;
};

// The compact island while a reviewed prompt is on its way: a confirming glyph that does not animate,
// "CONFIRMING" and the destination. It has no controls and sends nothing.
class AgentIslandPromptHandoffView final : public AgentIslandShellView, public AgentIslandTopAttachmentInsetHosting {
 public:
  // `destination` is cut before its first " · ".
  AgentIslandPromptHandoffView(QSize size, double topAttachmentInset, const QString& destination,
                               QWidget* parent = nullptr);

  [[nodiscard]] double topAttachmentInset() const override { return topAttachmentInset_; }
  // Stored as given; the rail moves on the next layout pass.
  void setTopAttachmentInset(double inset) override;
  [[nodiscard]] const QString& destination() const { return destination_; }

  [[nodiscard]] AgentIslandActivityGlyphView* glyph() const { return glyph_; }
  [[nodiscard]] AgentIslandLabel* titleLabel() const { return title_; }
  [[nodiscard]] AgentIslandLabel* targetLabel() const { return target_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void layoutRail();

  double topAttachmentInset_;
  QString destination_;
  AgentIslandActivityGlyphView* glyph_ = nullptr;
  AgentIslandLabel* title_ = nullptr;
  AgentIslandLabel* target_ = nullptr;
};

}  // namespace roridud
