/*
 * Decides whether a spoken sentence is handled on this machine instead of being sent on as a
 * dictation. The approval and question grammars turn the final result into a draft, ask the
 * pending interactions for the single target it answers, and hand it over; an approval sentence
 * that found no target is refused. Corrections and progress requests are passed to their own
 * handlers. True from a handler means the sentence is spent, false that the next one may try, so
 * the refusal has to run after both reply grammars.
 */
#include "localgrammar/LocalReplyGrammars.hpp"

#include "agentvoice/ApprovalGuidance.hpp"
#include "base/DictationKeyName.hpp"
#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "localgrammar/VoicePendingQuestionReplyPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

// Starts as a question draft that carries the result's own flags; the approval path then overrides
// what differs. The raw sentence is copied, so the draft does not depend on the caller's buffer.
RequestBoundReplyDraft replyDraft(const TurnFinalResult& result, std::string_view raw, const TurnReference& turn) {
  RequestBoundReplyDraft draft;
  draft.turn = turn;
  draft.resultID = result.resultID;
  draft.text = std::string(raw);
  draft.authoritative = result.authoritative;
  draft.complete = result.complete;
  draft.riskFlags = result.riskFlags;
  draft.compilerVersion = RequestBoundReplyDraft::questionCompilerVersion;
  return draft;
}

}  // namespace

// ---- Agents' progress --------------------------------------------------------------------------------------

bool AgentProgressAnswer::deliverQAAnswerText(const std::string& answer) {
  // Tested before anything is stored, so under secure input the answer is neither kept nor spoken
  // and only the error state shows.
  if (d_.secureInputEnabled && d_.secureInputEnabled()) {
    d_.setState(AppState::error, "密码/安全输入已开启；本机结果未复制、播报或保留");
    return false;
  }
  // The voice turn that asked is settled here as answered, since no agent round will follow to
  // settle it. Without an active turn the answer is still kept.
  if (const std::optional<TurnReference> turn = d_.activeSessionTurn ? d_.activeSessionTurn() : std::nullopt) {
    d_.markDelivered(*turn, "qa_answered");
  }
  d_.keepLastAgentStatus(answer);
  d_.setState(AppState::idle, "Agent 进展已保留在菜单并播报；需要文本时请显式复制");
  return true;
}

bool AgentProgressAnswer::handleAgentProgressCommand(std::string_view utterance) {
  if (!AgentProgressCommand::isAgentProgressCommand(utterance)) return false;
  const Date now = d_.clock.wallNow();
  // One `now` serves both the shown and the spoken digest, so the two describe the same moment.
  const std::vector<std::string> lines = d_.board.digestLines(shownLines, now);
  std::string answer;
  if (lines.empty()) {
    answer = "还没有 agent session 汇报过事件。";
  } else {
    answer = "Agent Sessions：";
    for (const std::string& line : lines) answer += "\n" + line;
  }
  // A refused delivery still returns true: the utterance was a progress request and must not
  // travel on as ordinary text. Only the speech below is skipped.
  if (!deliverQAAnswerText(answer)) return true;

  // The spoken digest is asked for separately with a smaller limit, 4 lines against the 6 shown.
  const std::string digest = d_.board.spokenDigest(spokenLines, now);
  // Unsafe content becomes the safety sentence, in Chinese when the digest holds an ideograph.
  const std::string safe = SafeSpeechPolicy::sanitize(digest, spokenCharacters, std::nullopt);
  // The language is read from the question, not from the digest, so the reply follows the speaker.
  d_.speakStatus(SpeechKind::progress, "Roridud", "Agents", text::trimmed(safe),
                 d_.languages.concreteLanguage(utterance, std::nullopt));
  return true;
}

// ---- The grammars in admission order ----------------------------------------------------------------------

std::optional<std::string> LocalReplyGrammars::challengeToken(const TurnFinalResult& result, std::string_view raw) {
  // Both flags are required, so a partial or provisional transcript never yields a code, whatever
  // its words.
  if (!result.authoritative || !result.complete) return std::nullopt;
  return PureVoiceDispatchPolicy::approvalChallengeToken(raw);
}

void LocalReplyGrammars::log(std::string_view line) {
  const std::string named = withDictationKey(line);
  if (d_.log) {
    d_.log(named);
  } else {
    Log::write(named);
  }
}

