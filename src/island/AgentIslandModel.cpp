/*
 * Folds runtime outputs into per-run state and decides which run the island shows. consume checks
 * an output for owner, identity, authority and order, stores it in `runs`, trims old runs and
 * settles the view; tick settles the view as time passes. The methods share `runs`, `navigation`,
 * `automaticSelection` and the saved `navigationBeforeAttention`, which makePresentation reads
 * without changing. After `runs` changes, the selection is refreshed before the saved navigation
 * is restored, because the restore depends on whether anything still claims attention, and the
 * dwell is armed after both, because it depends on what is then visible.
 */
#include "island/AgentIslandModel.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>

#include "foundation/PendingInteractionRecord.hpp"
#include "island/AgentIslandTextPolicy.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"

namespace roridud {

namespace {

using Kind = RuntimeOutputKind;
using Phase = AgentIslandRunPhase;

// Far enough back that a deadline armed on it has expired at the next clock step.
constexpr Date distantPast = Date::fromSinceReference(-63114076800.0);

// These kinds settle an earlier question or approval, so consume accepts them only for a known run
// that is waiting under the same authority.
bool isInteractionOutcome(Kind kind) {
  return kind == Kind::interactionSuperseded || kind == Kind::interactionResolved ||
         kind == Kind::interactionUncertain;
}

// interactionUncertain is left out although phase() maps it to failed: such a run looks failed but
// still accepts outputs and counts as active.
bool endsAuthoritatively(Kind kind) {
  return kind == Kind::completed || kind == Kind::failed || kind == Kind::cancelled || kind == Kind::ambiguous;
}

// Kinds that make consume leave an open overview or detail for the compact view. Superseded and
// resolved interactions are absent because they put the run back to work.
bool claimsAttention(Kind kind) {
  return kind == Kind::question || kind == Kind::approval || kind == Kind::interactionUncertain ||
         kind == Kind::completed || kind == Kind::failed || kind == Kind::cancelled || kind == Kind::ambiguous;
}

// Phases that may become the automatic selection. Working and confirming runs reach the compact
// view through newestActiveRun instead.
bool isAttentionCandidate(Phase phase) {
  return phase == Phase::question || phase == Phase::approval || phase == Phase::completed ||
         phase == Phase::failed || phase == Phase::cancelled;
}

bool waitsOnInteraction(Phase phase) { return phase == Phase::question || phase == Phase::approval; }

std::string_view fixedDetail(Kind kind) {
  switch (kind) {
    case Kind::confirming: return "Confirming the exact session";
    case Kind::started: return "Agent accepted the run";
    case Kind::progress: return "Agent is working";
    case Kind::question: return "Agent needs an answer";
    case Kind::approval: return "Approval required";
    case Kind::interactionSuperseded: return "Interaction superseded by steer";
    case Kind::interactionResolved: return "Agent resumed work";
    case Kind::interactionUncertain: return "Interaction outcome is uncertain";
    case Kind::completed: return "Run completed";
    case Kind::failed: return "Run failed";
    case Kind::cancelled: return "Run cancelled";
    case Kind::ambiguous: return "Run outcome is uncertain";
    case Kind::deliveryUncertain: return "";
  }
  return "";
}

// The digest a pending interaction record gives its schema, so that an output's authority can be checked against
// the schema it arrived with.
std::string schemaDigest(const std::optional<ProviderInteractionSchema>& schema) {
  // A missing schema still has a digest of its own, made from this fixed text, so an authority
  // issued without a schema can be checked too.
  std::string material = "provider-session-only";
  if (schema) {
    try {
      material = PendingInteractionRecord::schemaText(*schema);
    } catch (const std::exception&) {
      // A schema that cannot be turned into text is digested as empty text, so the exception does
      // not escape from the authority check.
      material.clear();
    }
  }
  return PendingInteractionRecord::stableValue("schema", material);
}

// A response is offered only when authority and schema are both held and the schema's kind agrees
// with the phase. A question with an empty option list takes free text; one option is enough to
// make it a choice.
std::optional<AgentIslandInteractionResponseMode> responseMode(const AgentIslandModel::RunState& run) {
  if (!run.interactionAuthority || !run.interactionSchema) return std::nullopt;
  if (run.phase == Phase::approval && run.interactionSchema->isApproval()) {
    return AgentIslandInteractionResponseMode::explicitApproval;
  }
  if (run.phase == Phase::question && run.interactionSchema->isQuestion()) {
    return run.interactionSchema->question()->options.empty() ? AgentIslandInteractionResponseMode::freeForm
                                                              : AgentIslandInteractionResponseMode::typedOption;
  }
  return std::nullopt;
}

AgentIslandStateKind stateOf(Phase phase) {
  switch (phase) {
    case Phase::confirming: return AgentIslandStateKind::confirming;
    case Phase::working: return AgentIslandStateKind::working;
    case Phase::question: return AgentIslandStateKind::question;
    case Phase::approval: return AgentIslandStateKind::approval;
    case Phase::completed: return AgentIslandStateKind::completed;
    case Phase::failed: return AgentIslandStateKind::failed;
    case Phase::cancelled: return AgentIslandStateKind::cancelled;
  }
  return AgentIslandStateKind::hidden;
}

}  // namespace

// The values are ranks and also the keys of stableAttentionSelections, where an equal value is
// taken to mean the same phase. They must stay distinct and not negative, since
// refreshAutomaticSelection uses -1 for no run. Working and confirming only affect the order of
// the summaries.
int attentionPriority(AgentIslandRunPhase phase) {
  switch (phase) {
    case Phase::approval: return 500;
    case Phase::question: return 400;
    case Phase::failed: return 300;
    case Phase::completed: return 200;
    case Phase::cancelled: return 100;
    case Phase::working: return 20;
    case Phase::confirming: return 10;
  }
  return 0;
}

// All eight fields must agree, so an output that reuses a known run identifier under another
// generation or binding is refused instead of being merged into that run.
bool AgentIslandModel::RunIdentity::matches(const RuntimeOutput& output) const {
  return ownerID == output.ownerID && conversationID == output.conversationID && turnID == output.turnID &&
         taskID == output.taskID && runID == output.runID && generation == output.generation &&
         bindingID == output.bindingID && provider == output.provider;
}

// --- Runtime outputs -------------------------------------------------------------------------------------------

std::optional<AgentIslandRunPhase> AgentIslandModel::phase(const RuntimeOutput& output) {
  // A recovered question or approval is shown as failed because applyKind keeps no authority for
  // it, so there would be nothing to answer under. The run is not marked terminal, and later
  // outputs can still move it on.
  if (output.isRecovery && (output.kind == Kind::question || output.kind == Kind::approval)) return Phase::failed;
  switch (output.kind) {
    case Kind::confirming: return Phase::confirming;
    case Kind::started:
    case Kind::progress:
    case Kind::interactionSuperseded:
    case Kind::interactionResolved: return Phase::working;
    case Kind::question: return Phase::question;
    case Kind::approval: return Phase::approval;
    case Kind::completed: return Phase::completed;
    // Both uncertain kinds share the failed phase with a real failure. The difference survives in
    // lastRuntimeKind, which offersRelease reads, and in the terminal flag, which ambiguous sets
    // and interactionUncertain does not.
    case Kind::interactionUncertain:
    case Kind::failed:
    case Kind::ambiguous: return Phase::failed;
    case Kind::cancelled: return Phase::cancelled;
    case Kind::deliveryUncertain: return std::nullopt;
  }
  return std::nullopt;
}

// Judges the step from the run's phase and last kind; consume has already turned away outputs for
// terminal runs. Progress is accepted from any phase, so a run failed by interactionUncertain can
// return to working. A start is accepted while confirming or straight after another start, but not
// once progress has been seen.
bool AgentIslandModel::canTransition(AgentIslandRunPhase from, RuntimeOutputKind lastRuntimeKind,
                                     AgentIslandRunPhase to, RuntimeOutputKind runtimeKind) {
  if (runtimeKind == Kind::progress) return true;
  if (runtimeKind == Kind::started) {
    return from == Phase::confirming || (from == Phase::working && lastRuntimeKind == Kind::started);
  }
  if (runtimeKind == Kind::confirming) return from == Phase::confirming;
  if (isInteractionOutcome(runtimeKind)) return waitsOnInteraction(from);
  // Questions, approvals and endings may arrive in any phase, so a run can finish without having
  // reported a start, and a new question can replace a pending one.
  return waitsOnInteraction(to) || to == Phase::completed || to == Phase::failed || to == Phase::cancelled;
}

// An absent authority passes here; consume refuses it separately for the kinds that need one. A
// present authority must name the output's own run, binding and generation.
bool AgentIslandModel::hasConsistentInteractionAuthority(const RuntimeOutput& output) {
  if (!output.interactionAuthority) return true;
  const PendingInteractionAuthority& authority = *output.interactionAuthority;
  if (!(authority.runID == output.runID) || !(authority.bindingID == output.bindingID) ||
      authority.generation != output.generation) {
    return false;
  }
  // Outcomes skip the kind and digest checks because consume compares their whole authority with
  // the one the run holds.
  if (isInteractionOutcome(output.kind)) return true;
  if (output.kind == Kind::question) {
    if (authority.kind != ProviderInteractionKind::question) return false;
  } else if (output.kind == Kind::approval) {
    if (authority.kind != ProviderInteractionKind::approval) return false;
  } else {
    // An authority attached to a kind that neither asks nor settles anything, such as progress,
    // makes the output inconsistent.
    return false;
  }
  // Ties the authority to the schema it arrived with, so that options cannot be shown under an
  // authority issued for a different set.
  return sameText(authority.schemaCanonicalDigest, schemaDigest(output.interactionSchema));
}

// Keeps the schema only if it can be acted on in the island and matches the output's kind. Without
// it a question may still hold its authority, but responseMode gives no way to respond.
std::optional<ProviderInteractionSchema> AgentIslandModel::interactionSchema(const RuntimeOutput& output) {
  if (output.isRecovery || !output.interactionSchema) return std::nullopt;
  const ProviderInteractionSchema& schema = *output.interactionSchema;
  if (!schema.permitsInlineAction()) return std::nullopt;
  if ((schema.isQuestion() && output.kind == Kind::question) || (schema.isApproval() && output.kind == Kind::approval)) {
    return schema;
  }
  return std::nullopt;
}

std::string AgentIslandModel::safeDetail(const RuntimeOutput& output) const {
  std::string detail = AgentIslandTextPolicy::detail(output.text, configuration.expandedDetailCharacterLimit);
  // Text that the policy reduces to nothing is replaced by the fixed sentence for the kind, so the
  // detail line is not left blank.
  if (detail.empty()) detail = std::string(fixedDetail(output.kind));
  return detail;
}

// Keeps the newest recentOutputIDLimit identifiers in arrival order. With a limit of 3, adding d
// to a, b, c leaves b, c, d, and a redelivered a is then judged by the order checks rather than
// reported as a duplicate.
void AgentIslandModel::appendRecentOutputID(const std::string& id, RunState& run) {
  run.recentOutputIDs.push_back(id);
  if (run.recentOutputIDs.size() > recentOutputIDLimit) {
    run.recentOutputIDs.erase(run.recentOutputIDs.begin(),
                              run.recentOutputIDs.end() - static_cast<std::ptrdiff_t>(recentOutputIDLimit));
  }
}

// Reports a summary that cleans to nothing as absent, so callers keep the placeholder instead of
// storing an empty line.
std::optional<std::string> AgentIslandModel::sanitizedSummary(const std::optional<std::string>& summary) const {
  if (!summary) return std::nullopt;
  std::string cleaned = AgentIslandTextPolicy::detail(*summary, configuration.expandedDetailCharacterLimit);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Shared by new and updated runs. It sets what the user sees; consume handles the bookkeeping,
// which moves on even when the progress case below returns early.
void AgentIslandModel::applyKind(const RuntimeOutput& output, AgentIslandRunPhase newPhase, RunState& run) const {
  // Progress while the run waits on the user does not hide the pending question or approval.
  if (output.kind == Kind::progress && waitsOnInteraction(run.phase)) return;
  run.phase = newPhase;
  const bool asksUser = output.kind == Kind::question || output.kind == Kind::approval;
  // Each output that gets this far replaces the authority, and most clear it. If it were kept
  // after the run resumed, makePresentation would still offer the old interaction as a target.
  run.interactionAuthority = asksUser && !output.isRecovery ? output.interactionAuthority : std::nullopt;
  run.interactionSchema = interactionSchema(output);
  run.detail = safeDetail(output);
  // An uncertain outcome freezes the run's session until the run is stopped: the island says so where it offers the
  // stop, which a failed run otherwise never had.
  if (output.kind == Kind::ambiguous) run.detail += std::string(releaseHint);
}

// Takes the model's current revision, so consume has to advance the counter before calling this.
// The phase is set before applyKind runs because applyKind reads it.
AgentIslandModel::RunState AgentIslandModel::newRun(const RuntimeOutput& output, AgentIslandRunPhase newPhase) const {
  std::string title = SafeDisplayPolicy::projectTitle(output.projectTitle, configuration.projectTitleCharacterLimit);
  if (title.empty()) title = std::string(untitledProject);
  RunState run{
      .identity = RunIdentity{.ownerID = output.ownerID,
                              .conversationID = output.conversationID,
                              .turnID = output.turnID,
                              .taskID = output.taskID,
                              .runID = output.runID,
                              .generation = output.generation,
                              .bindingID = output.bindingID,
                              .provider = output.provider},
      .projectTitle = std::move(title),
      .taskSummary = sanitizedSummary(output.taskSummary).value_or(std::string(summaryPlaceholder)),
      .phase = newPhase,
      .interactionAuthority = std::nullopt,
      .interactionSchema = std::nullopt,
      .detail = {},
      .lastRuntimeKind = output.kind,
      .lastOriginNanoseconds = output.semanticOriginNanoseconds,
      .lastCreatedAt = output.createdAt,
      .recentOutputIDs = {output.id},
      .revision = revision,
      .isAuthoritativeTerminal = endsAuthoritatively(output.kind),
      .terminalDeadline = std::nullopt,
  };
  applyKind(output, newPhase, run);
  return run;
}

// The checks run before anything is stored, and the first that fails decides the result. Even a
// refused output has advanced the clock, however, and may have retired expired runs.
AgentIslandConsumeResult AgentIslandModel::consume(const RuntimeOutput& output, Date now) {
  lastClockDate = now;
  // Runs first so that an output for a run whose dwell has just ended is answered with retiredRun
  // and not alreadyTerminal.
  tick(now);
  if (output.kind == Kind::deliveryUncertain) return AgentIslandConsumeResult::ignored;
  // Without this, a late output would bring a dismissed or expired run back as a new one.
  if (std::find(retiredRunIDs.begin(), retiredRunIDs.end(), output.runID) != retiredRunIDs.end()) {
    return AgentIslandConsumeResult::retiredRun;
  }
  if (expectedOwnerID && !(*expectedOwnerID == output.ownerID)) return AgentIslandConsumeResult::ownerMismatch;
  if (!hasConsistentInteractionAuthority(output)) return AgentIslandConsumeResult::inconsistentIdentity;
  const bool asksOrSettles =
      output.kind == Kind::question || output.kind == Kind::approval || isInteractionOutcome(output.kind);
  // A recovered output may lack its authority, as it is not offered for an answer.
  if (asksOrSettles && !output.isRecovery && !output.interactionAuthority) {
    return AgentIslandConsumeResult::missingInteractionAuthority;
  }
  const auto newPhase = phase(output);
  if (!newPhase) return AgentIslandConsumeResult::ignored;

  const auto existing = runs.find(output.runID);
  if (existing != runs.end()) {
    // Work on a copy, so a rejection further down leaves the stored run untouched.
    RunState run = existing->second;
    if (!run.identity.matches(output)) return AgentIslandConsumeResult::inconsistentIdentity;
    // Comes before the terminal check, so a repeated final output is reported as a duplicate.
    if (std::find(run.recentOutputIDs.begin(), run.recentOutputIDs.end(), output.id) != run.recentOutputIDs.end()) {
      return AgentIslandConsumeResult::duplicate;
    }
    if (run.isAuthoritativeTerminal) return AgentIslandConsumeResult::alreadyTerminal;
    const std::uint64_t origin = output.semanticOriginNanoseconds;
    // Origin stamps decide when both are set and differ; otherwise creation dates do, and equal
    // dates pass. After origin 500, an output with 400 is rejected even if created later, 600
    // passes even if created earlier, and 0 or another 500 falls back to the dates.
    if (origin != 0 && run.lastOriginNanoseconds != 0 && origin != run.lastOriginNanoseconds) {
      if (origin < run.lastOriginNanoseconds) return AgentIslandConsumeResult::rejected;
    } else if (output.createdAt < run.lastCreatedAt) {
      return AgentIslandConsumeResult::rejected;
    }
    // The authority must equal the one held, so a late outcome for an earlier question cannot
    // clear the question now on show.
    if (isInteractionOutcome(output.kind) &&
        (!waitsOnInteraction(run.phase) || output.interactionAuthority != run.interactionAuthority)) {
      return AgentIslandConsumeResult::rejected;
    }
    if (!canTransition(run.phase, run.lastRuntimeKind, *newPhase, output.kind)) {
      return AgentIslandConsumeResult::rejected;
    }
    applyKind(output, *newPhase, run);
    // The first usable summary stays for the life of the run; later ones do not replace it.
    if (const auto summary = sanitizedSummary(output.taskSummary); summary && run.taskSummary == summaryPlaceholder) {
      run.taskSummary = *summary;
    }
    run.lastRuntimeKind = output.kind;
    run.lastOriginNanoseconds = output.semanticOriginNanoseconds;
    run.lastCreatedAt = output.createdAt;
    appendRecentOutputID(output.id, run);
    // Stops at the maximum instead of wrapping to 0, which would make the latest change look like
    // the oldest. Runs that then share a revision are ordered by identifier.
    if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
    run.revision = revision;
    run.isAuthoritativeTerminal = endsAuthoritatively(output.kind);
    run.terminalDeadline.reset();
    existing->second = std::move(run);
  } else {
    // An unknown run has no pending interaction that an outcome could settle.
    if (isInteractionOutcome(output.kind)) return AgentIslandConsumeResult::rejected;
    // If no owner is expected yet, the first run stored sets it, and outputs of other owners are
    // refused from then on.
    if (!expectedOwnerID) expectedOwnerID = output.ownerID;
    if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
    runs.insert_or_assign(output.runID, newRun(output, *newPhase));
  }

  // Trims before selecting, so the selection is made among the runs that remain. The run just
  // stored is protected from its own trimming.
  enforceRetentionLimits(output.runID);
  // Remembers where the user was and makes way for the new claim. If a second claim arrives while
  // the view is already compact, the saved place is kept: detail, question, approval still leads
  // back to the detail.
  if (claimsAttention(output.kind) && navigation.kind != Navigation::Kind::compact) {
    navigationBeforeAttention = navigation;
    navigation = Navigation::compact();
  }
  refreshAutomaticSelection();
  restoreNavigationWhenAttentionEnded();
  armVisibleTerminal(now);
  validateNavigation();
  return AgentIslandConsumeResult::applied;
}

// --- Presentation and navigation -------------------------------------------------------------------------------

std::vector<AgentIslandRunSummary> AgentIslandModel::orderedRunSummaries() const {
  std::vector<const RunState*> ordered;
  ordered.reserve(runs.size());
  for (const auto& [id, run] : runs) ordered.push_back(&run);
  // Ranks by phase, then latest change, then smaller identifier, which makes the order total. An
  // approval (500) comes before a failure (300) however recent the failure is.
  std::sort(ordered.begin(), ordered.end(), [](const RunState* a, const RunState* b) {
    const int pa = attentionPriority(a->phase);
    const int pb = attentionPriority(b->phase);
    if (pa != pb) return pa > pb;
    if (a->revision != b->revision) return a->revision > b->revision;
    return a->identity.runID.rawValue() < b->identity.runID.rawValue();
  });
  std::vector<AgentIslandRunSummary> summaries;
  summaries.reserve(ordered.size());
  for (const RunState* run : ordered) {
    // canCancel stays true for an ended run with an ambiguous outcome until its stop has been
    // asked for.
    summaries.push_back(AgentIslandRunSummary{.runID = run->identity.runID,
                                              .projectTitle = run->projectTitle,
                                              .provider = run->identity.provider,
                                              .phase = run->phase,
                                              .canCancel = !run->isAuthoritativeTerminal || offersRelease(*run),
                                              .taskSummary = run->taskSummary,
                                              .latestSummary = run->detail});
  }
  return summaries;
}

int AgentIslandModel::activeRunCount() const {
  return static_cast<int>(std::count_if(runs.begin(), runs.end(),
                                        [](const auto& entry) { return !entry.second.isAuthoritativeTerminal; }));
}

// The first match wins: overview, opened detail, attention, newest active run, hidden.
// visibleRunID repeats this order and must be changed along with it, or the dwell would run for a
// run that is not on show.
AgentIslandPresentation AgentIslandModel::makePresentation() const {
  const auto selectedDetail = [&]() -> const RunState* {
    if (navigation.kind != Navigation::Kind::detail || !navigation.runID) return nullptr;
    const auto found = runs.find(*navigation.runID);
    return found == runs.end() ? nullptr : &found->second;
  }();
  const auto attention = [&]() -> const RunState* {
    if (!automaticSelection) return nullptr;
    const auto found = runs.find(*automaticSelection);
    return found == runs.end() ? nullptr : &found->second;
  }();
  AgentIslandPresentation presentation;
  presentation.activeRunCount = activeRunCount();
  presentation.visibleRunCount = static_cast<int>(runs.size());
  if (navigation.kind == Navigation::Kind::overview && !runs.empty()) {
    presentation.surface = AgentIslandSurface::overview;
    presentation.state = AgentIslandStateKind::overview;
    presentation.runs = orderedRunSummaries();
    return presentation;
  }
  // A detail the user opened takes precedence over the automatic selection. If its run is gone,
  // selectedDetail is null and the attention run is shown.
  const RunState* focused = selectedDetail != nullptr ? selectedDetail : attention;
  if (focused != nullptr) {
    const bool detail = selectedDetail != nullptr;
    presentation.surface = detail ? AgentIslandSurface::detail : AgentIslandSurface::attention;
    const bool running = focused->phase == Phase::confirming || focused->phase == Phase::working;
    // An opened run that is still confirming or working gets the plain detail state; one that
    // waits or has ended keeps the state of its phase.
    presentation.state = detail && running ? AgentIslandStateKind::detail : stateOf(focused->phase);
    presentation.runs = orderedRunSummaries();
    presentation.selectedRunID = focused->identity.runID;
    presentation.interactionTarget = focused->interactionAuthority;
    presentation.interactionResponseMode = responseMode(*focused);
    presentation.interactionSchema = focused->interactionSchema;
    presentation.detail = focused->detail;
    return presentation;
  }
  if (const RunState* newest = newestActiveRun()) {
    presentation.surface = AgentIslandSurface::compact;
    presentation.state =
        newest->phase == Phase::confirming ? AgentIslandStateKind::confirming : AgentIslandStateKind::working;
    presentation.selectedRunID = newest->identity.runID;
    return presentation;
  }
  return AgentIslandPresentation::hidden();
}

// Returns nothing while the overview is open, because no single run is on show; armVisibleTerminal
// then clears the deadlines, and ended runs do not expire there.
std::optional<AgentRunID> AgentIslandModel::visibleRunID() const {
  if (navigation.kind == Navigation::Kind::overview && !runs.empty()) return std::nullopt;
  if (navigation.kind == Navigation::Kind::detail && navigation.runID && runs.contains(*navigation.runID)) {
    return navigation.runID;
  }
  if (automaticSelection && runs.contains(*automaticSelection)) return automaticSelection;
  if (const RunState* newest = newestActiveRun()) return newest->identity.runID;
  return std::nullopt;
}

// The result points into `runs` and must not be used after that run is erased. Null means that
// every run has ended or there are none.
const AgentIslandModel::RunState* AgentIslandModel::newestActiveRun() const {
  const RunState* newest = nullptr;
  for (const auto& [id, run] : runs) {
    if (run.isAuthoritativeTerminal) continue;
    if (newest == nullptr || run.revision > newest->revision ||
        (run.revision == newest->revision && run.identity.runID.rawValue() < newest->identity.runID.rawValue())) {
      newest = &run;
    }
  }
  return newest;
}

// Picks among the runs of the highest attention rank and changes the choice as little as possible,
// so that a newer run of equal rank does not replace the one being read.
void AgentIslandModel::refreshAutomaticSelection() {
  int top = -1;
  for (const auto& [id, run] : runs) {
    if (isAttentionCandidate(run.phase)) top = std::max(top, attentionPriority(run.phase));
  }
  if (top < 0) {
    automaticSelection.reset();
    stableAttentionSelections.clear();
    return;
  }
  // Drops remembered choices whose run is gone or has changed rank, so the lookup below cannot
  // return to a stale one.
  std::erase_if(stableAttentionSelections, [&](const auto& entry) {
    const auto found = runs.find(entry.second);
    return found == runs.end() || attentionPriority(found->second.phase) != entry.first;
  });
  const auto priorityOf = [&](const AgentRunID& id) {
    const auto found = runs.find(id);
    return found == runs.end() ? -1 : attentionPriority(found->second.phase);
  };
  // The current choice stays as long as it still has the top rank, whatever its revision.
  if (automaticSelection && priorityOf(*automaticSelection) == top) {
    stableAttentionSelections.insert_or_assign(top, *automaticSelection);
    return;
  }
  // Returns to the run shown before a higher rank interrupted. If completed run A is displaced by
  // approval B and C completes meanwhile, settling B brings back A, not the newer C.
  if (const auto stable = stableAttentionSelections.find(top);
      stable != stableAttentionSelections.end() && priorityOf(stable->second) == top) {
    automaticSelection = stable->second;
    return;
  }
  const RunState* chosen = nullptr;
  for (const auto& [id, run] : runs) {
    if (!isAttentionCandidate(run.phase) || attentionPriority(run.phase) != top) continue;
    if (chosen == nullptr || run.revision > chosen->revision ||
        (run.revision == chosen->revision && run.identity.runID.rawValue() < chosen->identity.runID.rawValue())) {
      chosen = &run;
    }
  }
  // `chosen` is not null here, because `top` was taken from a candidate in the same map.
  automaticSelection = chosen->identity.runID;
  stableAttentionSelections.insert_or_assign(top, chosen->identity.runID);
}

// A detail whose run has been retired falls back to the overview, or to compact when no run is
// left. An overview over no runs is left alone, as the readers test for that themselves.
void AgentIslandModel::validateNavigation() {
  if (navigation.kind != Navigation::Kind::detail) return;
  if (navigation.runID && runs.contains(*navigation.runID)) return;
  navigation = runs.empty() ? Navigation::compact() : Navigation::overview();
}

// Does nothing while a run still claims attention. The restored detail may name a run retired in
// the meantime, which is why callers go on to validateNavigation.
void AgentIslandModel::restoreNavigationWhenAttentionEnded() {
  if (automaticSelection || !navigationBeforeAttention) return;
  navigation = *navigationBeforeAttention;
  navigationBeforeAttention.reset();
}

// Navigation calls carry no time, so they use that of the last tick or output.
Date AgentIslandModel::navigationClock() const { return lastClockDate.value_or(distantPast); }

bool AgentIslandModel::showOverview() {
  if (runs.empty()) return false;
  navigation = Navigation::overview();
  // While attention is claimed, the saved place follows the user's latest choice; otherwise the
  // end of attention would send them back to an older view.
  if (automaticSelection) navigationBeforeAttention = Navigation::overview();
  refreshAutomaticSelection();
  armVisibleTerminal(navigationClock());
  return true;
}

// During attention, compact is saved so that the island stays collapsed afterwards. Without
// attention there is nothing to return to, so any saved place is dropped.
void AgentIslandModel::collapse() {
  if (automaticSelection) {
    navigationBeforeAttention = Navigation::compact();
  } else {
    navigationBeforeAttention.reset();
  }
  navigation = Navigation::compact();
  refreshAutomaticSelection();
  armVisibleTerminal(navigationClock());
}

bool AgentIslandModel::showDetail(const AgentRunID& runID) {
  if (!runs.contains(runID)) return false;
  navigation = Navigation::detail(runID);
  if (automaticSelection) navigationBeforeAttention = Navigation::detail(runID);
  refreshAutomaticSelection();
  // Opening an ended run makes it the visible one, which starts its dwell unless it still offers a
  // release.
  armVisibleTerminal(navigationClock());
  return true;
}

// Refuses runs that have not ended, including those that merely look failed after an uncertain
// interaction.
bool AgentIslandModel::dismiss(const AgentRunID& runID) {
  const auto found = runs.find(runID);
  if (found == runs.end() || !found->second.isAuthoritativeTerminal) return false;
  retire(runID);
  refreshAutomaticSelection();
  restoreNavigationWhenAttentionEnded();
  armVisibleTerminal(navigationClock());
  validateNavigation();
  return true;
}

// --- Clock and retention ---------------------------------------------------------------------------------------

void AgentIslandModel::tick(Date now) {
  lastClockDate = now;
  // Collected first, because retire erases from the map this loop walks.
  std::vector<AgentRunID> expired;
  for (const auto& [id, run] : runs) {
    if (run.terminalDeadline && *run.terminalDeadline <= now) expired.push_back(id);
  }
  for (const auto& id : expired) retire(id);
  refreshAutomaticSelection();
  restoreNavigationWhenAttentionEnded();
  // Starts the dwell of the run that comes into view next. With a dwell of 5 seconds, two
  // completed runs expire one after the other, the second 5 seconds after the tick that retired
  // the first.
  armVisibleTerminal(now);
  validateNavigation();
}

int AgentIslandModel::retainedTerminalRunCountForTesting() const {
  return static_cast<int>(
      std::count_if(runs.begin(), runs.end(), [](const auto& entry) { return entry.second.isAuthoritativeTerminal; }));
}

// Only the visible ended run has a running deadline. One that goes out of view loses it and gets a
// full dwell when it returns, while a deadline already set is not extended by further calls.
void AgentIslandModel::armVisibleTerminal(Date now) {
  const std::optional<AgentRunID> visible = visibleRunID();
  for (auto& [id, run] : runs) {
    if (run.isAuthoritativeTerminal && run.terminalDeadline && !(visible && *visible == id)) {
      run.terminalDeadline.reset();
    }
  }
  if (!visible) return;
  const auto found = runs.find(*visible);
  if (found == runs.end()) return;
  RunState& run = found->second;
  // The stop that releases an uncertain run's session stays on the island until it is asked for.
  if (run.isAuthoritativeTerminal && !run.terminalDeadline && !offersRelease(run)) {
    run.terminalDeadline = now.adding(configuration.terminalDwell);
  }
}

// The last kind remains ambiguous once set, since a terminal run accepts no more outputs;
// releaseAsked is what ends the offer.
bool AgentIslandModel::offersRelease(const RunState& run) {
  return run.lastRuntimeKind == Kind::ambiguous && !run.releaseAsked;
}

// Succeeds once per ambiguous run. Setting the flag withdraws the stop and lets the dwell begin if
// the run is visible.
bool AgentIslandModel::noteStopAsked(const AgentRunID& runID, Date now) {
  const auto found = runs.find(runID);
  if (found == runs.end() || !offersRelease(found->second)) return false;
  found->second.releaseAsked = true;
  armVisibleTerminal(now);
  return true;
}

// Forgets the run and remembers its identifier. It neither chooses a new selection nor corrects
// the navigation, so callers have to do both. `runID` is read again after the erase and must not
// refer into the erased run.
void AgentIslandModel::retire(const AgentRunID& runID) {
  if (runs.erase(runID) == 0) return;
  if (std::find(retiredRunIDs.begin(), retiredRunIDs.end(), runID) == retiredRunIDs.end()) {
    retiredRunIDs.push_back(runID);
    if (retiredRunIDs.size() > retiredRunIDLimit) {
      retiredRunIDs.erase(retiredRunIDs.begin(),
                          retiredRunIDs.end() - static_cast<std::ptrdiff_t>(retiredRunIDLimit));
    }
  }
  if (automaticSelection && *automaticSelection == runID) automaticSelection.reset();
  std::erase_if(stableAttentionSelections, [&](const auto& entry) { return entry.second == runID; });
}

// The run just stored, the selected one and those open or saved as a detail are exempt, so the
// limits can be exceeded when too few other runs are left to retire.
void AgentIslandModel::enforceRetentionLimits(const AgentRunID& protecting) {
  std::vector<AgentRunID> protectedRuns{protecting};
  if (automaticSelection) protectedRuns.push_back(*automaticSelection);
  if (navigation.kind == Navigation::Kind::detail && navigation.runID) protectedRuns.push_back(*navigation.runID);
  if (navigationBeforeAttention && navigationBeforeAttention->kind == Navigation::Kind::detail &&
      navigationBeforeAttention->runID) {
    protectedRuns.push_back(*navigationBeforeAttention->runID);
  }
  const auto isProtected = [&](const AgentRunID& id) {
    return std::find(protectedRuns.begin(), protectedRuns.end(), id) != protectedRuns.end();
  };
  // Least recently changed first; among equals the larger identifier goes first.
  const auto retireOldest = [&](std::vector<const RunState*> candidates, std::size_t excess, bool endedFirst) {
    std::sort(candidates.begin(), candidates.end(), [&](const RunState* a, const RunState* b) {
      if (endedFirst && a->isAuthoritativeTerminal != b->isAuthoritativeTerminal) return a->isAuthoritativeTerminal;
      if (a->revision != b->revision) return a->revision < b->revision;
      return a->identity.runID.rawValue() > b->identity.runID.rawValue();
    });
    // Identifiers are copied out before anything is retired, because the candidate pointers dangle
    // once their runs are erased.
    std::vector<AgentRunID> chosen;
    for (std::size_t i = 0; i < std::min(excess, candidates.size()); ++i) chosen.push_back(candidates[i]->identity.runID);
    for (const auto& id : chosen) retire(id);
  };

  // The excess counts protected runs as well: with a limit of 3 and 5 ended runs, 2 are to go, but
  // if just one is unprotected, one goes.
  const auto ended = static_cast<std::size_t>(retainedTerminalRunCountForTesting());
  if (ended > terminalRunLimit) {
    std::vector<const RunState*> candidates;
    for (const auto& [id, run] : runs) {
      if (run.isAuthoritativeTerminal && !isProtected(id)) candidates.push_back(&run);
    }
    retireOldest(std::move(candidates), ended - terminalRunLimit, false);
  }
  // Counts what the first pass left. Ended runs go before active ones; an active run retired here
  // has its later outputs answered with retiredRun.
  if (runs.size() > runLimit) {
    std::vector<const RunState*> candidates;
    for (const auto& [id, run] : runs) {
      if (!isProtected(id)) candidates.push_back(&run);
    }
    retireOldest(std::move(candidates), runs.size() - runLimit, true);
  }
}

}  // namespace roridud
