/*
 * Settles a host-control effect once, however deadline, cancellation and executor race. The state
 * moves from open through effectStarted to terminal, or straight from open to terminal; `commit`
 * and `resolve` compete for the last step under one mutex, and the loser cannot alter the stored
 * resolution. Bound values and the uncertainty handler are accepted while the state is open, so
 * the executor supplies them before `beginEffect`. The file also holds an executor that refuses
 * every control and a permit that can be switched off but not on again.
 */
#include "voiceturn/HostControlEffectAuthority.hpp"

#include <limits>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

constexpr std::uint64_t kMaximumGeneration = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaximumReceiptIDBytes = 256;
constexpr std::size_t kMaximumResolvedValueBytes = 128;

[[noreturn]] void refuse(std::string_view code) { throw AgentLoopProtocolError(code); }

// The 0x1f separators keep neighbouring fields apart: kind "ab" with value "c" hashes differently
// from "a" with "bc". An absent value and an empty one give the same identifier. Lowercasing the
// turn lets both spellings of a UUID agree.
std::string makeOperationID(const HostControlProposal& proposal, std::uint64_t generation, std::string_view turnID) {
  std::string joined(proposal.kind());
  joined += '\x1f';
  joined += proposal.value().value_or("");
  joined += '\x1f';
  joined += text::lowercased(turnID);
  joined += '\x1f';
  joined += std::to_string(generation);
  return "host-control-" + crypto::sha256Hex(std::string_view(joined)).substr(0, 32);
}

// Hands the generation back so that the constructor can check it in its initializer list, before
// the operation identifier is derived from it.
std::uint64_t checkedGeneration(std::uint64_t generation, std::string_view turnID) {
  if (generation == 0 || generation > kMaximumGeneration || !AgentLoopValidation::isUUID(turnID)) {
    refuse("host_control_effect_authority_invalid");
  }
  return generation;
}

// Counts bytes, not characters: 128 bytes pass, 129 do not.
bool validResolvedValue(std::string_view value) {
  return !value.empty() && value.size() <= kMaximumResolvedValueBytes;
}

}  // namespace

std::string_view rawValue(HostControlUncertaintyReason reason) {
  switch (reason) {
    case HostControlUncertaintyReason::deadlineExceeded: return "deadline_exceeded";
    case HostControlUncertaintyReason::cancelled: return "cancelled";
    case HostControlUncertaintyReason::applyFailed: return "apply_failed";
  }
  // Reached only by a value outside the enumeration; the switch covers every named reason.
  return "apply_failed";
}