// Precondition: the caller has just obtained a non-null pointer from `pendingInteractions`,
// because it is called and dereferenced here unchecked. Both reply grammars do so before resolving
// their target.
void LocalReplyGrammars::consume(const PendingInteractionReplies::Target& target, const RequestBoundReplyDraft& draft,
                                 std::string_view logLine) {
  // The dictation's own route is shut down before the hand-over, so the same sentence is not also
  // left pending as text to deliver.
  if (d_.cancelPreparation) d_.cancelPreparation(draft.turn);
  if (d_.clearPendingDictation) d_.clearPendingDictation();
  log(logLine);
  d_.pendingInteractions()->handOver(target, draft);
}

bool LocalReplyGrammars::handleDictationApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                                          const TurnReference& bypassTurn) {
  std::optional<std::string> token = challengeToken(result, raw);
  if (!token) return false;
  RequestBoundReplyDraft draft = replyDraft(result, raw, bypassTurn);
  // Both flags were already proved true by the token check. What sets this draft apart from a
  // question's is the confirmation, the compiler version and the code.
  draft.authoritative = true;
  draft.complete = true;
  draft.requiresConfirmation = true;
  draft.compilerVersion = RequestBoundReplyDraft::approvalCompilerVersion;
  draft.challengeToken = std::move(token);
  PendingInteractionReplies* pending = d_.pendingInteractions ? d_.pendingInteractions() : nullptr;
  if (pending == nullptr) return false;
  const std::optional<PendingInteractionReplies::Target> target = pending->resolveReplyTarget(draft);
  // No target, or one of another kind, leaves with nothing cancelled, cleared or logged, so the
  // next grammar starts from untouched state.
  if (!target || target->kind != ProviderInteractionKind::approval) return false;
  consume(*target, draft, "{key} 提交命中整句审批 challenge 语法；走审批应答通道");
  return true;
}

bool LocalReplyGrammars::handleDictationQuestionReply(const TurnFinalResult& result, std::string_view raw,
                                                      const TurnReference& bypassTurn) {
  const RequestBoundReplyDraft draft = replyDraft(result, raw, bypassTurn);
  // A challenge is never sent as the answer to a question.
  if (challengeToken(result, raw)) return false;
  PendingInteractionReplies* pending = d_.pendingInteractions ? d_.pendingInteractions() : nullptr;
  if (pending == nullptr) return false;
  const std::optional<PendingInteractionReplies::Target> target = pending->resolveReplyTarget(draft);
  if (!target || target->kind != ProviderInteractionKind::question) return false;
  consume(*target, draft, "{key} 提交绑定唯一 durable pending question；走请求内回复通道");
  return true;
}

// Reached only when neither reply grammar took the sentence: its code names no waiting approval (a misheard code,
// an approval already given or gone). Sent on, the gateway's agent would answer it as an ordinary question.
bool LocalReplyGrammars::refuseUnboundApprovalChallenge(const TurnFinalResult& result, std::string_view raw,
                                                        const TurnReference& bypassTurn) {
  if (!challengeToken(result, raw)) return false;
  // Cleared as in an accepted reply, but with no hand-over: the sentence ends here and nothing is
  // sent.
  if (d_.cancelPreparation) d_.cancelPreparation(bypassTurn);
  if (d_.clearPendingDictation) d_.clearPendingDictation();
  log("{key} 提交的审批 challenge 没有对应的等待中审批；本地拒绝，未发送");
  if (d_.setState) d_.setState(AppState::error, "没有等待中的审批对应这个 challenge；未批准，也未发送");
  if (d_.speakSentence) {
    // Falls back to English both when there is no language policy and when the policy cannot name
    // a language for the sentence.
    const std::string language =
        d_.languages != nullptr ? d_.languages->concreteLanguage(raw, std::nullopt).value_or("en") : "en";
    d_.speakSentence(SpeechKind::failed, ApprovalGuidance::unmatchedChallengeSentence(language));
  }
  return true;
}

bool LocalReplyGrammars::handleNaturalVoiceCorrection(std::string_view utterance, bool requireExplicitIntent,
                                                      std::string_view resultID) {
  return d_.corrections.handleNaturalVoiceCorrection(utterance, requireExplicitIntent, resultID);
}

bool LocalReplyGrammars::handleAgentProgressCommand(std::string_view text) {
  return d_.progress.handleAgentProgressCommand(text);
}

}  // namespace roridud
