/*
 * Runs the result slip: it holds at most one active offer, shows it collapsed or expanded on a
 * panel, and turns button presses into actions for the installed handler. present replaces the
 * offer, and later presses work on that offer until it is withdrawn. Showing or expanding needs
 * visibility admission, and a refusal withdraws the offer. The free functions build the short
 * texts that rebuild puts on the panel. Each change of content is followed by relocate.
 */
#include "response/delivery/ResultSlipController.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace roridud {

namespace {

// The code point starting at `at` and its length in bytes; a malformed byte reads as itself, one byte long.
std::pair<char32_t, std::size_t> slipCodePointAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (at + length > text.size()) length = 1;
  if (length == 1) return {lead, 1};
  // The mask strips the length bits from the lead byte, and each following byte adds six bits. For
  // E2 80 A8 the length is 3, the mask 0x0F and the start value 2; the next steps give 0x80 and
  // then 0x2028, the line separator.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

bool slipLineBreak(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The Unicode space separators (general category Zs) and the tab.
bool slipBlank(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns views into the text, so its storage must outlive them. Empty lines are left out:
// "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> slipLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = slipCodePointAt(text, at);
    if (!slipLineBreak(c)) {
      at += length;
      continue;
    }
    if (at > start) lines.push_back(text.substr(start, at - start));
    at += length;
    // A carriage return and line feed pair is one break.
    if (c == U'\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (at > start) lines.push_back(text.substr(start, at - start));
  return lines;
}

bool slipHasVisibleCharacters(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const auto [c, length] = slipCodePointAt(line, at);
    if (!slipBlank(c)) return true;
    at += length;
  }
  return false;
}

std::string slipCount(std::size_t count, std::string_view one, std::string_view many) {
  // The plural text brings its own leading space: 3 gives "3 evidence items". Callers skip a count
  // of zero.
  return count == 1 ? std::string(one) : std::to_string(count) + std::string(many);
}

}  // namespace

std::string resultSlipSummaryText(const ResponseEnvelope& envelope) {
  // The fixed text keeps a secret's content off the collapsed slip.
  if (envelope.sensitivity() == ResponseSensitivity::secret) return "Sensitive result \u2014 expand to view";
  const std::string& source = envelope.spokenSummary() ? *envelope.spokenSummary() : envelope.canonicalText();
  for (const std::string_view line : slipLines(source)) {
    if (slipHasVisibleCharacters(line)) return std::string(line);
  }
  // Reached when each line is blank or there is none; the source is then returned unchanged.
  return source;
}

std::optional<std::string> resultSlipSourceSummary(const ResponseEnvelope& envelope) {
  std::size_t required = 0;
  std::size_t optional = 0;
  for (const auto& source : envelope.sourceAvailability()) {
    // Any state other than available counts as unavailable, sorted by whether the source is
    // required.
    if (source.state == ResponseSourceState::available) continue;
    ++(source.required ? required : optional);
  }
  std::vector<std::string> parts;
  if (const std::size_t evidence = envelope.evidenceRefs().size(); evidence > 0) {
    parts.push_back(slipCount(evidence, "1 evidence item", " evidence items"));
  }
  if (required > 0) {
    parts.push_back(slipCount(required, "1 required source unavailable", " required sources unavailable"));
  }
  if (optional > 0) {
    parts.push_back(slipCount(optional, "1 optional source unavailable", " optional sources unavailable"));
  }
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  // Two evidence items and one missing required source read "2 evidence items · 1 required source
  // unavailable".
  for (std::size_t i = 1; i < parts.size(); ++i) joined += " \u00b7 " + parts[i];
  return joined;
}

ResultSlipController::ResultSlipController(ScreenProvider targetScreenProvider, bool ordersFront,
                                           VisibilityAdmission visibilityAdmission, PanelFactory makePanel)
    : targetScreenProvider_(std::move(targetScreenProvider)),
      ordersFront_(ordersFront),
      visibilityAdmission_(std::move(visibilityAdmission)),
      makePanel_(std::move(makePanel)) {}

ResultSlipController::~ResultSlipController() = default;

void ResultSlipController::present(const ResultSlipPresentation& presentation) {
  const auto& authority = presentation.authority;
  // A request without a valid authority returns without touching the offer now showing, unlike the
  // refusals below, which withdraw it.
  if (!authority || authority->isRevoked()) return;
  if (!authority->lease() || !authority->lease()->authorizes(presentation.envelope)) return;
  // An automatic presentation does not open the slip; it clears whatever is there.
  if (presentation.trigger != ResultSlipPresentationTrigger::explicitUserRequest || !visibilityAdmission_()) {
    withdrawSilently();
    return;
  }
  // Requests made from the old offer share this object, so they lose their authorization before
  // the new offer takes its place.
  if (active_) active_->offerAuthority->revoked = true;

  const std::uint64_t presentationGeneration = nextPresentationGeneration_;
  nextPresentationGeneration_ =
      nextPresentationGeneration_ == UINT64_MAX ? 1 : nextPresentationGeneration_ + 1;
  active_ = ActivePresentation{
      presentation.envelope, authority->id(),
      std::make_shared<ResultSlipOfferAuthority>(presentation.envelope, presentationGeneration, authority)};
  expanded_ = false;
  rebuild();
  relocate();

  if (!ordersFront_) return;
  ResultSlipPanel& panel = ensurePanel();
  // Building and placing the panel runs application callbacks, so admission is asked again right
  // before the panel comes to the front.
  if (!visibilityAdmission_()) {
    withdrawSilently();
    return;
  }
  panel.orderFrontWithoutActivating();
  // Reports visibility from the panel's actual state, not from the request to show it.
  if (panel.isVisible() && onVisible) {
    const ResponseEnvelope& envelope = presentation.envelope;
    onVisible(ResultSlipExplicitVisibilityBoundary{envelope.responseID(), envelope.turnID(), envelope.generation()});
  }
}

void ResultSlipController::revoke(const Uuid& authorityID) {
  if (active_ && active_->deliveryAuthorityID == authorityID) withdrawSilently();
}

void ResultSlipController::revokeAll() { withdrawSilently(); }

void ResultSlipController::summaryPressed() {
  if (!active_) return;
  if (!expanded_) {
    expandIfNeeded();
    return;
  }
  expanded_ = false;
  rebuild();
  relocate();
}

void ResultSlipController::pastePressed() { perform(ActionKind::paste); }
void ResultSlipController::copyPressed() { perform(ActionKind::copy); }
void ResultSlipController::dismissPressed() { perform(ActionKind::dismiss); }

void ResultSlipController::perform(ActionKind kind) {
  if (!active_) return;
  // Built before any withdrawal, which resets active_; dismiss still needs the request afterwards.
  const ResultSlipActionRequest request{active_->envelope, active_->offerAuthority};
  if (!request.isAuthorized()) {
    withdrawSilently();
    return;
  }
  const auto emit = [this](ResultSlipAction::Kind action, const ResultSlipActionRequest& r) {
    if (onAction_) onAction_(ResultSlipAction{action, r});
  };
  switch (kind) {
    case ActionKind::paste:
      expandIfNeeded();
      // Expanding can withdraw the offer when admission is refused, so authorization is tested
      // again before the paste is sent.
      if (request.isAuthorized()) emit(ResultSlipAction::Kind::paste, request);
      return;
    case ActionKind::copy:
      if (request.envelope.sensitivity() == ResponseSensitivity::secret) return;
      expandIfNeeded();
      if (request.isAuthorized()) emit(ResultSlipAction::Kind::copy, request);
      return;
    case ActionKind::dismiss:
      // The offer is withdrawn before the handler runs; the handler acts on the request's delivery authority.
      withdrawSilently();
      emit(ResultSlipAction::Kind::dismiss, request);
      return;
  }
}

void ResultSlipController::withdrawSilently() {
  // The flag is set before the offer is dropped because requests already handed out may still hold
  // it. The action handler is not called. Repeating the withdrawal is harmless, and without a
  // panel none is created just to be hidden.
  if (active_) active_->offerAuthority->revoked = true;
  active_.reset();
  expanded_ = false;
  if (panel_) panel_->orderOutAndEmpty();
}

void ResultSlipController::expandIfNeeded() {
  if (!active_ || expanded_) return;
  // The full text may appear only with current admission; collapsing in summaryPressed does not
  // ask.
  if (!visibilityAdmission_()) {
    withdrawSilently();
    return;
  }
  expanded_ = true;
  rebuild();
  relocate();
}

void ResultSlipController::rebuild() {
  if (!active_) return;
  const ResponseEnvelope& envelope = active_->envelope;
  ResultSlipContent content;
  content.summary = resultSlipSummaryText(envelope);
  content.expanded = expanded_;
  content.copyAvailable = envelope.sensitivity() != ResponseSensitivity::secret;
  // The full text reaches the panel only while expanded, so a collapsed secret shows just its
  // fixed summary.
  if (expanded_) content.fullText = envelope.canonicalText();
  content.sourceSummary = resultSlipSourceSummary(envelope);
  ensurePanel().showContent(content);
}

void ResultSlipController::relocate() {
  ResultSlipPanel& panel = ensurePanel();
  const std::optional<ResultSlipScreenArea> screen = targetScreenProvider_ ? targetScreenProvider_() : std::nullopt;
  // Without a target screen the panel stays where it is.
  if (!screen) return;
  // Centres the panel horizontally: on a screen at x 1920 with width 1000 the middle is 2420, and
  // half the panel width is taken off.
  panel.moveTo(screen->x + screen->width / 2 - ResultSlipPanel::kWidth / 2, screen->y + ResultSlipPanel::kTopMargin);
}

ResultSlipPanel& ResultSlipController::ensurePanel() {
  // The panel is made on first use and then kept; withdrawing empties it but does not destroy it.
  if (!panel_) panel_ = makePanel_(*this);
  return *panel_;
}

}  // namespace roridud
