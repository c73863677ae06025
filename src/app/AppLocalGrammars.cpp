#include "app/AppLocalGrammars.hpp"

#include "gateway/TurnTimingRecorder.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

// Uses the caller's preferences when given and this object's own otherwise; the board is shared by
// event speech and progress answers, so both see the same settings. Several closures capture this
// object, which must therefore stay at one address while the parts live.
AppLocalGrammars::AppLocalGrammars(Dependencies d)
    : board_(d.preferences != nullptr ? *d.preferences : ownPreferences_),
      events_(AgentEventSpeech::Dependencies{
          d.delivery, board_, d.languages, d.clock, d.responseMode, d.environment,
          [&speech = d.speech](const SpeechAnnouncement& announcement, bool visiblyDelivered) {
            speech.settleWithoutSpeech(announcement, visiblyDelivered);
          },
          d.setState,
          [qa = d.syntheticQA] { return qa != nullptr; },
          d.deliveryConfirmsSpoken ? d.deliveryConfirmsSpoken : [](const std::string&) { return false; },
          d.performance}),
      status_(LocalStatusSpeech::Dependencies{events_, d.languages, d.clock, d.log}),
      corrections_(SpokenCorrectionGrammar::Dependencies{
          d.correctionIntegration ? d.correctionIntegration
                                  : [] { return static_cast<CorrectionIntegrationController*>(nullptr); },
          d.deliveries, d.clock, d.languages,
          d.noteSessionCorrectionHotword, d.setState,
          [this](SpeechKind kind, std::string_view source, std::string_view project, std::string_view detail,
                 std::optional<std::string> language) {
            // Looks up the status speech when a correction is spoken, not while the parts are
            // being built.
            status_.speakStatus(kind, source, project, detail, std::move(language));
          },
          [qa = d.syntheticQA] { return qa; }}),
      progress_(AgentProgressAnswer::Dependencies{
          board_, d.clock, d.languages, d.secureInputEnabled, d.activeSessionTurn,
          [](const TurnReference& turn, std::string_view outcome) {
            // Stamps the process-wide recorder, matching on both the turn's identifier and its
            // generation.
            TurnTimingRecorder::shared().markDelivered(turn.id, turn.generation, outcome);
          },
          [this](const std::string& answer) { lastAgentStatus_ = answer; }, d.setState,
          [this](SpeechKind kind, std::string_view source, std::string_view project, std::string_view detail,
                 std::optional<std::string> language) {
            status_.speakStatus(kind, source, project, detail, std::move(language));
          }}),
      grammars_(LocalReplyGrammars::Dependencies{
          d.pendingInteractions ? d.pendingInteractions
                                : [] { return static_cast<PendingInteractionReplies*>(nullptr); },
          corrections_, progress_,
          d.cancelPreparation, {}, d.log, d.setState,
          [this](SpeechKind kind, const std::string& sentence) { status_.speakSentence(kind, sentence); },
          &d.languages}) {}

}  // namespace roridud
