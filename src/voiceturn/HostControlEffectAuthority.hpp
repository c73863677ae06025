#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentloop/model/AgentLoopPlan.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "foundation/PrivacyEffectPermit.hpp"

namespace roridud {

// Why an effect that had begun ended without a committed receipt.
enum class HostControlUncertaintyReason : std::uint8_t { deadlineExceeded, cancelled, applyFailed };

[[nodiscard]] std::string_view rawValue(HostControlUncertaintyReason reason);
// Exactly "deadline_exceeded", "cancelled" and "apply_failed".
[[nodiscard]] std::optional<HostControlUncertaintyReason> hostControlUncertaintyReason(std::string_view raw);

// The proof of an applied host control.
class HostControlReceipt {
 public:
  HostControlProposal proposal;
  std::uint64_t generation = 0;
  bool applied = false;
  std::string receiptID;
  std::optional<std::string> resolvedValue;
  std::optional<std::uint64_t> baseStateGeneration;
  std::optional<std::uint64_t> resultStateGeneration;

  friend bool operator==(const HostControlReceipt&, const HostControlReceipt&) = default;

  // 1 to 256 UTF-8 bytes with no control or format character, no noncharacter and nothing unassigned in
  // Unicode 3.2: an identifier that every reader, however old its tables, renders and compares alike.
  [[nodiscard]] static bool isValidReceiptID(std::string_view id);
};

// The record of an effect that began but was not committed: it may or may not have happened.
class HostControlUncertainReceipt {
 public:
  HostControlProposal proposal;
  std::uint64_t generation = 0;
  std::string operationID;
  HostControlUncertaintyReason reason = HostControlUncertaintyReason::applyFailed;
  std::string underlyingCode;
  std::optional<std::string> resolvedValue;
  std::optional<std::uint64_t> baseStateGeneration;

  friend bool operator==(const HostControlUncertainReceipt&, const HostControlUncertainReceipt&) = default;
};

// How one host-control effect was settled, exactly once.
struct HostControlEffectResolution {
  struct Applied {
    HostControlReceipt receipt;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct FailedBeforeEffect {
    std::string code;
    friend bool operator==(const FailedBeforeEffect&, const FailedBeforeEffect&) = default;
  };
  struct Uncertain {
    HostControlUncertainReceipt receipt;
    friend bool operator==(const Uncertain&, const Uncertain&) = default;
  };
  struct CancelledBeforeEffect {
    friend bool operator==(const CancelledBeforeEffect&, const CancelledBeforeEffect&) = default;
  };
  std::variant<Applied, FailedBeforeEffect, Uncertain, CancelledBeforeEffect> value;

  [[nodiscard]] static HostControlEffectResolution applied(HostControlReceipt receipt) {
    return {Applied{std::move(receipt)}};
  }
  [[nodiscard]] static HostControlEffectResolution failedBeforeEffect(std::string code) {
    return {FailedBeforeEffect{std::move(code)}};
  }
  [[nodiscard]] static HostControlEffectResolution cancelledBeforeEffect() { return {CancelledBeforeEffect{}}; }

  friend bool operator==(const HostControlEffectResolution&, const HostControlEffectResolution&) = default;
};

// The one-shot authority over one host-control effect, shared by the orchestrator (deadline, cancellation,
// failure) and the executor (bind, begin, commit). Whoever settles it first wins: an effect that began and was
// never committed is uncertain, and the executor's containment handler runs once.
// Threading: any thread; `lock_` guards the state, the handler and the bound values. The handler runs outside it.
class HostControlEffectAuthority {
 public:
  enum class StateKind : std::uint8_t { open, effectStarted, terminal };

  // Throws AgentLoopProtocolError "host_control_effect_authority_invalid" unless `turnID` is a UUID and the
  // generation lies in 1...4,294,967,295.
  HostControlEffectAuthority(HostControlProposal proposal, std::uint64_t generation, std::string_view turnID);
  HostControlEffectAuthority(const HostControlEffectAuthority&) = delete;
  HostControlEffectAuthority& operator=(const HostControlEffectAuthority&) = delete;

  [[nodiscard]] const HostControlProposal& proposal() const noexcept { return proposal_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  // "host-control-" and 32 lower-case hexadecimal digits of SHA-256(kind, value, lower-case turn, generation).
  [[nodiscard]] const std::string& operationID() const noexcept { return operationID_; }

  // ---- The executor, in this order ----
  void bindResolvedEffect(std::string_view value, std::string_view baseValue, std::uint64_t baseStateGeneration);
  void installUncertaintyHandler(std::function<void()> handler);
  void beginEffect();
  void commit(const HostControlReceipt& receipt);

  // ---- The orchestrator ----
  // Settles an open authority with `beforeEffect`, a begun one as uncertain (running the handler once, outside
  // the lock); a settled one keeps what it has. Returns the resolution in force.
  HostControlEffectResolution resolve(const HostControlEffectResolution& beforeEffect, HostControlUncertaintyReason reason,
                                      std::string_view code);

  [[nodiscard]] StateKind stateKind() const;
  // The resolution once terminal.
  [[nodiscard]] std::optional<HostControlEffectResolution> resolution() const;
  // True when the authority is terminal with exactly this applied receipt (read under the lock).
  [[nodiscard]] bool recordedAsApplied(const HostControlReceipt& receipt) const;

 private:
  const HostControlProposal proposal_;
  const std::uint64_t generation_;
  const std::string operationID_;
  mutable std::mutex lock_;
  StateKind state_ = StateKind::open;
  std::optional<HostControlEffectResolution> resolution_;
  std::function<void()> uncertaintyHandler_;
  std::optional<std::string> resolvedValue_;
  std::optional<std::string> baseValue_;
  std::optional<std::uint64_t> baseStateGeneration_;
};

// The host-control executor of a voice turn. Fails with AgentLoopProtocolError carrying a code, or with the kit's
// cancellation; the receipt it returns must be the one it committed to the authority.
class HostControlApplying {
 public:
  virtual ~HostControlApplying() = default;
  [[nodiscard]] virtual Task<HostControlReceipt> apply(HostControlProposal proposal, std::uint64_t generation,
                                                       std::shared_ptr<HostControlEffectAuthority> effectAuthority,
                                                       CancellationToken cancellation) = 0;
};

// The executor of a turn that may not change the host (the speculative first round).
class RejectingHostControlExecutor final : public HostControlApplying {
 public:
  [[nodiscard]] Task<HostControlReceipt> apply(HostControlProposal proposal, std::uint64_t generation,
                                               std::shared_ptr<HostControlEffectAuthority> effectAuthority,
                                               CancellationToken cancellation) override;
};

// The permit the application holds while a copy or paste of the last answer writes: the write is admitted only
// while this permit is active and bound to exactly that control, turn, generation and privacy permit.
// Threading: any thread; `lock_` guards `active_`; the binding never changes.
class HostControlMutationAuthority {
 public:
  struct Binding {
    std::string proposalKind;
    std::string turnID;  // lower-case UUID
    std::uint64_t generation = 0;
    PrivacyEffectPermit privacyPermit;
    friend bool operator==(const Binding&, const Binding&) = default;
  };

  explicit HostControlMutationAuthority(Binding binding) : binding_(std::move(binding)) {}

  [[nodiscard]] const Binding& binding() const noexcept { return binding_; }
  [[nodiscard]] bool isActive() const;
  // Active and bound to exactly `expected`.
  [[nodiscard]] bool admits(const Binding& expected) const;
  void deactivate();

 private:
  const Binding binding_;
  mutable std::mutex lock_;
  bool active_ = true;
};

}  // namespace roridud
