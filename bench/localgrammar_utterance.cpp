// What each local grammar costs on a long utterance: every committed voice turn meets the approval challenge, the
// question reply policy, the spoken correction parser and the progress question before it may become an agent
// round, so a long dictation pays all four. Each runs on 2,048 characters of English near-miss (words that keep
// the patterns' lazy groups busy) and of Chinese prose. The baseline is one compiled ICU search of the same text.
#include <string>

#include <benchmark/benchmark.h>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "localgrammar/VoicePendingQuestionReplyPolicy.hpp"

namespace {

using namespace roridud;

std::string repeatedTo(std::string_view prefix, std::string_view unit, std::string_view suffix) {
  std::string text(prefix);
  while (text::graphemeCount(text) + text::graphemeCount(suffix) < 2048) text += unit;
  text = std::string(text::graphemePrefix(text, 2048 - text::graphemeCount(suffix)));
  return text + std::string(suffix);
}

// Starts like a correction and an approval, never completes either.
const std::string kEnglish = repeatedTo("No, I said ", "the agent progress should be ", "3f9a");
const std::string kChinese = repeatedTo("不是", "今天的任务进展怎么样应该是", "。");

const std::string& utterance(const benchmark::State& state) { return state.range(0) == 0 ? kEnglish : kChinese; }

const ProviderQuestionInteractionSchema kQuestion{"q.branch", "Branch", "Which branch?", {}, false, false};

void BM_ApprovalChallenge(benchmark::State& state) {
  const std::string& text = utterance(state);
  for (auto _ : state) benchmark::DoNotOptimize(PureVoiceDispatchPolicy::approvalChallengeToken(text));
}
void BM_QuestionReplyPolicy(benchmark::State& state) {
  const std::string& text = utterance(state);
  for (auto _ : state) benchmark::DoNotOptimize(VoicePendingQuestionReplyPolicy::permits(text, kQuestion));
}
// The longest reply the policy reads in full (the schema refuses longer ones first).
void BM_QuestionReplyPolicyLongestReply(benchmark::State& state) {
  const std::string text(text::graphemePrefix(utterance(state), 1200));
  for (auto _ : state) benchmark::DoNotOptimize(VoicePendingQuestionReplyPolicy::permits(text, kQuestion));
}
void BM_CorrectionParser(benchmark::State& state) {
  const std::string& text = utterance(state);
  for (auto _ : state) benchmark::DoNotOptimize(VoiceCorrectionCommandParser::parse(text));
}
void BM_ProgressCommand(benchmark::State& state) {
  const std::string& text = utterance(state);
  for (auto _ : state) benchmark::DoNotOptimize(AgentProgressCommand::isAgentProgressCommand(text));
}
void BM_BaselineOneRegexSearch(benchmark::State& state) {
  const std::string& text = utterance(state);
  static const Regex pattern(R"re(challenge[\s:：]*([0-9a-f]{3,}))re", {.caseInsensitive = true});
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(text));
}

// Argument 0: English near-miss; 1: Chinese prose.
BENCHMARK(BM_ApprovalChallenge)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuestionReplyPolicy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuestionReplyPolicyLongestReply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrectionParser)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineOneRegexSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
