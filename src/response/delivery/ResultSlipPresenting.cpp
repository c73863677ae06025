/*
 * Ties an offer to one envelope by copying its ids and generation at construction, then compares
 * any later envelope with those copies before asking the delivery authority.
 */
#include "response/delivery/ResultSlipPresenting.hpp"

namespace roridud {

ResultSlipOfferAuthority::ResultSlipOfferAuthority(const ResponseEnvelope& envelope,
                                                   std::uint64_t presentationGeneration,
                                                   std::shared_ptr<ResponseProjectionAuthority> projectionAuthority)
    : responseID_(envelope.responseID()),
      turnID_(envelope.turnID()),
      responseGeneration_(envelope.generation()),
      presentationGeneration_(presentationGeneration),
      projectionAuthority_(std::move(projectionAuthority)) {}

bool ResultSlipOfferAuthority::authorizes(const ResponseEnvelope& envelope) const {
  if (revoked) return false;
  if (responseID_ != envelope.responseID() || turnID_ != envelope.turnID()) return false;
  if (responseGeneration_ != envelope.generation()) return false;
  // Asked at each call rather than stored, so a later change in the delivery authority counts; a
  // null authority refuses.
  return projectionAuthority_ && projectionAuthority_->authorizes(envelope);
}

}  // namespace roridud
