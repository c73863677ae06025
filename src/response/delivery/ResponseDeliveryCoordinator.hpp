#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/Uuid.hpp"
#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseProjectionTombstoneFilter.hpp"

namespace roridud {

enum class ResponseDeliveryRejection { invalidModeGeneration, staleModeGeneration, duplicateInitialProjection };
// "invalid_mode_generation", "stale_mode_generation" or "duplicate_initial_projection", for the operator log.
[[nodiscard]] std::string_view describe(ResponseDeliveryRejection rejection) noexcept;

struct ResponseDeliveryHandle {
  std::shared_ptr<ResponseProjectionAuthority> authority;
  ResponseRetentionReceipt retentionReceipt = ResponseRetentionReceipt::pending;
  ResponseDeliveryInvocation invocation = ResponseDeliveryInvocation::initial;
};

// `dispatched` (the handle) or `rejected` (why).
using ResponseDeliveryDispatchResult = std::variant<ResponseDeliveryHandle, ResponseDeliveryRejection>;

// Carries out one delivery plan for one sealed envelope: every accepted delivery gets a revocable authority bound
// to the envelope and the mode generation, and its effects go to the application's ports (or the result slip) as
// records that carry that authority. A rejection has no effect at all. An initial delivery of the same envelope
// under the same mode generation is refused for the life of the coordinator; a re-projection the user asked for is
// never refused that way. The coordinator also carries out the slip's paste, copy and dismiss.
// Threading: main thread only; the ports and the slip are called synchronously there.
class ResponseDeliveryCoordinator {
 public:
  using ModeGenerationCurrent = std::function<bool(std::uint64_t)>;
  using ProjectionObserver = std::function<void(const ResponseEnvelope&, const ResponseDeliveryPlan&)>;

  // Installs the coordinator as the slip's action handler; an action that arrives after the coordinator is gone
  // is dropped.
  ResponseDeliveryCoordinator(std::shared_ptr<ResultSlipPresenting> resultSlip,
                              std::shared_ptr<ResponseDeliveryProjecting> ports,
                              ModeGenerationCurrent isModeGenerationCurrent);
  ~ResponseDeliveryCoordinator();
  ResponseDeliveryCoordinator(const ResponseDeliveryCoordinator&) = delete;
  ResponseDeliveryCoordinator& operator=(const ResponseDeliveryCoordinator&) = delete;

  [[nodiscard]] ResponseDeliveryDispatchResult deliver(const ResponseEnvelope& envelope,
                                                       const ResponseDeliveryPlan& plan,
                                                       ResponseDeliveryInvocation invocation);

  void revoke(const ResponseDeliveryHandle& handle) { revoke(handle.authority->id()); }
  // Revokes the authority when it is active; the ephemeral retention and the slip are told either way.
  void revoke(const Uuid& authorityID);
  // At privacy boundaries, a new key press and a mode change: every authority, then the slip.
  void revokeAll();

  // Told of every accepted delivery before its authority exists.
  ProjectionObserver onProjection;

  [[nodiscard]] std::size_t activeAuthorityCount() const noexcept { return activeAuthorities_.size(); }

 private:
  void handle(const ResultSlipAction& action);
  [[nodiscard]] std::shared_ptr<ResponseProjectionAuthority> authorityFor(const ResultSlipActionRequest& request) const;
  // Presents the envelope on the slip when the authority still authorizes it; true when presented.
  bool presentIfAuthorized(const ResponseEnvelope& envelope, const std::shared_ptr<ResponseProjectionAuthority>& authority,
                           ResponseDeliveryInvocation invocation);

  std::shared_ptr<ResultSlipPresenting> resultSlip_;
  std::shared_ptr<ResponseDeliveryProjecting> ports_;
  ModeGenerationCurrent isModeGenerationCurrent_;
  std::unordered_map<Uuid, std::shared_ptr<ResponseProjectionAuthority>> activeAuthorities_;
  ResponseProjectionTombstoneFilter initialProjectionTombstones_;
  // Points at this coordinator while it lives; the slip's action handler holds it weakly.
  std::shared_ptr<ResponseDeliveryCoordinator*> self_;
};

// Whether the retention projection must be fetched on purpose: only for a secret envelope, when the slip or the
// clipboard was planned, when nothing textual was planned but speech was, or when an insertion cannot happen.
[[nodiscard]] bool responseRequiresExplicitRetrieval(const ResponseEnvelope& envelope, const ResponseDeliveryPlan& plan);

}  // namespace roridud
