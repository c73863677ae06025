/*
 * Drives a campaign through one fixed turn by calling its hooks in order, and builds the values
 * those hooks receive. The constructor prepares the manifest, load() makes the campaign from it,
 * and run() walks the step list, so load() must succeed before any step or qa() is used. Steps
 * read the public fields at the moment they run, so a field changed before a step reaches that
 * step and the later ones. Identity, texts and times are constants, which keeps the resulting
 * document the same from run to run.
 */
#pragma once

// The one synthetic turn as the production pipeline reports it to the campaign's hooks, step by step, for a spoken
// answer and for a written artifact without speech; a test replaces, skips or adds to named steps to reach the
// observation state it is about.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SyntheticQACampaignDirectory.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud::testing {

// Must stay a valid UUID, since finalResult() dereferences the parsed value unchecked. The
// expected turn, the final result and the receipt use it directly; the envelope takes it through
// envelopeTurnID.
inline constexpr std::string_view kSyntheticTurnID = "0f8e2d3c-1b4a-4c5d-9e6f-7a8b9c0d1e2f";
inline constexpr std::string_view kReferenceTranscript = "Hello, what is the 天气 today?";

class SyntheticTurnRoad {
 public:
  enum class Kind { answer, write };
  using Step = std::function<void(SyntheticTurnRoad&)>;
  // Named steps replaced by the given function; an empty function skips the step.
  using Edits = std::map<std::string, Step>;

  // The manifest's digest comes from the constant, not from the transcript fields, so a test that
  // changes those fields gets a turn that departs from the reference.
  explicit SyntheticTurnRoad(Kind kind = Kind::answer) : kind_(kind) {
    directory.manifest["fixture"]["reference_normalized_sha256"] =
        SyntheticQACampaign::reviewReferenceDigest(kReferenceTranscript);
    // These policy values mirror what plan() returns for a write: no speech, a result slip, the
    // success earcon and retention as the last response. Change the two together, or the plan no
    // longer matches the manifest.
    if (kind == Kind::write) {
      json::Value& action = directory.manifest["action_schema"];
      action["outcome"] = "write";
      action["surface"] = "result_slip";
      action["response_outcome"] = "artifact";
      action["policy_speech"] = "none";
      action["policy_text"] = "result_slip";
      action["policy_earcon"] = "success";
      action["policy_retention"] = "last_response";
      canonicalText = "Hello, the 天气 note: see a/b.";
      projection.surface = SyntheticQAExpectedSurface::resultSlip;
    }
  }

  // Loads the campaign from the manifest as it stands now; false when the load refused it.
  bool load() {
    campaign = directory.loaded();
    return campaign != nullptr;
  }
  // Dereferences the campaign without a check, so it may be called only after load() has returned
  // true.
  SyntheticQACampaign& qa() { return *campaign; }

  // The raw and final texts are both rawTranscript. The text noted as authoritative comes from the
  // separate transcript field, so a test can make the two disagree.
  [[nodiscard]] TurnFinalResult finalResult() const {
    TurnFinalResult result;
    result.turnID = *Uuid::parse(kSyntheticTurnID);
    result.generation = 1;
    result.resultID = "result-1";
    result.rawText = rawTranscript;
    result.finalText = rawTranscript;
    result.authoritative = true;
    result.complete = true;
    result.transcriptSource = AgentLoopTranscriptSource::streaming;
    return result;
  }

  // The same final result under review: the streaming reading heard something else, the challenger the reference.
  [[nodiscard]] TurnFinalResult reviewedResult() const {
    TurnFinalResult result = finalResult();
    result.rawText = "Hello, what is the weather today?";
    result.finalText = result.rawText;
    // The streaming candidate repeats the result's own text with 0.6 and the challenger brings the
    // reference with 0.7, so the review holds two different readings of one turn.
    result.transcriptReview = *ASRTranscriptReview::make(
        ASRTranscriptReview::schemaV1, ASRTranscriptReview::dangerousAtomConflict, std::nullopt,
        {*ASRTranscriptReviewCandidate::make(AgentLoopTranscriptSource::streaming, result.rawText, 0.6),
         *ASRTranscriptReviewCandidate::make(AgentLoopTranscriptSource::challenger, kReferenceTranscript, 0.7)});
    return result;
  }

