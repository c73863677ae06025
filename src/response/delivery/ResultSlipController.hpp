#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "response/delivery/ResultSlipPanel.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"

namespace roridud {

// The answer that became visible on the user's request.
struct ResultSlipExplicitVisibilityBoundary {
  std::string responseID;
  std::string turnID;
  std::uint64_t generation = 0;

  friend bool operator==(const ResultSlipExplicitVisibilityBoundary&,
                         const ResultSlipExplicitVisibilityBoundary&) = default;
};

// The summary button's title: "Sensitive result — expand to view" for a secret answer; otherwise the first line
// of the spoken summary (else the canonical text) with characters besides spaces and tabs, untrimmed; the whole
// source when there is none.
[[nodiscard]] std::string resultSlipSummaryText(const ResponseEnvelope& envelope);
// Evidence count, unavailable required and optional sources, joined by " · "; none when all three are zero.
[[nodiscard]] std::optional<std::string> resultSlipSourceSummary(const ResponseEnvelope& envelope);

// Shows one sealed answer on the slip when the user asks for it, bound to the delivery authority that produced
// it: every refusal is a silent withdrawal, an automatic presentation only withdraws, and a click whose offer is
// no longer authorized does nothing but withdraw. The panel is made on first use and kept.
// Threading: main thread only; the panel factory, screen provider, admission and callbacks run there.
class ResultSlipController final : public ResultSlipPresenting {
 public:
  using PanelFactory = std::function<std::unique_ptr<ResultSlipPanel>(ResultSlipController&)>;
  using ScreenProvider = std::function<std::optional<ResultSlipScreenArea>()>;
  using VisibilityAdmission = std::function<bool()>;

  struct ActivePresentation {
    ResponseEnvelope envelope;
    Uuid deliveryAuthorityID;
    std::shared_ptr<ResultSlipOfferAuthority> offerAuthority;
  };

  ResultSlipController(ScreenProvider targetScreenProvider, bool ordersFront, VisibilityAdmission visibilityAdmission,
                       PanelFactory makePanel);
  ~ResultSlipController() override;

  void setOnAction(std::function<void(const ResultSlipAction&)> onAction) override { onAction_ = std::move(onAction); }
  std::function<void(const ResultSlipExplicitVisibilityBoundary&)> onVisible;

  void present(const ResultSlipPresentation& presentation) override;
  void revoke(const Uuid& authorityID) override;
  void revokeAll() override;

  // The panel's buttons.
  void summaryPressed();
  void pastePressed();
  void copyPressed();
  void dismissPressed();

  [[nodiscard]] const std::optional<ActivePresentation>& active() const noexcept { return active_; }
  [[nodiscard]] bool isExpanded() const noexcept { return expanded_; }
  [[nodiscard]] ResultSlipPanel* panel() const noexcept { return panel_.get(); }
  [[nodiscard]] std::uint64_t nextPresentationGeneration() const noexcept { return nextPresentationGeneration_; }
  // For the counter's wrap, which no process reaches by counting.
  void setNextPresentationGenerationForTesting(std::uint64_t value) { nextPresentationGeneration_ = value; }

 private:
  enum class ActionKind { paste, copy, dismiss };

  void perform(ActionKind kind);
  void withdrawSilently();
  void expandIfNeeded();
  void rebuild();
  void relocate();
  ResultSlipPanel& ensurePanel();

  ScreenProvider targetScreenProvider_;
  bool ordersFront_;
  VisibilityAdmission visibilityAdmission_;
  PanelFactory makePanel_;
  std::function<void(const ResultSlipAction&)> onAction_;
  std::unique_ptr<ResultSlipPanel> panel_;
  std::optional<ActivePresentation> active_;
  std::uint64_t nextPresentationGeneration_ = 1;
  bool expanded_ = false;
};

}  // namespace roridud
