#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Uuid.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

enum class ResponseDeliveryInvocation { initial, explicitReprojection };

// The effects of one delivery as the application's handlers receive them. Each carries the delivery's authority,
// and every handler asks it again right before it acts, so a revocation stops effects already queued.

struct SealedSpeechProjection {
  ResponseEnvelope envelope;
  ResponseSpeechProjection kind = ResponseSpeechProjection::none;
  std::shared_ptr<ResponseProjectionAuthority> authority;

  // While the authority authorizes the envelope: the spoken summary for `summary` (absent without one), the
  // canonical text for `full`; absent otherwise.
  [[nodiscard]] std::optional<std::string> text() const;
};

struct AuthorizedTextInsertionProjection {
  ResponseEnvelope envelope;
  ValidatedTextMutationAuthority mutationAuthority;
  std::shared_ptr<ResponseProjectionAuthority> authority;

  // An artifact, the mutation authority is for this envelope, and the delivery authority authorizes it.
  [[nodiscard]] bool isAuthorized() const;
};

struct SealedClipboardProjection {
  ResponseEnvelope envelope;
  std::shared_ptr<ResponseProjectionAuthority> authority;

  // Never a secret; the authority authorizes the envelope.
  [[nodiscard]] bool isAuthorized() const;
};

struct ResultSlipPasteProjection {
  ResponseEnvelope envelope;
  std::shared_ptr<ResultSlipOfferAuthority> authority;
  std::shared_ptr<ResponseProjectionLease> projectionLease;

  // The offer still authorizes the envelope.
  [[nodiscard]] bool isAuthorized() const { return authority && authority->authorizes(envelope); }
};

struct SealedEarconProjection {
  ResponseEnvelope envelope;
  ResponseEarconProjection kind = ResponseEarconProjection::none;
  std::shared_ptr<ResponseProjectionAuthority> authority;
};

struct SealedRetentionProjection {
  ResponseEnvelope envelope;
  ResponseRetentionPlan plan = ResponseRetentionPlan::ephemeral;
  std::shared_ptr<ResponseProjectionAuthority> authority;
  ResponseDeliveryInvocation invocation = ResponseDeliveryInvocation::initial;
  // A secret answer the user can only fetch on purpose, since no surface of this delivery shows it.
  bool requiresExplicitRetrieval = false;
};

// The application's seven delivery ports. Each operation re-checks before it forwards.
// Threading: main thread.
class ResponseDeliveryProjecting {
 public:
  virtual ~ResponseDeliveryProjecting() = default;
  virtual void projectSpeech(const SealedSpeechProjection& projection) = 0;
  virtual void requestTextInsertion(const AuthorizedTextInsertionProjection& projection) = 0;
  virtual void requestExplicitClipboardCopy(const SealedClipboardProjection& projection) = 0;
  virtual void requestResultSlipPaste(const ResultSlipPasteProjection& projection) = 0;
  virtual void projectEarcon(const SealedEarconProjection& projection) = 0;
  [[nodiscard]] virtual ResponseRetentionReceipt retain(const SealedRetentionProjection& projection) = 0;
  virtual void revokeEphemeralRetention(const Uuid& authorityID) = 0;
};

// The ports as callbacks the application assigns; an unset callback drops its effect (`retain` answers
// `unavailable`).
class AppResponseDeliveryPorts final : public ResponseDeliveryProjecting {
 public:
  std::function<void(const SealedSpeechProjection&)> onSpeech;
  std::function<void(const AuthorizedTextInsertionProjection&)> onInsertion;
  std::function<void(const SealedClipboardProjection&)> onExplicitClipboard;
  std::function<void(const ResultSlipPasteProjection&)> onResultSlipPaste;
  std::function<void(const SealedEarconProjection&)> onEarcon;
  std::function<ResponseRetentionReceipt(const SealedRetentionProjection&)> onRetention;
  std::function<void(const Uuid&)> onEphemeralRetentionRevocation;

  void projectSpeech(const SealedSpeechProjection& projection) override;
  void requestTextInsertion(const AuthorizedTextInsertionProjection& projection) override;
  void requestExplicitClipboardCopy(const SealedClipboardProjection& projection) override;
  void requestResultSlipPaste(const ResultSlipPasteProjection& projection) override;
  void projectEarcon(const SealedEarconProjection& projection) override;
  [[nodiscard]] ResponseRetentionReceipt retain(const SealedRetentionProjection& projection) override;
  void revokeEphemeralRetention(const Uuid& authorityID) override;
};

}  // namespace roridud
