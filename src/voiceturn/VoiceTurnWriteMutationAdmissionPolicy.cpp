/*
 * Decides whether a spoken command may be written in the user's own words, answered with composed
 * text, or not treated as a write, and falls back to ambiguous whenever it is in doubt. classify
 * turns away input by size, characters, host control and mixed scripts, then asks the pattern
 * tables in a fixed order in which the first match wins. explicitLiteralPayload reads the same
 * literal table to pull out the words themselves. The remaining checks judge the text to be
 * written: which characters it holds, and whether a generated text is more than an echo of its
 * command.
 */
#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "voiceturn/HostControlParser.hpp"
#include "voiceturn/VoiceTurnTextRules.hpp"

namespace roridud {

// The constructor fills these fields by position and they all have the same type, so swapping two
// of them would still compile but would misclassify commands.
struct VoiceTurnWriteIntentPatterns::Tables {
  std::vector<Regex> explicitLiteral;
  std::vector<Regex> chainedAction;
  std::vector<Regex> composition;
  std::vector<Regex> rewrite;
  std::vector<Regex> questionOrCommand;
  std::vector<Regex> plainStatement;
};

namespace {

// A writing verb, a colon, then the payload of at most 2048 characters. Each pattern needs exactly
// one capture group, because explicitLiteralPayload accepts a match only with two groups, the
// whole and the payload. "type: hello" yields "hello".
const char* const kExplicitLiteral[] = {
    R"re(^(?:请\s*|麻烦\s*|帮我\s*)?(?:写下|输入|键入|填入|贴上|打出|记录下)(?:以下|下面|这段|这句|这些|一段|一句|一条)?(?:文字|内容|文本|消息|回复|备注)?[：:]\s*(\S[\s\S]{0,2047})$)re",
    R"re(^(?:please\s+)?(?:type|write\s+down|enter|insert|paste|dictate|fill\s+in)(?:\s+(?:this|the\s+following|these\s+words|the\s+text|this\s+text))?\s*[:]\s*(\S[\s\S]{0,2047})$)re",
};

// A second action tied on to the first. "write an email and send it" matches here, and must not
// pass as a mere composition, since writing the text would do only half of what was asked.
const char* const kChainedAction[] = {
    R"re((?:然后|并且|并|再|随后|顺便|写完后|完成后)\s*(?:发送|发给|转发|抄送|共享|邀请|寄给|寄出|提交|发布|部署|保存到|上传|下单|付款|加到|设置|粘贴到|贴到|输入到|填入到))re",
    R"re((?:，|,|。|;|；)\s*(?:发送|发给|转发|抄送|共享|邀请|寄给|寄出|提交|发布|部署|保存到|上传|下单|付款|加到|设置|粘贴到|贴到|输入到|填入到))re",
    R"re(\b(?:and|then|also|afterwards|after\s+that|when\s+(?:it(?:'s| is)|you(?:'re| are))\s+(?:done|finished))\s+(?:send|email|forward|share|invite|mail|submit|publish|deploy|save|upload|post|commit|merge|paste|enter|fill)\b)re",
    R"re((?:,|;|\.)\s*(?:send|email|forward|share|invite|mail|submit|publish|deploy|save|upload|post|commit|merge|paste|enter|fill)\b)re",
};

// A composing verb at the start, plus a noun for the kind of text within the next 512 characters,
// as in "draft a reply to Tom". The second pattern needs no such noun, because it names someone to
// write for.
const char* const kComposition[] = {
    R"re(^(?:请\s*|麻烦\s*|请帮我\s*|帮我\s*)?(?:(?:给|替)\s*[\p{L}\p{N}_.-]{1,32}\s*)?(?:写|写出|撰写|起草|草拟|拟定|生成|准备)\s*(?:一封|一段|一篇|一条|一个|一份)?(?=[\s\S]{0,512}(?:邮件|电邮|消息|回复|文案|说明|简介|标题|请假条|邀请函|通知|公告|总结|备注|短信|信件|报告|周报|文章|博客|提纲|脚本|帖子|推文|更新|申请))[\s\S]{1,512}[。.!！]?$)re",
    R"re(^(?:请\s*|麻烦\s*|请帮我\s*|帮我\s*)?(?:给|替)\s*[\p{L}\p{N}_.-]{1,32}\s*(?:写|写出|撰写|起草|草拟|拟定|生成|准备)\s*[\s\S]{1,512}$)re",
    R"re(^(?:please\s+)?(?:(?:can|could|would|will)\s+you\s+)?(?:write|draft|compose|prepare|create)\s+(?:me\s+)?(?:a|an|the|this)?\s*(?=[\s\S]{0,512}\b(?:email|message|reply|note|title|description|introduction|announcement|summary|caption|letter|report|request|outline|script|article|blog|post|update|invitation)\b)[\s\S]{1,512}[.!]?$)re",
};

// The text to work on must be part of the command, after a colon or between the object marker and
// the verb. "translate: good morning" matches; "translate this" does not, and ends as ambiguous
// through the next table.
const char* const kRewrite[] = {
    R"re(^(?:请\s*|麻烦\s*|请帮我\s*|帮我\s*)?(?:(?:把|将)\s*[\s\S]{0,80})?(?:改写|重写|润色|翻译|精简|扩写|校对)[\s\S]{0,120}[：:]\s*\S[\s\S]{0,1536}$)re",
    R"re(^(?:请\s*|麻烦\s*|请帮我\s*|帮我\s*)?(?:把|将)\s*(?:“[^”]{1,512}”|\"[^\"]{1,512}\"|(?!这(?:句|段|个)|它)[\p{L}\p{N}\s，,。.!！?？'_-]{1,512})\s*(?:改写|重写|润色|翻译|精简|扩写|校对)(?:成|为|得|到)?[\s\S]{0,80}$)re",
    R"re(^(?:please\s+)?(?:(?:can|could|would|will)\s+you\s+)?(?:rewrite|edit|polish|translate|rephrase|shorten|expand|proofread)\b[\s\S]{0,160}[:]\s*\S[\s\S]{0,1536}$)re",
    R"re(^(?:please\s+)?(?:make\s+(?:this|the\s+following)\s+(?:concise|shorter|clearer|professional)|fix\s+(?:the\s+)?grammar)[\s\S]{0,80}:\s*\S[\s\S]{0,1536}$)re",
};

const char* const kQuestionOrCommand[] = {
    R"re([?？])re",
    R"re((?:吗|呢)\s*[。.!！]?$)re",
    R"re((?:今天|明天|后天)?(?:多少|几点|几号|等于几)(?:\s|$|[。.!！]))re",
    R"re(^(?:去哪里|多少钱|哪个好)(?:\s|$|[。.!！]))re",
    R"re(^(?:你知道|我想知道|请问|问一下|告诉我|跟我说|解释|说明一下|查一下|查找|搜索|搜一下|看看|为什么|怎么|如何|什么|谁|哪里|哪一个|能否|是否|有没有|几点|几号))re",
    R"re(^(?:what|why|who|where|when|which|how|is|are|am|do|does|did|have|has|can|could|would|will|should|may|might)\b)re",
    R"re(^(?:i\s+wonder|(?:please\s+)?(?:tell|explain|find|search|look\s+up|summarize|recap|answer|show|read))\b)re",
    R"re((?:和我连续聊|连续对话|我们聊|聊聊|聊一会儿|保持对话|进入对话|开始|结束|停止|暂停|继续)(?:这场|当前|一下|一会儿|这个设计|\s)*(?:对话|录音|聊天)?)re",
    R"re(^(?:let(?:'s| us)\s+chat|keep\s+chatting|enter\s+conversation\s+mode|(?:start|continue|end|stop|pause|resume)\s+(?:a\s+)?(?:conversation|recording))\b)re",
    R"re((?:发起|创建|新建|启动|另开|再加)(?:一个|一项|这项|\s)*(?:任务|工作))re",
    R"re(\b(?:start|create|open|launch|queue|spin\s+up|kick\s+off)\s+(?:a\s+|another\s+|one\s+more\s+)?(?:task|job|work\s+item)\b)re",
    R"re((?:记住|忘记|删除记忆|记一下|记下来|存到记忆|存进记忆))re",
    R"re(\b(?:remember|forget|memorize|erase\s+(?:that|the)\s+memory)\b)re",
    R"re((?:声音关掉|不要出声|切到男声|切到女声|换成男声|换回女声|完全静音|静音))re",
    R"re(^(?:don(?:'t| not)\s+speak|switch\s+to\s+(?:male|female)\s+voice|mute|unmute)\b)re",
    R"re((?:交给|派一个|派个)\s*(?:Claude|Codex|agent|智能体)[\s\S]{0,120})re",
    R"re(^(?:ask|have)\s+(?:Claude|Codex|an?\s+agent)\s+to\b)re",
    R"re((?:改写|重写|润色|翻译))re",
    R"re(\b(?:rewrite|edit|polish|translate|rephrase)\b)re",
    R"re(^(?:我想让你|我要你|我需要你|你能不能|你可以|可不可以|能否|是否可以)\s*)re",
    R"re(^(?:请|麻烦|帮我|替我|给我)\s*(?:查|找|搜|看|看看|读|分析|总结|解释|告诉|跑|运行|执行|测试|检查|提醒|保存|下载|上传|播放|录制|设置|加到|共享|邀请|创建|新建|更新|修改|移动|重命名|打开|关闭|安装|部署|发布|提交|批准|删除|购买|下单|付款|预约|预订|发送|发给|转给|寄给|传给|寄出|打电话|转账|汇款))re",
    R"re(^(?:让|叫)\s*[\p{L}\p{N}_.-]{1,32}\s*(?:查|找|搜|看|读|分析|总结|解释|告诉|跑|运行|执行|测试|检查|提醒|保存|下载|上传|播放|录制|创建|新建|更新|修改|移动|重命名|打开|关闭|安装|部署|发布|提交|批准|删除|购买|下单|付款|预约|预订|发送|发给|转给|寄给|传给|寄出|打电话|转账|汇款))re",
    R"re(^(?:给|替)\s*[\p{L}\p{N}_.-]{1,32}\s*(?:打电话|转账|汇款|发送|发消息))re",
    R"re(^(?:把|将)\s*[\s\S]{1,80}(?:发给|发送给|共享给|转给|寄给|删除|提交|发布)[\s\S]{0,80}$)re",
    R"re(^(?:运行|执行|跑)\s*(?:测试|检查|构建|命令))re",
    R"re(^(?:查|看|打开|关闭|开|关|发|设|加|删)\s*(?:天气|日历|消息|闹钟|日程|文件|灯|邮件))re",
    R"re(^(?:共享|邀请|发送|转发)(?:给|到)\s*)re",
    R"re(^(?:转账|汇款)(?:给|到)\s*)re",
    R"re(^(?:查|查找|搜索|搜|找|看看|运行|执行|测试|检查|提醒|保存|下载|上传|播放|录制|设置|加到|共享|邀请|创建|新建|更新|修改|移动|重命名|打开|关闭|安装|部署|发布|提交|批准|删除|购买|下单|付款|预约|预订|发送|发给|转给|寄给|传给|寄出|打电话|转账|汇款)(?:一下|下|这个|这份|这条|它|我|明天|到|\s|$))re",
    R"re(^(?:i\s+(?:want|need|would\s+like)\s+you\s+to|you\s+(?:need|must|should)\s+to)\b)re",
    R"re(^(?:please\s+)?(?:run|execute|test|check|inspect|handle|remind|save|download|upload|play|record|set|share|invite|post|commit|merge|create|add|update|modify|move|rename|build|push|pull|launch|turn|switch|mute|unmute|call|transfer|wire|email|send|delete|remove|buy|purchase|order|pay|book|schedule|install|deploy|publish|submit|approve|open|close)\b)re",
};

// Openings typical of dictated prose, such as "We meet at noon". This table is a positive list:
// words that match nothing here are not written.
const char* const kPlainStatement[] = {
    R"re(^(?:我(?:们)?|他(?:们)?|她(?:们)?|它(?:们)?|大家|团队|项目|产品|服务|系统|版本|结果|会议|计划|进度|状态|日期|时间|天气|发布|今天|明天|后天|昨天|上午|中午|下午|晚上|本周|下周|这周|下个星期|周[一二三四五六日天]|[零一二三四五六七八九十百0-9]+(?:点|月|日|号))[\s\S]{1,2047}$)re",
    R"re(^(?:你好|您好|大家好|团队好)[，,：:\s][\s\S]{1,2047}$)re",
    R"re(^(?:i|we|he|she|it|they|our|my|the|this|that|these|those)\b[\s\S]{1,2047}$)re",
    R"re(^(?:hi|hello|dear)\b[\s\S]{1,2047}$)re",
    R"re(^[A-Z][\p{L}\p{N}_.-]{1,63}\s+[\p{L}\p{N}\s_.-]{1,1900}$)re",
};

template <std::size_t N>
std::vector<Regex> compileAll(const char* const (&patterns)[N]) {
  std::vector<Regex> compiled;
  compiled.reserve(N);
  for (const char* pattern : patterns) compiled.emplace_back(pattern, RegexOptions{.caseInsensitive = true});
  return compiled;
}

bool anyMatches(const std::vector<Regex>& table, const RegexText& text) {
  for (const Regex& pattern : table) {
    if (pattern.matches(text)) return true;
  }
  return false;
}

// The last range also holds the signs U+00D7 and U+00F7, which are not letters; the caller stops
// at non-letters before it asks.
bool isLatinLetter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x00C0 && c <= 0x024F);
}
bool isGreekOrCyrillicLetter(char32_t c) { return (c >= 0x0370 && c <= 0x052F) || (c >= 0x1F00 && c <= 0x1FFF); }
// What is alphanumeric but neither a letter nor a number is taken as a combining mark, so an
// accent does not end the first word.
bool isMark(char32_t c) { return text::isAlphanumeric(c) && !text::isLetter(c) && !text::isNumber(c); }

