#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Uuid.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"

namespace roridud {

// Only a presentation the user asked for shows the slip; an automatic one withdraws whatever is shown.
enum class ResultSlipPresentationTrigger { automatic, explicitUserRequest };

struct ResultSlipPresentation {
  ResponseEnvelope envelope;
  std::shared_ptr<ResponseProjectionAuthority> authority;
  ResultSlipPresentationTrigger trigger = ResultSlipPresentationTrigger::automatic;
};

// One offer shown on the slip, bound to the delivery authority (and its lease) that produced it.
// Threading: main thread.
class ResultSlipOfferAuthority {
 public:
  ResultSlipOfferAuthority(const ResponseEnvelope& envelope, std::uint64_t presentationGeneration,
                           std::shared_ptr<ResponseProjectionAuthority> projectionAuthority);

  [[nodiscard]] const std::string& responseID() const noexcept { return responseID_; }
  [[nodiscard]] const std::string& turnID() const noexcept { return turnID_; }
  [[nodiscard]] std::uint64_t responseGeneration() const noexcept { return responseGeneration_; }
  [[nodiscard]] std::uint64_t presentationGeneration() const noexcept { return presentationGeneration_; }
  [[nodiscard]] const Uuid& projectionAuthorityID() const noexcept { return projectionAuthority_->id(); }
  [[nodiscard]] const std::shared_ptr<ResponseProjectionLease>& projectionLease() const noexcept {
    return projectionAuthority_->lease();
  }
  [[nodiscard]] const std::shared_ptr<ResponseProjectionAuthority>& projectionAuthority() const noexcept {
    return projectionAuthority_;
  }

  // Once withdrawn, never shown again.
  bool revoked = false;

  // Not withdrawn, issued for this envelope's response id, turn id and generation, and the delivery authority
  // (not revoked, lease on) authorizes the envelope.
  [[nodiscard]] bool authorizes(const ResponseEnvelope& envelope) const;

 private:
  std::string responseID_;
  std::string turnID_;
  std::uint64_t responseGeneration_;
  std::uint64_t presentationGeneration_;
  std::shared_ptr<ResponseProjectionAuthority> projectionAuthority_;
};

struct ResultSlipActionRequest {
  ResponseEnvelope envelope;
  std::shared_ptr<ResultSlipOfferAuthority> authority;

  [[nodiscard]] bool isAuthorized() const { return authority && authority->authorizes(envelope); }
};

struct ResultSlipAction {
  enum class Kind { paste, copy, dismiss };
  Kind kind;
  ResultSlipActionRequest request;
};

// The result slip as the delivery coordinator sees it.
// Threading: main thread.
class ResultSlipPresenting {
 public:
  virtual ~ResultSlipPresenting() = default;
  // The coordinator installs its action handler here once.
  virtual void setOnAction(std::function<void(const ResultSlipAction&)> onAction) = 0;
  virtual void present(const ResultSlipPresentation& presentation) = 0;
  // Withdraws the slip silently when the offer shown belongs to that delivery authority.
  virtual void revoke(const Uuid& authorityID) = 0;
  // Withdraws whatever is shown, silently, reporting no action: the slip's one "retire" operation.
  virtual void revokeAll() = 0;
};

}  // namespace roridud
