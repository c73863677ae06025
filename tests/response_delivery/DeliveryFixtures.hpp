/*
 * Sealed envelopes with ready defaults, plus recording doubles for the delivery ports and the
 * result slip, let tests compare the effects of a delivery as lines of text. When a test gives the
 * slip the log of the ports, one list shows the order across both. The projections and
 * presentations are stored as well, since their authority can be withdrawn later and a test may
 * then ask them again. Clicks travel the other way: a test takes an offer for the last
 * presentation and sends it through the installed handler.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud::testing {

// An aggregate, so a test names just the fields it cares about. Answers left at the default
// responseID share "answer-T1-7", "T1" and 7 even when their text or sensitivity differs.
struct Answer {
  std::string responseID = "answer-T1-7";
  ResponseSensitivity sensitivity = ResponseSensitivity::publicData;
  ResponseOutcome outcome = ResponseOutcome::answer;
  std::string text = "The meeting has moved to Friday in the usual room.";
  std::optional<std::string> summary = std::nullopt;

  // A new compiler per call with the same inputs and a fixed date, so one Answer can be sealed
  // twice, once for an authority and once for the delivery, and the two still match.
  [[nodiscard]] ResponseEnvelope seal() const {
    // Only an artifact outcome gets a mutation source; with `none` a planned insertion ends on the
    // slip.
    ResponseCompiler compiler(ResponseEnvelopeOpen(responseID, "T1", 7, "en", sensitivity, outcome, {}, std::nullopt, {},
                                                   false, ResponseDeliveryHint::automatic,
                                                   outcome == ResponseOutcome::artifact
                                                       ? ResponseTextMutationSource::fidelityArtifact
                                                       : ResponseTextMutationSource::none,
                                                   std::nullopt));
    return compiler.seal(text, summary, Date{787'000'000});
  }
};

// Every port effect as one line, in order, with the records kept for later re-checks.
struct RecordingPorts {
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  std::vector<std::string> log;
  std::vector<SealedSpeechProjection> speech;
  std::vector<AuthorizedTextInsertionProjection> insertions;
  std::vector<SealedClipboardProjection> copies;
  std::vector<SealedRetentionProjection> retained;
  // Read when the retention callback runs, so a test can change it after construction.
  ResponseRetentionReceipt receipt = ResponseRetentionReceipt::retained;

  // The callbacks capture `this`: the object must stay where it was built for as long as the ports
  // may call them, and a copy would still record into the original.
  RecordingPorts() {
    ports->onSpeech = [this](const SealedSpeechProjection& p) {
      speech.push_back(p);
      log.push_back(p.kind == ResponseSpeechProjection::summary ? "speak summary" : "speak full");
    };
    ports->onInsertion = [this](const AuthorizedTextInsertionProjection& p) {
      insertions.push_back(p);
      log.push_back("insert");
    };
    ports->onExplicitClipboard = [this](const SealedClipboardProjection& p) {
      copies.push_back(p);
      log.push_back("copy");
    };
    ports->onResultSlipPaste = [this](const ResultSlipPasteProjection&) { log.push_back("paste"); };
    ports->onEarcon = [this](const SealedEarconProjection&) { log.push_back("earcon"); };
    ports->onRetention = [this](const SealedRetentionProjection& p) {
      retained.push_back(p);
      log.push_back(p.requiresExplicitRetrieval ? "retain explicit" : "retain");
      return receipt;
    };
    ports->onEphemeralRetentionRevocation = [this](const Uuid& id) { log.push_back("forget " + id.lowercaseString()); };
  }
};

// The slip as the coordinator drives it; actions are sent through the handler the coordinator installed.
class RecordingResultSlip final : public ResultSlipPresenting {
 public:
  explicit RecordingResultSlip(std::vector<std::string>& log) : log_(log) {}
  void setOnAction(std::function<void(const ResultSlipAction&)> onAction) override { onAction_ = std::move(onAction); }
  void present(const ResultSlipPresentation& presentation) override {
    presented.push_back(presentation);
    log_.push_back(presentation.trigger == ResultSlipPresentationTrigger::explicitUserRequest ? "slip explicit"
                                                                                              : "slip automatic");
  }
  // Logs the call but keeps `presented`, so an offer can still be built after a revocation.
  void revoke(const Uuid& authorityID) override { log_.push_back("slip revoke " + authorityID.lowercaseString()); }
  void revokeAll() override { log_.push_back("slip revoke all"); }

  void act(ResultSlipAction::Kind kind, const ResultSlipActionRequest& request) const {
    if (onAction_) onAction_(ResultSlipAction{kind, request});
  }
  // The offer a real slip would make for the last presentation.
  [[nodiscard]] ResultSlipActionRequest offerForLast() const {
    // Needs at least one presentation, as back() on an empty vector is undefined. The offer is new
    // on each call but tied to the authority of the delivery.
    const auto& last = presented.back();
    return {last.envelope, std::make_shared<ResultSlipOfferAuthority>(last.envelope, 1, last.authority)};
  }

  std::vector<ResultSlipPresentation> presented;

 private:
  // Not owned: the log must outlive the slip.
  std::vector<std::string>& log_;
  std::function<void(const ResultSlipAction&)> onAction_;
};

}  // namespace roridud::testing