// A first word that spells Latin with a Greek or Cyrillic look-alike is refused rather than read.
bool leadingTokenMixesScripts(std::string_view normalized) {
  const auto scalars = text::decodeUtf8(normalized);
  if (!scalars) return false;
  bool latin = false;
  bool greekOrCyrillic = false;
  for (char32_t c : *scalars) {
    // Only the first word counts. A Latin "t" followed by a Cyrillic look-alike of "y" is mixed,
    // while a Latin word, a space and a Cyrillic word are not.
    if (!text::isLetter(c) && !isMark(c)) break;
    latin = latin || isLatinLetter(c);
    greekOrCyrillic = greekOrCyrillic || isGreekOrCyrillicLetter(c);
  }
  return latin && greekOrCyrillic;
}

VoiceTurnWriteIntentKind classifyPatterns(std::string_view spoken, std::string_view normalized,
                                          const VoiceTurnWriteIntentPatterns::Tables& tables) {
  // The literal table sees the trimmed words as received, not the NFKC form, so it agrees with
  // explicitLiteralPayload, which reads them the same way.
  const std::string_view received = text::trimmed(spoken);
  // The first explicit-literal pattern that matches decides; its one capture is the payload.
  if (anyMatches(tables.explicitLiteral, RegexText(received))) return VoiceTurnWriteIntentKind::fidelityArtifact;
  // Converted for ICU once for the forty-odd searches below.
  const RegexText command(normalized);
  if (anyMatches(tables.chainedAction, command)) return VoiceTurnWriteIntentKind::ambiguous;
  if (anyMatches(tables.composition, command)) return VoiceTurnWriteIntentKind::generatedArtifact;
  if (anyMatches(tables.rewrite, command)) return VoiceTurnWriteIntentKind::generatedArtifact;
  if (anyMatches(tables.questionOrCommand, command)) return VoiceTurnWriteIntentKind::ambiguous;
  if (anyMatches(tables.plainStatement, command)) return VoiceTurnWriteIntentKind::fidelityArtifact;
  return VoiceTurnWriteIntentKind::ambiguous;
}

