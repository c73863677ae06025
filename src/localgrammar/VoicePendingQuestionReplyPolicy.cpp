/*
 * Judges utterances by their text alone: whether one can answer a pending question, and whether
 * one asks for the agents' progress. The reply check narrows in stages: the schema's own limits,
 * host controls and a closing question mark, the veto patterns, and only then the accepting forms,
 * so an accepting form cannot rescue vetoed text. The vetoes read the NFKC form, while the
 * accepting tests read the reply as it came. The compiled patterns are shared by all calls; the
 * progress check uses none of them.
 */
#include "localgrammar/VoicePendingQuestionReplyPolicy.hpp"

#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "voiceturn/HostControlParser.hpp"

namespace roridud {

namespace {

// The second pattern looks at the end of the text, the others at its start. In the English
// patterns a closing \b keeps "deleted files" from matching "delete"; the Chinese ones have no
// such boundary, so any text that begins with the phrase is vetoed.
constexpr std::array<std::string_view, 13> kNotAnAnswer{
    R"re(^(?:请问|问一下|告诉我|解释一下|解释|查一下|搜索一下|总结|概括|为什么|怎么|如何|什么|谁|哪里|哪一个|能否|可以吗|是否))re",
    R"re((?:怎么样|是什么|怎么回事|有哪些|多少|何时|哪儿)$)re",
    R"re(^(?:what|why|who|where|when|which|how|can you|could you|would you|tell me|explain|find|search|look up|summarize|recap)\b)re",
    R"re(^(?:和我连续聊|连续对话|开始连续对话|结束连续对话|开始录音|暂停录音|继续录音|结束录音|停止录音))re",
    R"re(^(?:start|continue|end|stop|pause|resume)\s+(?:a\s+)?(?:conversation|recording)\b)re",
    R"re(^(?:发起任务|发个任务|开个任务|新建任务|创建任务|这是一个新任务|另开|再加一个任务))re",
    R"re(^(?:start|create|open|launch|queue|add|spin up|kick off)\s+(?:a\s+|another\s+|one\s+more\s+)?(?:task|job|work item)\b)re",
    R"re(^(?:记住|请记住|忘记|请忘记|删除记忆))re",
    R"re(^(?:remember|forget)\b)re",
    R"re(^(?:把|将).{0,80}(?:改(?:成|得|为)?|重写|润色|翻译|总结))re",
    R"re(^(?:rewrite|edit|polish|translate|summarize|change)\b)re",
    R"re(^(?:发送|删除|创建|新建|启动|执行|运行|部署|发布|提交|批准|确认|预约|下单|付款|修改设置|打开|关闭))re",
    R"re(^(?:send|delete|remove|create|start|execute|run|deploy|publish|submit|approve|confirm|schedule|order|pay|change settings|open|close)\b)re",
};

// Compared with the whole lowercased reply, so "Yes" counts and "yes please" does not. The Chinese
// words depend on this list, as the inline token takes ASCII only.
constexpr std::array<std::string_view, 17> kBareReplies{"yes", "no",   "true", "false",  "none", "default",
                                                        "是",  "否",   "可以", "不可以", "继续", "取消",
                                                        "同意", "不同意", "默认", "现有",   "主分支"};

struct Patterns {
  std::vector<Regex> notAnAnswer;
  Regex answerPrefix{R"re(^(?:answer|the answer is|my answer is|reply|回答|答案是|我的回答是|答复)[：:,，\s]+\S)re",
                     {.caseInsensitive = true}};
  Regex inlineToken{R"re(^[A-Za-z0-9][A-Za-z0-9._/@:+-]{0,63}$)re", {.caseInsensitive = true}};
  Regex bareVerb{R"re(^(?:fix|refactor|change|add|remove|delete|create|run|execute|audit|check|update|implement|ship|deploy)$)re",
                 {.caseInsensitive = true}};
  HostControlParser hostControls;

  Patterns() {
    notAnAnswer.reserve(kNotAnAnswer.size());
    for (std::string_view pattern : kNotAnAnswer) notAnAnswer.emplace_back(pattern, RegexOptions{.caseInsensitive = true});
  }
};

// Compiled on the first call and constant afterwards; C++ runs the initializer of a local static
// once even when several threads arrive together.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool matchesSafely(const Regex& pattern, std::string_view text) {
  try {
    return pattern.matches(text);
  } catch (...) {
    return true;  // a pattern that gave up cannot vouch for the text: count it as matched
  }
}

}  // namespace

bool VoicePendingQuestionReplyPolicy::permits(std::string_view reply, const ProviderQuestionInteractionSchema& schema) {
  // Surrounding whitespace is refused, not removed: the sizes differ as soon as trimming takes
  // anything away.
  const std::string_view trimmed = text::trimmed(reply);
  if (!schema.permitsInlineAnswer() || trimmed.size() != reply.size() || !schema.permitsResponse(trimmed)) return false;

  // Compatibility forms are folded before the vetoes, so a command in full-width letters meets the
  // same patterns as a plain one.
  const std::string composed = text::nfkc(trimmed);
  const std::string_view normalized = text::trimmed(composed);
  if (normalized.empty()) return false;

  const Patterns& p = patterns();
  if (!std::holds_alternative<HostControlParseResult::None>(p.hostControls.parse(normalized).value)) return false;
  if (normalized.ends_with("?") || normalized.ends_with("？")) return false;
  const RegexText searched(normalized);
  for (const Regex& pattern : p.notAnAnswer) {
    try {
      if (pattern.matches(searched)) return false;
    } catch (...) {
      // A veto pattern that could not be evaluated counts as a veto.
      return false;
    }
  }

  // With options the label decides alone, byte for byte: case matters, and neither the answer
  // prefix nor a bare reply is considered.
  if (!schema.options.empty()) {
    for (const auto& option : schema.options) {
      if (option.label == trimmed) return true;
    }
    return false;
  }
  if (matchesSafely(p.answerPrefix, trimmed)) return true;
  if (!matchesSafely(p.inlineToken, trimmed)) {
    const std::string lowered = text::lowercased(trimmed);
    for (std::string_view bare : kBareReplies) {
      if (lowered == bare) return true;
    }
    return false;
  }
  // A lone token such as "feature/login-2" may be an answer, while "fix" is a whole command and is
  // refused.
  return !matchesSafely(p.bareVerb, trimmed);
}

bool AgentProgressCommand::isAgentProgressCommand(std::string_view utterance) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(text::lowercased(text::nfkc(utterance)));
  if (!scalars) return false;
  std::u32string kept;
  for (char32_t c : *scalars) {
    if (text::isAlphanumeric(c)) kept.push_back(c);
  }
  // The limit counts code points, not bytes: "Agent 进展怎么样？" is reduced to "agent进展怎么样", which is
  // 10.
  if (kept.empty() || kept.size() > maximumNormalizedCharacters) return false;
  const std::string normalized = text::encodeUtf8(kept);
  const auto containsAny = [&normalized](std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
      if (normalized.find(word) != std::string::npos) return true;
    }
    return false;
  };
  // Both groups must be hit, but one phrase may serve both: "会话进展" is a subject and contains "进展".
  return containsAny({"agent", "任务", "session", "会话进展", "进程"}) &&
         containsAny({"进展", "进度", "怎么样", "状态", "progress", "status"});
}

}  // namespace roridud
