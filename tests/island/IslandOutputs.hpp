/*
 * Builds runtime outputs for the island tests: plain ones, ones that ask a question or approval,
 * and ones that settle it. make fills the common fields and advances a serial, asking adds a
 * schema and the authority derived from it, and settling carries that authority over to a later
 * output, so the outputs link up as one exchange. The serial is the maker's only state. at gives
 * the separate clock by which a test's model consumes them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/PendingInteractionRecord.hpp"
#include "runtime/output/RuntimeOutput.hpp"

namespace roridud::island_test {

// Runtime outputs of one owner, binding and conversation as the runtime would build them; each new output gets
// a fresh id and a later origin and date unless a test sets them.
class OutputMaker {
 public:
  // Turn and task ids are derived from the run, so outputs of one run agree on them, while owner,
  // conversation and binding are shared by all runs.
  RuntimeOutput make(const std::string& run, RuntimeOutputKind kind, std::string text = "") {
    // Raised before use, so the first output is output-1 with date and origin 1001. A second maker
    // starts over with the same ids, so one model should be fed from one maker.
    ++serial_;
    return RuntimeOutput{.id = "output-" + std::to_string(serial_),
                         .ownerID = OwnerID("owner-a"),
                         .conversationID = StableRuntimeID<VoiceConversationIDScope>("conversation-1"),
                         .turnID = StableRuntimeID<VoiceTurnIDScope>("turn-" + run),
                         .taskID = AgentTaskID("task-" + run),
                         .runID = AgentRunID(run),
                         .generation = 1,
                         .bindingID = SessionBindingID("binding-1"),
                         .projectTitle = "voice-app",
                         .taskSummary = std::nullopt,
                         .provider = ProviderKind::codex,
                         .kind = kind,
                         .text = std::move(text),
                         .shouldSpeak = false,
                         .isRecovery = false,
                         .eventID = std::nullopt,
                         .interactionSchema = std::nullopt,
                         .interactionAuthority = std::nullopt,
                         .speechDeliveryID = std::nullopt,
                         .createdAt = Date::fromSinceReference(1000 + serial_),
                         .semanticOriginNanoseconds = 1000 + serial_};
  }

  // With no options listed, the island takes the answer as free text.
  static ProviderInteractionSchema freeQuestion() {
    return ProviderQuestionInteractionSchema{
        .questionID = "q1", .header = "Branch", .prompt = "Which branch?", .options = {}, .allowsOther = false,
        .isSecret = false};
  }
  static ProviderInteractionSchema optionQuestion() {
    return ProviderQuestionInteractionSchema{.questionID = "q2",
                                             .header = "Pick",
                                             .prompt = "Merge now?",
                                             .options = {{.label = "Yes", .description = ""},
                                                         {.label = "No", .description = ""}},
                                             .allowsOther = false,
                                             .isSecret = false};
  }
  // Passing approved instead of the default gives an approval the island does not offer inline.
  static ProviderInteractionSchema approvalSchema(ProviderApprovalOneShotDecision decision =
                                                      ProviderApprovalOneShotDecision::accept) {
    return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                             .prompt = "Run make test",
                                             .oneShotDecision = decision};
  }

  // The authority a pending interaction record of this output would give, digest of the schema included.
  static PendingInteractionAuthority authorityFor(const RuntimeOutput& output, const std::string& interaction) {
    // Without a schema a fixed text is digested, so the authority carries a digest either way.
    const std::string material = output.interactionSchema
                                     ? PendingInteractionRecord::schemaText(*output.interactionSchema)
                                     : std::string("provider-session-only");
    // Run, binding and generation come from the output so that both agree; the other ids come from
    // the interaction, so i2 gives op-i2, request-i2 and event-i2. A kind other than approval
    // counts as a question.
    return PendingInteractionAuthority{
        .runID = output.runID,
        .bindingID = output.bindingID,
        .generation = output.generation,
        .interactionID = StableRuntimeID<ProviderInteractionIDScope>(interaction),
        .operationID = AgentOperationID("op-" + interaction),
        .providerRequestID = "request-" + interaction,
        .providerEventID = "event-" + interaction,
        .kind = output.kind == RuntimeOutputKind::approval ? ProviderInteractionKind::approval
                                                           : ProviderInteractionKind::question,
        .schemaCanonicalDigest = PendingInteractionRecord::stableValue("schema", material),
        .exactActionDigest = "action-" + interaction};
  }

  // A question or approval with a consistent authority.
  RuntimeOutput asking(const std::string& run, RuntimeOutputKind kind, std::optional<ProviderInteractionSchema> schema,
                       const std::string& interaction = "i1") {
    RuntimeOutput output = make(run, kind, "Agent asks");
    // The schema has to be in place before authorityFor reads it from the output; the other way
    // round the digest would cover the text used for no schema.
    output.interactionSchema = std::move(schema);
    output.interactionAuthority = authorityFor(output, interaction);
    return output;
  }

  // The outcome of the interaction that `asked` opened.
  RuntimeOutput settling(const RuntimeOutput& asked, RuntimeOutputKind kind) {
    RuntimeOutput output = make(asked.runID.rawValue(), kind);
    // Copied and not derived again: this output has no schema and another kind, so a new authority
    // would not match the one asked with.
    output.interactionAuthority = asked.interactionAuthority;
    return output;
  }

 private:
  std::uint64_t serial_ = 0;
};

// Test second 16 is the date 5016. This is independent of the dates make sets, which follow the
// serial.
inline Date at(double seconds) { return Date::fromSinceReference(5000 + seconds); }

}  // namespace roridud::island_test
