#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "delivery/TextDeliveryInterruption.hpp"

namespace roridud {

// The one place where the steps of a delivery ask whether they may still go on. It keeps the absolute deadline
// and the authorization, records the first interruption, fences every mutation so that a revocation waits for
// mutations already admitted and refuses new ones, and keeps the cleanups that a revocation runs.
//
// Threading: every field is guarded by `mutex_`; any thread. `authorize` is called with the mutex held, so it
// may take other locks (the lane's) but must never call back into this context. Bodies of permits and leases
// and the cleanups run with the mutex released. `revoke` blocks until admitted mutation effects end.
class TextDeliveryTransactionContext {
 public:
  // What a permit or lease hands back: the body's result, std::monostate for a body returning void.
  template <class R>
  using PermitResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  TextDeliveryTransactionContext(std::uint64_t deadlineUptimeNanoseconds, std::function<bool()> authorize,
                                 const Clock& clock);
  TextDeliveryTransactionContext(const TextDeliveryTransactionContext&) = delete;
  TextDeliveryTransactionContext& operator=(const TextDeliveryTransactionContext&) = delete;

  [[nodiscard]] bool permitsProgress();
  [[nodiscard]] bool mutationAttempted() const;
  [[nodiscard]] std::optional<TextDeliveryInterruption> interruptionValue() const;
  [[nodiscard]] std::uint64_t deadlineNanoseconds() const { return deadlineNanoseconds_; }

  // Runs `body` (one mutation) only while progress is permitted; nullopt when refused. A body returning void
  // gives std::optional<std::monostate>.
  template <class Body>
  auto withMutationPermit(Body&& body) -> std::optional<PermitResult<std::invoke_result_t<Body&>>>;

  // Admits one mutation whose last checks `body` makes itself through prepare() then commit(), immediately
  // before its one mutating call. nullopt when refused before `body` ran.
  template <class Body>
  auto withPreparedMutationLease(Body&& body)
      -> std::optional<PermitResult<std::invoke_result_t<Body&, const std::function<bool()>&, const std::function<bool()>&>>>;

  // nullopt when already interrupted: the caller then runs the cleanup itself.
  [[nodiscard]] std::optional<Uuid> addRevocationCleanup(std::function<void()> cleanup);
  void removeRevocationCleanup(const std::optional<Uuid>& key);

  void revoke();

 private:
  bool permitsProgressLocked();
  void recordRevocationLocked();
  bool admitEffect();
  void endEffect();
  bool startPermittedMutation();
  bool prepareLease(bool& prepared, const bool& committed);
  bool commitLease(const bool& prepared, bool& committed);

  template <class Body, class... Args>
  static auto invokeForResult(Body& body, Args&... args) {
    using R = std::invoke_result_t<Body&, Args&...>;
    if constexpr (std::is_void_v<R>) {
      body(args...);
      return std::monostate{};
    } else {
      return body(args...);
    }
  }

  struct EffectEnd {
    TextDeliveryTransactionContext* context;
    ~EffectEnd() { context->endEffect(); }
  };

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable effectsEnded_;
  const std::uint64_t deadlineNanoseconds_;
  const std::function<bool()> authorize_;
  bool mutationAttempted_ = false;
  int activeMutationEffects_ = 0;
  std::optional<TextDeliveryInterruption> interruption_;
  std::map<Uuid, std::function<void()>> revocationCleanups_;
};

template <class Body>
auto TextDeliveryTransactionContext::withMutationPermit(Body&& body)
    -> std::optional<PermitResult<std::invoke_result_t<Body&>>> {
  if (!admitEffect()) return std::nullopt;
  EffectEnd end{this};
  if (!startPermittedMutation()) return std::nullopt;
  return invokeForResult(body);
}

template <class Body>
auto TextDeliveryTransactionContext::withPreparedMutationLease(Body&& body)
    -> std::optional<PermitResult<std::invoke_result_t<Body&, const std::function<bool()>&, const std::function<bool()>&>>> {
  if (!admitEffect()) return std::nullopt;
  EffectEnd end{this};
  bool prepared = false;
  bool committed = false;
  const std::function<bool()> prepare = [&] { return prepareLease(prepared, committed); };
  const std::function<bool()> commit = [&] { return commitLease(prepared, committed); };
  return invokeForResult(body, prepare, commit);
}

}  // namespace roridud
