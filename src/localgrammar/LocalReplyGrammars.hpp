#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentvoice/AnnouncementTriage.hpp"
#include "base/async/Clock.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "localgrammar/SpokenCorrectionGrammar.hpp"
#include "shell/AppState.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

// The draft of a reply bound to one pending interaction; the utterance is its raw, compiled and suggested text.
struct RequestBoundReplyDraft {
  static constexpr std::string_view approvalCompilerVersion = "fn-approval-challenge-v1";
  static constexpr std::string_view questionCompilerVersion = "fn-request-bound-reply-v1";

  TurnReference turn;
  std::string resultID;
  std::string text;
  bool authoritative = false;
  bool complete = false;
  bool requiresConfirmation = false;
  std::vector<std::string> riskFlags;
  std::string compilerVersion;
  // The spoken challenge code, for an approval.
  std::optional<std::string> challengeToken;
};

// The agent sessions' pending interactions, as far as a spoken reply may reach them: the one interaction a draft
// answers (an approval whose short challenge matches the token, or a question whose schema the reply policy
// lets the text answer), and the hand-over of the reply to the prompt-decision path under exactly that
// interaction's authority. Threading: main executor.
class PendingInteractionReplies {
 public:
  struct Target {
    std::string bindingID;
    std::string interactionID;
    ProviderInteractionKind kind = ProviderInteractionKind::question;
  };
  virtual ~PendingInteractionReplies() = default;
  // The single candidate the draft answers among the sessions validated within the last minute; nothing when
  // there is none or more than one.
  [[nodiscard]] virtual std::optional<Target> resolveReplyTarget(const RequestBoundReplyDraft& draft) = 0;
  // Takes the interaction's snapshot and hands the decision over; the transport turn is settled there.
  virtual void handOver(const Target& target, const RequestBoundReplyDraft& draft) = 0;
};

// The agents' progress asked by voice, answered from the announcement board without an agent round.
// Threading: main executor.
class AgentProgressAnswer {
 public:
  struct Dependencies {
    const AnnouncementTriage& board;
    const Clock& clock;
    const SpeechLanguagePolicy& languages;
    std::function<bool()> secureInputEnabled;
    std::function<std::optional<TurnReference>()> activeSessionTurn;
    std::function<void(const TurnReference&, std::string_view outcome)> markDelivered;
    // Keeps the answer as the last agent status and refreshes the menu's task section.
    std::function<void(const std::string&)> keepLastAgentStatus;
    std::function<void(AppState, std::string detail)> setState;
    std::function<void(SpeechKind, std::string_view source, std::string_view project, std::string_view detail,
                       std::optional<std::string> language)>
        speakStatus;
  };
  static constexpr std::size_t shownLines = 6;
  static constexpr std::size_t spokenLines = 4;
  static constexpr std::int64_t spokenCharacters = 400;

  explicit AgentProgressAnswer(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // True when the utterance asked for progress (it has then been answered).
  bool handleAgentProgressCommand(std::string_view utterance);
  // True when the answer was kept and may be spoken.
  bool deliverQAAnswerText(const std::string& answer);

 private:
  Dependencies d_;
};

// The local grammars of the unified voice turn, in the admission's order: approval challenge, question reply,
// spoken correction, agents' progress. Threading: main executor.
class LocalReplyGrammars final : public UnifiedVoiceTurnLocalGrammars {
 public:
  struct Dependencies {
    // The sessions' pending interactions; null while no agent session can hold one.
    std::function<PendingInteractionReplies*()> pendingInteractions;
    SpokenCorrectionGrammar& corrections;
    AgentProgressAnswer& progress;
    std::function<void(const TurnReference&)> cancelPreparation;
    std::function<void()> clearPendingDictation;
    std::function<void(std::string_view)> log;
    // The refusal of a challenge that names no waiting approval: the status line, a sentence of the program's
    // own in a language, and the policy that reads the utterance's language. Absent ones are left out.
    std::function<void(AppState, std::string)> setState = {};
    std::function<void(SpeechKind, const std::string& sentence)> speakSentence = {};
    const SpeechLanguagePolicy* languages = nullptr;
  };

  explicit LocalReplyGrammars(Dependencies dependencies) : d_(std::move(dependencies)) {}

  bool handleDictationApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                        const TurnReference& bypassTurn) override;
  bool handleDictationQuestionReply(const TurnFinalResult& result, std::string_view raw,
                                    const TurnReference& bypassTurn) override;
  bool refuseUnboundApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                      const TurnReference& bypassTurn) override;
  bool handleNaturalVoiceCorrection(std::string_view utterance, bool requireExplicitIntent,
                                    std::string_view resultID) override;
  bool handleAgentProgressCommand(std::string_view text) override;

  // The spoken challenge code of a whole approval sentence on an authoritative, complete result.
  [[nodiscard]] static std::optional<std::string> challengeToken(const TurnFinalResult& result, std::string_view raw);

 private:
  void consume(const PendingInteractionReplies::Target& target, const RequestBoundReplyDraft& draft,
               std::string_view logLine);
  void log(std::string_view line);

  Dependencies d_;
};

}  // namespace roridud
