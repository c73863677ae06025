#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/model/ResponseEnvelopeValidationError.hpp"

namespace roridud::testing {

// Header fields with plain defaults, for tables that change one or two of them.
struct HeaderFields {
  std::string responseID = "answer-T1-7";
  std::string turnID = "T1";
  std::uint64_t generation = 7;
  std::string language = "en";
  ResponseSensitivity sensitivity = ResponseSensitivity::publicData;
  ResponseOutcome outcome = ResponseOutcome::answer;
  std::vector<std::string> evidenceRefs;
  std::optional<std::string> contextSnapshotID;
  std::vector<ResponseSourceAvailability> sourceAvailability;
  bool requiredReceipt = false;
  ResponseDeliveryHint deliveryHint = ResponseDeliveryHint::automatic;
  ResponseTextMutationSource textMutationSource = ResponseTextMutationSource::none;
  std::optional<AgentLoopTerminalReceiptProof> agentReceiptProof;

  [[nodiscard]] ResponseEnvelopeOpen open() const {
    return ResponseEnvelopeOpen(responseID, turnID, generation, language, sensitivity, outcome, evidenceRefs,
                                contextSnapshotID, sourceAvailability, requiredReceipt, deliveryHint,
                                textMutationSource, agentReceiptProof);
  }
  [[nodiscard]] ResponseEnvelope seal(std::string canonicalText, std::optional<std::string> summary = std::nullopt,
                                      Date sealedAt = Date{787'000'000}) const {
    ResponseCompiler compiler(open());
    return compiler.seal(std::move(canonicalText), std::move(summary), sealedAt);
  }
};

// "ok", or the message of the first error the call throws: the sentence of a validation error, the code of a
// protocol error, the atom or sentence of a compiler error.
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const Error<ResponseEnvelopeValidationError>& error) {
    return error.message();
  } catch (const AgentLoopProtocolError& error) {
    return error.code();
  } catch (const ResponseCompilerError& error) {
    return error.code() == ResponseCompilerError::Code::protectedAtomMissing ? "atom " + error.atom() : error.what();
  }
}

}  // namespace roridud::testing