// Leaves only what makes two texts differ in wording: "Hi, Tom!" and "hi tom" both become "hitom".
// Input that cannot be decoded becomes empty, which generatedArtifactIsDistinct refuses.
std::u32string reducedForComparison(std::string_view input) {
  const auto scalars = text::decodeUtf8(text::lowercased(text::nfkc(input)));
  std::u32string reduced;
  if (!scalars) return reduced;
  for (char32_t c : *scalars) {
    if (text::isAlphanumeric(c)) reduced.push_back(c);
  }
  return reduced;
}

}  // namespace

VoiceTurnWriteIntentPatterns::VoiceTurnWriteIntentPatterns()
    : tables_(std::make_unique<const Tables>(Tables{compileAll(kExplicitLiteral), compileAll(kChainedAction),
                                                    compileAll(kComposition), compileAll(kRewrite),
                                                    compileAll(kQuestionOrCommand), compileAll(kPlainStatement)})) {}

// Defined here because the unique_ptr needs the complete Tables type to delete it.
VoiceTurnWriteIntentPatterns::~VoiceTurnWriteIntentPatterns() = default;

// The patterns are compiled once, on first use; the language makes that initialization
// thread-safe.
const VoiceTurnWriteIntentPatterns& VoiceTurnWriteIntentPatterns::shared() {
  static const VoiceTurnWriteIntentPatterns patterns;
  return patterns;
}

