/*
 * Builds fixed Agent Island presentations for visual checks by feeding made-up runtime outputs to
 * an AgentIslandModel and taking what it presents. A state decides how many runs are fed and which
 * extra output or view follows; a variant reuses a state's presentation, edits one, or feeds a
 * model of its own. IDs, times and texts derive from the run number, the sequence and constants,
 * so equal requests give the model equal input. No model outlives its call; the one shared object
 * is the constant owner, which goes into the models and their outputs.
 */
#include "qa/visual/AgentIslandCanonicalFixture.hpp"

#include <array>
#include <string>

#include "foundation/PendingInteractionRecord.hpp"

namespace roridud::AgentIslandCanonicalFixture {

namespace {

using Kind = RuntimeOutputKind;
using FixtureState = AgentIslandCanonicalState;
using FixtureVariant = AgentIslandVisualVariant;

// Indexed by run modulo 3, so both arrays need three entries. With five runs, runs 3 and 4 repeat
// the titles of runs 0 and 1, and only their IDs tell them apart.
constexpr std::array<const char*, 3> kProjectTitles{"agent-runtime", "desktop-app", "quartz-lane"};
constexpr std::array<const char*, 3> kTaskSummaries{"Harden exact session routing", "Build the native Agent Island",
                                                    "Match the approved motion language"};

// No options but allowsOther, so the question can only be answered in free words;
// releaseModeQuestion() is the opposite case, two options and no other answer.
ProviderInteractionSchema releaseThemeQuestion() {
  return ProviderQuestionInteractionSchema{.questionID = "release-theme",
                                           .header = "Theme",
                                           .prompt = "Which release theme should the exact dashboard use by default?",
                                           .options = {},
                                           .allowsOther = true,
                                           .isSecret = false};
}

ProviderInteractionSchema releaseApproval() {
  return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                           .prompt = "Run once: make release-config",
                                           .oneShotDecision = ProviderApprovalOneShotDecision::accept};
}

// Built twice for the uncertain variant, once for the question and once for the uncertain outcome;
// both calls must give the same schema for the two outputs to carry the same digest.
ProviderInteractionSchema uncertainQuestion() {
  return ProviderQuestionInteractionSchema{.questionID = "uncertain",
                                           .header = "Decision",
                                           .prompt = "Choose a safe response.",
                                           .options = {},
                                           .allowsOther = true,
                                           .isSecret = false};
}

// Put straight into a finished presentation and never fed to the model, so it gets no authority or
// digest.
ProviderInteractionSchema releaseModeQuestion() {
  return ProviderQuestionInteractionSchema{.questionID = "release-mode",
                                           .header = "Release mode",
                                           .prompt = "Choose the exact bounded release mode?",
                                           .options = {{.label = "Keep draft", .description = ""},
                                                       {.label = "Safe release", .description = ""}},
                                           .allowsOther = false,
                                           .isSecret = false};
}

// Computed from the very schema the output carries, so editing a prompt above needs no stored
// digest to be updated.
std::string schemaDigest(const ProviderInteractionSchema& schema) {
  try {
    return PendingInteractionRecord::stableValue("schema", PendingInteractionRecord::schemaText(schema));
  } catch (...) {
    // The schema's form is written by our own encoder; an encoding that fails leaves the digest empty, so the
    // model refuses the interaction rather than the fixture inventing one.
    return {};
  }
}

// Derives a whole output from run, sequence and kind. For run 1, sequence 11: generation 2,
// provider claude, task "visual-task-1", createdAt 1.1 past baseDate() and semantic origin
// 12,000,000 ns. The sequence is part of the ID, so two outputs of one run and kind need different
// sequences.
RuntimeOutput output(int run, int sequence, Kind kind, std::optional<std::string> text = {},
                     std::optional<std::string> interactionID = {},
                     std::optional<ProviderInteractionSchema> interactionSchema = {}) {
  const std::string r = std::to_string(run);
  const std::size_t slot = static_cast<std::size_t>(run) % 3;
  RuntimeOutput value{
      .id = "visual-" + r + "-" + std::to_string(sequence) + "-" + std::string(rawValue(kind)),
      .ownerID = owner(),
      .conversationID = StableRuntimeID<VoiceConversationIDScope>("visual-conversation"),
      .turnID = StableRuntimeID<VoiceTurnIDScope>("visual-turn-" + r),
      .taskID = AgentTaskID("visual-task-" + r),
      .runID = AgentRunID("visual-run-" + r),
      .generation = static_cast<std::uint64_t>(run) + 1,
      .bindingID = SessionBindingID("visual-binding-" + r),
      .projectTitle = kProjectTitles[slot],
      .taskSummary = kind == Kind::confirming ? std::optional<std::string>(kTaskSummaries[slot]) : std::nullopt,
      .provider = run == 1 ? ProviderKind::claude : ProviderKind::codex,
      .kind = kind,
      .text = text ? *text : (kind == Kind::started ? "Agent accepted the exact run." : "Confirming exact session."),
      .shouldSpeak = false,
      .isRecovery = false,
      .eventID = std::nullopt,
      .interactionSchema = interactionSchema,
      .interactionAuthority = std::nullopt,
      .speechDeliveryID = std::nullopt,
      .createdAt = baseDate().adding(sequence / 10.0),
      .semanticOriginNanoseconds = (static_cast<std::uint64_t>(sequence) + 1) * 1'000'000,
  };
  // An authority needs both the ID and the schema; with either one absent it stays empty. Run,
  // binding and generation are copied from the output itself, so the two cannot disagree, and the
  // same run, ID and schema give the same authority whatever the sequence.
  if (interactionID && interactionSchema) {
    const std::string& i = *interactionID;
    value.interactionAuthority = PendingInteractionAuthority{
        .runID = value.runID,
        .bindingID = value.bindingID,
        .generation = value.generation,
        .interactionID = StableRuntimeID<ProviderInteractionIDScope>(i),
        .operationID = AgentOperationID("visual-operation-" + i),
        .providerRequestID = "visual-request-" + i,
        .providerEventID = "visual-event-" + i,
        .kind = interactionSchema->isQuestion() ? ProviderInteractionKind::question : ProviderInteractionKind::approval,
        .schemaCanonicalDigest = schemaDigest(*interactionSchema),
        .exactActionDigest = "visual-action-" + i};
  }
  return value;
}

AgentIslandModel freshModel() { return AgentIslandModel(configuration(), owner()); }

// Runs 0 to count - 1, each confirmed and (unless `startRuns` is false) started.
AgentIslandModel modelWithRuns(int count, bool startRuns = true) {
  AgentIslandModel model = freshModel();
  // Each run has its own block of ten sequences, confirming first and started next: run 2 uses 20
  // and 21. That leaves 2 to 9 free for later outputs of run 0. The model is handed baseDate() as
  // the time throughout, not the output's createdAt.
  for (int run = 0; run < count; ++run) {
    (void)model.consume(output(run, 10 * run, Kind::confirming), baseDate());
    if (startRuns) (void)model.consume(output(run, 10 * run + 1, Kind::started), baseDate());
  }
  return model;
}

}  // namespace