  // Built anew on each call. The envelope and plan steps both call it, and they get the same
  // identity and text as long as the fields don't change between them.
  [[nodiscard]] ResponseEnvelope envelope() const {
    const bool write = kind_ == Kind::write;
    ResponseCompiler compiler(ResponseEnvelopeOpen(
        responseID, std::string(envelopeTurnID), 1, "en", sensitivity,
        write ? ResponseOutcome::artifact : ResponseOutcome::answer, {}, std::nullopt, {}, false,
        ResponseDeliveryHint::automatic,
        write ? ResponseTextMutationSource::fidelityArtifact : ResponseTextMutationSource::none, std::nullopt));
    // A fixed sealing time instead of the clock, so repeated runs seal the same envelope.
    return compiler.seal(canonicalText, std::nullopt, Date::fromUnixSeconds(1'800'000'100));
  }

  [[nodiscard]] ResponseDeliveryPlan plan() const {
    if (kind_ == Kind::write) {
      return {ResponseSpeechProjection::none, ResponseTextProjection::resultSlip(), ResponseEarconProjection::success,
              ResponseRetentionPlan::lastResponse, 3};
    }
    return {ResponseSpeechProjection::summary, ResponseTextProjection::none(), ResponseEarconProjection::none,
            ResponseRetentionPlan::ephemeral, 3};
  }

  // Copies the projection and then overwrites its identity, so response, turn and generation
  // values set in that field have no effect. The turn is the constant one even when envelopeTurnID
  // differs.
  [[nodiscard]] SyntheticQAProjectionReceipt receipt() const {
    SyntheticQAProjectionReceipt r = projection;
    r.responseID = responseID;
    r.turnID = std::string(kSyntheticTurnID);
    r.generation = 1;
    return r;
  }

  // The key shared by the speech hooks; with the default response it is "response_answer-1".
  [[nodiscard]] std::string correlation() const { return "response_" + responseID; }

  // Carries the same canonicalText as envelope(), so the terminal outcome and the sealed envelope
  // agree unless a test changes the field between their steps.
  [[nodiscard]] VoiceTurnTerminalOutcome terminal() const {
    if (kind_ == Kind::write) {
      return VoiceTurnTerminalOutcome::writeArtifact(
          {canonicalText, VoiceTurnWriteSurface::resultSlip(), VoiceTurnWriteMutationSource::fidelityArtifact,
           std::nullopt});
    }
    VoiceTurnResponse response;
    response.canonicalText = canonicalText;
    response.language = "en";
    response.outcome = AgentLoopOutcome::answer;
    return {response};
  }

  // The passing road, step by step in the production order; `edits` replaces named steps.
  void run(const Edits& edits = {}) {
    for (const auto& [name, step] : steps(kind_)) {
      // Three cases: a name without an edit runs the default step, an edit holding a function runs
      // that instead, and an empty function matches neither branch, so the step is skipped. Edits
      // for names not on this road are never looked up.
      const auto edit = edits.find(name);
      if (edit == edits.end()) {
        step(*this);
      } else if (edit->second) {
        edit->second(*this);
      }
    }
  }

  // Every step from `name` on skipped, the turn stopping there; then `more` replacing steps on top.
  [[nodiscard]] static Edits stoppingAt(const std::string& name, Kind kind = Kind::answer, Edits more = {}) {
    // With "envelope", the steps from baseline to terminal keep their defaults, while envelope,
    // plan and everything after them get an empty function. A name that isn't on the road skips
    // nothing.
    Edits edits;
    bool reached = false;
    for (const auto& step : steps(kind)) {
      reached = reached || step.first == name;
      if (reached) edits[step.first] = nullptr;
    }
    // Applied last, so an entry here wins over the skip and can bring back a single step beyond
    // the stopping point.
    for (auto& [stepName, step] : more) edits[stepName] = std::move(step);
    return edits;
  }

  // The default step of `name`, for edits that add to it rather than replace it.
  void runStep(const std::string& name) {
    // Looks only at the default steps and ignores edits, so an edit can call it with its own name
    // without calling itself again.
    for (const auto& [stepName, step] : steps(kind_)) {
      if (stepName == name) step(*this);
    }
  }

  // The written document, decoded by its own decoder.
  [[nodiscard]] SyntheticQATurnResult writtenResult() const {
    return SyntheticQATurnResult::fromJson(json::parse(readFile(directory.directory / "app-result.json")));
  }

  // Declared before the campaign and therefore destroyed after it: the folder outlives the object
  // that was loaded from it.
  CampaignDirectory directory;
  std::unique_ptr<SyntheticQACampaign> campaign;
  std::string rawTranscript = std::string(kReferenceTranscript);
  std::string transcript = std::string(kReferenceTranscript);
  std::string canonicalText = "The 天气 today: sunny, 21/25 °C.";
  std::string responseID = "answer-1";
  // A view, not a copy: a test that sets it must keep the text alive until the envelope has been
  // built.
  std::string_view envelopeTurnID = kSyntheticTurnID;
  ResponseSensitivity sensitivity = ResponseSensitivity::personal;
  // The receipt's identity is the envelope's, filled in by `receipt()`.
  SyntheticQAProjectionReceipt projection{"", "", 0, SyntheticQAExpectedSurface::voice, false, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Used as both the requested and the settled count, so the answer road ends with nothing
  // outstanding. The write road doesn't read it.
  std::int64_t providerRequests = 2;

 private:
  // Both kinds share the steps up to plan and then get their own ending. The order of this list is
  // the order of the hook calls, and stoppingAt() relies on it too.
  [[nodiscard]] static std::vector<std::pair<std::string, Step>> steps(Kind kind) {
    std::vector<std::pair<std::string, Step>> road = {
        {"baseline",
         [](SyntheticTurnRoad& t) {
           // Zero counters as the baseline, noted before the key goes down, so later counts are
           // measured from zero.
           t.qa().dynamicProviderBaseline = SyntheticQACampaign::ProviderCounterSnapshot{};
           t.qa().fixedProviderBaseline = SyntheticQACampaign::ProviderCounterSnapshot{};
           t.qa().providerBaselineObserved = true;
         }},
        {"fn_down", [](SyntheticTurnRoad& t) { t.qa().fnDownEdges += 1; }},
        {"turn", [](SyntheticTurnRoad& t) { t.qa().noteExpectedTurn(kSyntheticTurnID); }},
        {"fn_up",
         [](SyntheticTurnRoad& t) {
           // Reports the whole audio as sent. The chunk count is a fixed 18 that isn't derived
           // from the audio's size, and the result tests look for that number in the document.
           t.qa().emittedBytes = static_cast<std::int64_t>(t.qa().audio.size());
           t.qa().emittedChunks = 18;
           t.qa().fnUpEdges += 1;
         }},
        {"asr", [](SyntheticTurnRoad& t) { t.qa().noteASRFinal(t.finalResult(), "clean_admitted"); }},
        {"transcript", [](SyntheticTurnRoad& t) { t.qa().noteAuthoritativeTranscript(t.transcript); }},
        {"terminal", [](SyntheticTurnRoad& t) { t.qa().noteOrchestratorTerminal(t.terminal()); }},
        {"envelope", [](SyntheticTurnRoad& t) { t.qa().noteSealedEnvelope(t.envelope()); }},
        {"plan", [](SyntheticTurnRoad& t) { t.qa().noteReplyPolicy(t.envelope(), t.plan()); }},
    };
    if (kind == Kind::answer) {
      road.insert(road.end(),
                  {{"semantic", [](SyntheticTurnRoad& t) { t.qa().noteSemanticSpeechProjection(t.correlation()); }},
                   {"queue", [](SyntheticTurnRoad& t) { t.qa().noteSpeechQueueAttempt(t.correlation()); }},
                   {"projection", [](SyntheticTurnRoad& t) { t.qa().noteProjection(t.receipt()); }},
                   {"first_sample", [](SyntheticTurnRoad& t) { t.qa().noteFirstSample(t.correlation()); }},
                   {"render",
                    [](SyntheticTurnRoad& t) {
                      (void)t.qa().noteRenderOutcome(t.correlation(), SpeechCoordinatorOutcome::spoken);
                    }},
                   {"providers",
                    [](SyntheticTurnRoad& t) {
                      t.qa().dynamicProviderRequestCount = t.providerRequests;
                      t.qa().dynamicProviderSettledCount = t.providerRequests;
                      t.qa().providerRequestsDrained = true;
                    }},
                   {"drain", [](SyntheticTurnRoad& t) { t.qa().noteSpeechLaneDrained(true); }}});
    } else {
      // No semantic, queue, sample or render step here: a write has no speech, so the road closes
      // through the no-speech hook instead of draining the speech lane.
      road.insert(road.end(), {{"projection", [](SyntheticTurnRoad& t) { t.qa().noteProjection(t.receipt()); }},
                               {"providers", [](SyntheticTurnRoad& t) { t.qa().providerRequestsDrained = true; }},
                               {"closed", [](SyntheticTurnRoad& t) { t.qa().noteNoSpeechDeliveryClosed(true); }}});
    }
    return road;
  }

  Kind kind_;
};

}  // namespace roridud::testing