namespace VoiceTurnWriteMutationAdmissionPolicy {

VoiceTurnWriteIntentKind classify(std::string_view command) {
  return classify(command, VoiceTurnWriteIntentPatterns::shared());
}

VoiceTurnWriteIntentKind classify(std::string_view command, const VoiceTurnWriteIntentPatterns& patterns) {
  if (command.size() > maximumCommandBytes) return VoiceTurnWriteIntentKind::ambiguous;
  // Tests the input before NFKC can change it, and also stops bytes that are not UTF-8, so the
  // later steps work on text that decodes.
  if (voiceturn_text::containsDisallowedScalar(command)) return VoiceTurnWriteIntentKind::ambiguous;
  const std::string composed = text::nfkc(command);
  // This is a view into composed, which must stay alive and unchanged until the classification is
  // done.
  const std::string_view normalized = text::trimmed(composed);
  if (normalized.empty()) return VoiceTurnWriteIntentKind::ambiguous;

  static const HostControlParser parser;
  // Anything but None means the words address the host itself, so they are not written even if a
  // pattern would accept them.
  if (!std::holds_alternative<HostControlParseResult::None>(parser.parse(normalized).value)) {
    return VoiceTurnWriteIntentKind::ambiguous;
  }
  if (leadingTokenMixesScripts(normalized)) return VoiceTurnWriteIntentKind::ambiguous;
  try {
    return classifyPatterns(command, normalized, patterns.tables());
  } catch (const Error<RegexError>&) {
    // ICU gave up on a pattern: nothing is written on a guess.
    return VoiceTurnWriteIntentKind::ambiguous;
  }
}

std::optional<std::string> explicitLiteralPayload(std::string_view command) {
  const std::string_view trimmed = text::trimmed(command);
  for (const Regex& pattern : VoiceTurnWriteIntentPatterns::shared().tables().explicitLiteral) {
    std::optional<RegexMatch> match;
    try {
      match = pattern.firstMatch(trimmed);
    } catch (const Error<RegexError>&) {
      // A pattern that fails is passed over and the next one is still tried, whereas classify
      // gives up as ambiguous.
      continue;
    }
    if (match && match->groups.size() == 2 && match->groups[1]) return match->groups[1]->text;
  }
  return std::nullopt;
}

bool isSafeArtifactText(std::string_view input, std::size_t maximumUTF8Bytes) {
  if (input.empty() || input.size() > maximumUTF8Bytes) return false;
  const auto scalars = text::decodeUtf8(input);
  if (!scalars) return false;
  for (char32_t c : *scalars) {
    // These three are control characters that isDisallowedScalar refuses, but ordinary text needs
    // them, so they are let through first.
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (voiceturn_text::isDisallowedScalar(c)) return false;
  }
  return true;
}

bool generatedArtifactIsDistinct(std::string_view artifact, std::string_view command) {
  const std::u32string reducedArtifact = reducedForComparison(artifact);
  const std::u32string reducedCommand = reducedForComparison(command);
  if (reducedArtifact.empty() || reducedCommand.empty() || reducedArtifact == reducedCommand) return false;
  const std::string artifactText = text::encodeUtf8(reducedArtifact);
  const std::string commandText = text::encodeUtf8(reducedCommand);
  const std::size_t commandCharacters = text::graphemeCount(commandText);
  // A command under 8 characters can turn up inside a longer text by chance, so being unequal is
  // enough.
  if (commandCharacters < 8) return true;
  const std::size_t at = artifactText.find(commandText);
  if (at == std::string::npos) return true;
  // Counts what the artifact adds around the first copy of the command. A 20-character command
  // with "ok" in front has a surplus of 2, which is not above 24, so it is an echo.
  const std::size_t surplus = text::graphemeCount(std::string_view(artifactText).substr(0, at)) +
                              text::graphemeCount(std::string_view(artifactText).substr(at + commandText.size()));
  if (commandCharacters < 72) return surplus > 24;
  // The two limits meet at 72, where a third is 24; a command of 90 characters needs a surplus
  // above 30.
  return surplus > commandCharacters / 3;
}

}  // namespace VoiceTurnWriteMutationAdmissionPolicy

}  // namespace roridud