// Built on the first call and kept to the end of the program, so the returned reference stays
// valid and use during another file's static initialization works.
const OwnerID& owner() {
  static const OwnerID value("visual-qa-owner");
  return value;
}

// A constant instant instead of the clock, so timestamps are the same in each run of the program.
Date baseDate() { return Date::fromUnixSeconds(1'800'000'000); }

// The fixture's texts fit well within both limits: the longest project title, "agent-runtime", has
// 13 characters against 40.
AgentIslandModel::Configuration configuration() {
  return AgentIslandModel::Configuration{
      .terminalDwell = 60, .projectTitleCharacterLimit = 40, .expandedDetailCharacterLimit = 180};
}

AgentIslandPresentation presentation(FixtureState state) {
  if (state == FixtureState::hidden) return AgentIslandPresentation::hidden();
  // The detail state needs more than one run, because it opens "visual-run-1", the second one. The
  // states that feed an extra output use run 0 alone.
  const bool threeRuns = state == FixtureState::working || state == FixtureState::overview || state == FixtureState::detail;
  AgentIslandModel model = modelWithRuns(threeRuns ? 3 : 1, state != FixtureState::confirming);
  // Sequence 2 follows the confirming (0) and started (1) outputs that run 0 already has. Without
  // an ID and schema, as for the terminal kinds, the output carries no authority.
  const auto feed = [&](Kind kind, std::string text, std::optional<std::string> id = {},
                        std::optional<ProviderInteractionSchema> schema = {}) {
    (void)model.consume(output(0, 2, kind, std::move(text), std::move(id), std::move(schema)), baseDate());
  };
  // The confirming and working states are complete once their runs are fed. Hidden has returned
  // above and is listed so that the switch names each state.
  switch (state) {
    case FixtureState::overview: (void)model.showOverview(); break;
    case FixtureState::detail: (void)model.showDetail(AgentRunID("visual-run-1")); break;
    case FixtureState::question:
      // The same sentence as the prompt in releaseThemeQuestion(); change both together.
      feed(Kind::question, "Which release theme should the exact dashboard use by default?", "visual-question",
           releaseThemeQuestion());
      break;
    case FixtureState::approval:
      feed(Kind::approval, "Allow the exact bounded patch to update the release configuration?", "visual-approval",
           releaseApproval());
      break;
    case FixtureState::completed:
      feed(Kind::completed, "Shipped the session routing update with stable matching and focused tests.");
      break;
    case FixtureState::failed: feed(Kind::failed, "The exact provider run failed before the requested result was confirmed."); break;
    case FixtureState::cancelled: feed(Kind::cancelled, "Run cancelled safely."); break;
    case FixtureState::hidden:
    case FixtureState::confirming:
    case FixtureState::working: break;
  }
  return model.makePresentation();
}

// The first eight variants share one working presentation, so whatever sets them apart on screen
// has to come from outside this value.
AgentIslandPresentation presentation(FixtureVariant variant) {
  switch (variant) {
    case FixtureVariant::notchWorking:
    case FixtureVariant::highContrastWorking:
    case FixtureVariant::reducedMotionWorking:
    case FixtureVariant::reviewReady:
    case FixtureVariant::reviewContext:
    case FixtureVariant::reviewEnriching:
    case FixtureVariant::reviewBlocked:
    case FixtureVariant::reviewHandoff: return presentation(FixtureState::working);
    case FixtureVariant::questionHover:
    case FixtureVariant::questionFocus: return presentation(FixtureState::question);
    case FixtureVariant::approvalPressed: return presentation(FixtureState::approval);
    case FixtureVariant::questionOptions: {
      // Only the response mode and the schema are replaced, after the model has finished; the
      // other fields still describe the release theme question.
      AgentIslandPresentation value = presentation(FixtureState::question);
      value.interactionResponseMode = AgentIslandInteractionResponseMode::typedOption;
      value.interactionSchema = releaseModeQuestion();
      return value;
    }
    case FixtureVariant::questionFallback:
    case FixtureVariant::approvalFallback: {
      AgentIslandPresentation value =
          presentation(variant == FixtureVariant::questionFallback ? FixtureState::question : FixtureState::approval);
      // Mode and schema are cleared together, which leaves the question or approval in place
      // without a typed way to answer it.
      value.interactionResponseMode.reset();
      value.interactionSchema.reset();
      return value;
    }
    case FixtureVariant::overviewOverflow: {
      // Two runs more than the overview state feeds.
      AgentIslandModel model = modelWithRuns(5);
      (void)model.showOverview();
      return model.makePresentation();
    }
    case FixtureVariant::uncertainCancellable: {
      // The question comes first, and the uncertain outcome then names the same interaction: equal
      // ID and schema give both outputs equal authorities. A different ID in the second would
      // refer to an interaction that was never asked.
      AgentIslandModel model = modelWithRuns(1);
      (void)model.consume(output(0, 2, Kind::question, std::nullopt, "visual-uncertain", uncertainQuestion()), baseDate());
      (void)model.consume(output(0, 3, Kind::interactionUncertain, "The provider could not confirm the exact response.",
                                 "visual-uncertain", uncertainQuestion()),
                          baseDate());
      return model.makePresentation();
    }
  }
  // Each case above returns, so this is reached only by a value outside the listed variants.
  return AgentIslandPresentation::hidden();
}

}  // namespace roridud::AgentIslandCanonicalFixture