std::optional<HostControlUncertaintyReason> hostControlUncertaintyReason(std::string_view raw) {
  // Searches through `rawValue`, so each spelling exists once. A new reason must be added to this
  // list too, or its text will not be recognised.
  for (HostControlUncertaintyReason reason : {HostControlUncertaintyReason::deadlineExceeded,
                                              HostControlUncertaintyReason::cancelled,
                                              HostControlUncertaintyReason::applyFailed}) {
    if (rawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

bool HostControlReceipt::isValidReceiptID(std::string_view id) {
  // The length test comes before decoding, which bounds the work spent on an oversized identifier.
  if (id.empty() || id.size() > kMaximumReceiptIDBytes) return false;
  const std::optional<std::u32string> scalars = text::decodeUtf8(id);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    // isIllegal covers the noncharacters and everything not yet assigned in Unicode 3.2.
    if (text::isControl(c) || text::isFormat(c) || text::isIllegal(c)) return false;
  }
  return true;
}

// ---- HostControlEffectAuthority ----

HostControlEffectAuthority::HostControlEffectAuthority(HostControlProposal proposal, std::uint64_t generation,
                                                       std::string_view turnID)
    : proposal_(std::move(proposal)),
      generation_(checkedGeneration(generation, turnID)),
      operationID_(makeOperationID(proposal_, generation_, turnID)) {}

// Binds once: a second call is refused even with the same values. The three fields are set
// together under the lock, so `commit` sees all of them or none.
void HostControlEffectAuthority::bindResolvedEffect(std::string_view value, std::string_view baseValue,
                                                    std::uint64_t baseStateGeneration) {
  if (!validResolvedValue(value) || !validResolvedValue(baseValue) || baseStateGeneration == 0) {
    refuse("host_control_resolved_effect_invalid");
  }
  std::lock_guard lock(lock_);
  if (state_ != StateKind::open || resolvedValue_ || baseValue_ || baseStateGeneration_) {
    refuse("host_control_resolved_effect_rebound");
  }
  resolvedValue_ = std::string(value);
  baseValue_ = std::string(baseValue);
  baseStateGeneration_ = baseStateGeneration;
}

void HostControlEffectAuthority::installUncertaintyHandler(std::function<void()> handler) {
  std::lock_guard lock(lock_);
  if (state_ != StateKind::open || uncertaintyHandler_ || !handler) refuse("host_control_uncertainty_handler_invalid");
  uncertaintyHandler_ = std::move(handler);
}

// Must succeed before the executor touches the host. From here on `resolve` reports uncertainty
// instead of `beforeEffect`; if `resolve` came first, this throws and the change must not start.
void HostControlEffectAuthority::beginEffect() {
  std::lock_guard lock(lock_);
  if (state_ != StateKind::open) refuse("host_control_effect_authority_revoked");
  state_ = StateKind::effectStarted;
}

void HostControlEffectAuthority::commit(const HostControlReceipt& receipt) {
  // These checks read only the receipt and constant members, so they need no lock.
  if (receipt.proposal != proposal_ || receipt.generation != generation_ || !receipt.applied ||
      !HostControlReceipt::isValidReceiptID(receipt.receiptID)) {
    refuse("host_control_receipt_invalid");
  }
  // Declared outside the locked scope so that the handler is destroyed after the mutex is
  // released. Its captures may run destructors that call back into this object, and the mutex is
  // not recursive.
  std::function<void()> dropped;
  {
    std::lock_guard lock(lock_);
    const bool bound = resolvedValue_ && baseValue_ && baseStateGeneration_;
    // A control that changes no versioned state (a stop, a copy, a paste) binds nothing, and its receipt claims
    // no state; one that claims state must have bound it.
    if (!bound && (receipt.resolvedValue || receipt.baseStateGeneration || receipt.resultStateGeneration)) {
      refuse("host_control_receipt_invalid");
    }
    if (!bound) {
      // Tested after the receipt's claims, so a receipt with unbound claims gets
      // "host_control_receipt_invalid" whatever the state.
      if (state_ != StateKind::effectStarted) refuse("host_control_effect_commit_rejected");
      state_ = StateKind::terminal;
      resolution_ = HostControlEffectResolution::applied(receipt);
      dropped = std::exchange(uncertaintyHandler_, nullptr);
      return;
    }
    // The state generation rises by one only when the value really changes. From base generation
    // 7, "40" to "50" must report 8, while "40" to "40" must report 7. At the 64-bit maximum the
    // increment would wrap to 0, so a change there is refused.
    std::uint64_t expectedResult = *baseStateGeneration_;
    if (*resolvedValue_ != *baseValue_) {
      if (expectedResult == std::numeric_limits<std::uint64_t>::max()) refuse("host_control_receipt_invalid");
      ++expectedResult;
    }
    if (receipt.resolvedValue != resolvedValue_ || receipt.baseStateGeneration != baseStateGeneration_ ||
        receipt.resultStateGeneration != expectedResult) {
      refuse("host_control_receipt_invalid");
    }
    // Refuses a commit without `beginEffect`, a second commit, and one arriving after `resolve`;
    // an effect already recorded as uncertain stays so.
    if (state_ != StateKind::effectStarted) refuse("host_control_effect_commit_rejected");
    state_ = StateKind::terminal;
    resolution_ = HostControlEffectResolution::applied(receipt);
    dropped = std::exchange(uncertaintyHandler_, nullptr);
  }
}

HostControlEffectResolution HostControlEffectAuthority::resolve(const HostControlEffectResolution& beforeEffect,
                                                                HostControlUncertaintyReason reason,
                                                                std::string_view code) {
  std::function<void()> handler;
  std::function<void()> dropped;
  std::optional<HostControlEffectResolution> result;
  {
    std::lock_guard lock(lock_);
    switch (state_) {
      // The earlier settlement wins and the arguments are ignored, so a deadline that fires after
      // a commit gets the applied receipt back.
      case StateKind::terminal: return *resolution_;
      case StateKind::open:
        state_ = StateKind::terminal;
        resolution_ = beforeEffect;
        result = beforeEffect;
        // Released unrun, outside the lock: nothing began, so there is nothing to contain.
        dropped = std::exchange(uncertaintyHandler_, nullptr);
        break;
      case StateKind::effectStarted: {
        // Copies the bound values, if there are any, so the record tells which change may have
        // happened.
        HostControlUncertainReceipt receipt{proposal_,        generation_, operationID_, reason, std::string(code),
                                            resolvedValue_, baseStateGeneration_};
        state_ = StateKind::terminal;
        resolution_ = HostControlEffectResolution{HostControlEffectResolution::Uncertain{std::move(receipt)}};
        result = *resolution_;
        handler = std::exchange(uncertaintyHandler_, nullptr);
        break;
      }
    }
  }
  // Runs after unlocking because the handler may query this object, which takes the same mutex. By
  // then the state is terminal and the resolution stored, so an exception from the handler reaches
  // the caller without undoing the settlement.
  if (handler) handler();
  return std::move(*result);
}

HostControlEffectAuthority::StateKind HostControlEffectAuthority::stateKind() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::optional<HostControlEffectResolution> HostControlEffectAuthority::resolution() const {
  std::lock_guard lock(lock_);
  return resolution_;
}

// Compares the whole receipt, so one that shares the identifier but differs in another field is
// not accepted.
bool HostControlEffectAuthority::recordedAsApplied(const HostControlReceipt& receipt) const {
  std::lock_guard lock(lock_);
  if (!resolution_) return false;
  const auto* applied = std::get_if<HostControlEffectResolution::Applied>(&resolution_->value);
  return applied != nullptr && applied->receipt == receipt;
}

// ---- RejectingHostControlExecutor ----

Task<HostControlReceipt> RejectingHostControlExecutor::apply(HostControlProposal proposal, std::uint64_t generation,
                                                             std::shared_ptr<HostControlEffectAuthority>,
                                                             CancellationToken) {
  const bool refused = true;
  if (refused) throw AgentLoopProtocolError("host_control_executor_unavailable");
  // This `co_return` makes the function a coroutine, so the refusal is thrown inside its body and
  // not by an ordinary call.
  co_return HostControlReceipt{std::move(proposal), generation, false, "", std::nullopt, std::nullopt, std::nullopt};
}

// ---- HostControlMutationAuthority ----

bool HostControlMutationAuthority::isActive() const {
  std::lock_guard lock(lock_);
  return active_;
}

// The answer holds for the moment of the call: `deactivate` may take the lock right after it.
bool HostControlMutationAuthority::admits(const Binding& expected) const {
  std::lock_guard lock(lock_);
  return active_ && binding_ == expected;
}

// One-way and repeatable: a second call changes nothing.
void HostControlMutationAuthority::deactivate() {
  std::lock_guard lock(lock_);
  active_ = false;
}

}  // namespace roridud
