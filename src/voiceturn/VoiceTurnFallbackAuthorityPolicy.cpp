/*
 * Decides by elimination: the text is normalized once, then checked for emptiness, a host control,
 * a closing question mark and finally a list of patterns. The first hit returns true, and only a
 * text that passes all of them counts as plain writing. Nothing is kept between calls except the
 * compiled patterns.
 */
#include "voiceturn/VoiceTurnFallbackAuthorityPolicy.hpp"

#include <string>
#include <variant>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "voiceturn/HostControlParser.hpp"

namespace roridud::VoiceTurnFallbackAuthorityPolicy {
namespace {

const std::vector<Regex>& ambiguityPatterns() {
  // Compiled on the first call and shared afterwards; initialization of a function-local static is
  // thread-safe, and the vector is const from then on.
  static const std::vector<Regex> patterns = [] {
    const RegexOptions insensitive{.caseInsensitive = true};
    std::vector<Regex> compiled;
    // Each pattern is tied to the start or end of the text, so a command word in mid-sentence does
    // not match. The trailing \b on English words lets "find it" match but not "findings".
    for (const char* pattern : {
             R"(^(?:请问|问一下|告诉我|解释一下|解释|查一下|搜索一下|总结|概括|为什么|怎么|如何|什么|谁|哪里|哪一个|能否|可以吗|是否))",
             R"((?:怎么样|是什么|怎么回事|有哪些|多少|何时|哪儿)$)",
             R"(^(?:what|why|who|where|when|which|how|can you|could you|would you|tell me|explain|find|search|look up|summarize|recap)\b)",
             R"(^(?:和我连续聊|连续对话|开始连续对话|结束连续对话|开始录音|暂停录音|继续录音|结束录音|停止录音))",
             R"(^(?:start|continue|end|stop|pause|resume)\s+(?:a\s+)?(?:conversation|recording)\b)",
             R"(^(?:发起任务|发个任务|开个任务|新建任务|创建任务|这是一个新任务|另开|再加一个任务))",
             R"(^(?:start|create|open|launch|queue|add|spin up|kick off)\s+(?:a\s+|another\s+|one\s+more\s+)?(?:task|job|work item)\b)",
             R"(^(?:记住|请记住|忘记|请忘记|删除记忆))",
             R"(^(?:remember|forget)\b)",
             R"(^(?:把|将).{0,80}(?:改(?:成|得|为)?|重写|润色|翻译|总结))",
             R"(^(?:rewrite|edit|polish|translate|summarize|change)\b)",
             R"(^(?:发送|删除|创建|新建|启动|执行|运行|部署|发布|提交|批准|确认|预约|下单|付款|修改设置|打开|关闭))",
             R"(^(?:send|delete|remove|create|start|execute|run|deploy|publish|submit|approve|confirm|schedule|order|pay|change settings|open|close)\b)",
         }) {
      compiled.emplace_back(pattern, insensitive);
    }
    return compiled;
  }();
  return patterns;
}

}  // namespace

bool writeVersusNonWriteIsAmbiguous(std::string_view text) {
  // Trimming comes before the tests because leading or trailing blanks would defeat the anchored
  // patterns and the suffix check.
  const std::string normalized(text::trimmed(text::nfkc(text)));
  if (normalized.empty()) return true;
  if (!std::holds_alternative<HostControlParseResult::None>(HostControlParser().parse(normalized).value)) return true;
  if (normalized.ends_with("?") || normalized.ends_with("？")) return true;
  const RegexText searched(normalized);
  for (const Regex& pattern : ambiguityPatterns()) {
    if (pattern.matches(searched)) return true;
  }
  return false;
}

}  // namespace roridud::VoiceTurnFallbackAuthorityPolicy
