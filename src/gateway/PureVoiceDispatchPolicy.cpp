#include "gateway/PureVoiceDispatchPolicy.hpp"

#include <memory>
#include <vector>

#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

const Regex* approvalPattern() {
  static const std::unique_ptr<Regex> compiled = []() -> std::unique_ptr<Regex> {
    try {
      return std::make_unique<Regex>(
          R"re(^(?:please\s+|请\s*)?(?:approve|confirm|批准|确认)\s*(?:the\s+)?challenge[\s:：]*([0-9a-f][0-9a-f\s\-]{0,47})[.。!！]*$)re");
    } catch (...) {
      return nullptr;
    }
  }();
  return compiled.get();
}

// Searched case-sensitively in the lower-cased raw text; none of them may occur for a draft to go on its own.
const std::vector<Regex>& riskPatterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> compiled;
    compiled.emplace_back(
        R"(\b(delete|remove|erase|publish|post|send|email|message|deploy|release|push|purchase|buy|pay|approve|confirm|allow|permission|credential|password|secret)\b)");
    for (const char* word : {"删除", "清空", "发布", "发送", "付款", "购买", "批准", "确认", "授权", "密码", "密钥"}) {
      compiled.emplace_back(word);
    }
    return compiled;
  }();
  return patterns;
}

}  // namespace

std::string PureVoiceDispatchPolicy::contentNormalized(std::string_view text) {
  std::string out;
  const std::optional<std::u32string> scalars = text::decodeUtf8(text::lowercased(text));
  if (!scalars) return out;
  for (const char32_t c : *scalars) {
    if (text::isAlphanumeric(c)) text::appendUtf8(out, c);
  }
  return out;
}

bool PureVoiceDispatchPolicy::mayAutoDispatch(const PromptDraft& draft) {
  if (!draft.authoritative || !draft.complete || draft.requiresConfirmation || !draft.riskFlags.empty()) return false;
  const std::string said = contentNormalized(draft.rawText);
  if (said.empty() || said != contentNormalized(draft.compiledText) || said != contentNormalized(draft.suggestedText)) {
    return false;
  }
  const RegexText lowered(text::lowercased(draft.rawText));
  for (const Regex& pattern : riskPatterns()) {
    if (pattern.matches(lowered)) return false;
  }
  return true;
}

std::optional<std::string> PureVoiceDispatchPolicy::approvalChallengeToken(std::string_view transcript) {
  const Regex* pattern = approvalPattern();
  if (pattern == nullptr) return std::nullopt;
  const std::string lowered = text::lowercased(transcript);
  const std::string_view candidate = text::trimmed(lowered);
  std::optional<RegexMatch> match;
  try {
    match = pattern->firstMatch(candidate);
  } catch (...) {
    return std::nullopt;
  }
  if (!match || match->whole().begin != 0 || match->whole().end != candidate.size()) return std::nullopt;
  std::string token;
  for (char c : match->group(1)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) token += c;
  }
  if (token.size() < 3 || token.size() > 32) return std::nullopt;
  return token;
}

}  // namespace roridud
