#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/Clock.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"

namespace roridud {

class ResponseDeliveryCoordinator;
class ResponseModeStore;

// The one fallback surface of a turn: its text sealed as the turn's artifact answer, planned for the result slip
// and delivered there, kept among the recent results. The turn is settled delivered only when the slip was shown
// with the answer kept (or nothing needs keeping); every other exit settles it aborted, and the user is told only
// of an empty text and of an answer that could not be kept.
// Threading: main executor only; the mode store reads under its own lock.
class UnifiedResultSlipProjection final : public TurnOutcomeProjecting {
 public:
  static constexpr std::string_view kUnavailableLine = "最近结果不可用；自动结果未结算 delivered";
  static constexpr std::string_view kUnavailableDetail = "最近结果暂不可用；本轮未显示内容";

  struct Dependencies {
    OutcomeProjectionHost& host;
    std::shared_ptr<ResponseModeStore> modeStore;
    ResponseDeliveryCoordinator& coordinator;
    // The lock, secure input and output route facts the reply policy plans under.
    std::function<ResponseEnvironment()> environment;
    const Clock& clock;
    // Ends the bounded conversation fail-safe when `expected` is its current turn; unset: no conversation exists.
    std::function<void(const TurnReference&)> endBoundedConversation;
    std::function<void(std::string_view)> log;  // Log::write when empty
  };

  explicit UnifiedResultSlipProjection(Dependencies dependencies) : d_(std::move(dependencies)) {}

  void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                const TurnReference& expected, const std::string& detail) override;
  // An answer that should have been kept cannot be: said in the log and on the status line.
  void reportRecentResultUnavailable();

 private:
  void log(std::string_view line) const;
  // The ledger entry of `expected` only: a newer turn that took over keeps its own.
  void cancelLedgerTurn(const TurnReference& expected);
  void abort(const TurnReference& expected, bool endConversation);

  Dependencies d_;
};

}  // namespace roridud
