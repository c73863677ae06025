#include "runtime/conversation/ConversationRuntimeText.hpp"

#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud::conversation_text {

std::string safeDetail(std::string_view detail, std::size_t limit) {
  std::string text = SafeSpeechPolicy::unsafeContent(detail) ? SafeSpeechPolicy::safeMeaning(detail, std::nullopt)
                                                             : SafeSpeechPolicy::normalizedUnicode(detail);
  if (text::graphemeCount(text) > limit) text = std::string(text::graphemePrefix(text, limit));
  return std::string(text::trimmed(text));
}

}  // namespace roridud::conversation_text
