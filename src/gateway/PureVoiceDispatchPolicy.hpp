#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/PromptDraft.hpp"

namespace roridud {

struct PureVoiceDispatchPolicy {
  // The challenge token of a spoken approval ("please approve the challenge: 3f2-a9c"), lower-case hex digits
  // only, 3 to 32 of them; none for anything else, including a word before the approving verb.
  [[nodiscard]] static std::optional<std::string> approvalChallengeToken(std::string_view transcript);

  // The text lower-cased, keeping only its letters, marks and digits in order.
  [[nodiscard]] static std::string contentNormalized(std::string_view text);

  // Whether the draft may reach an agent without review: authoritative, complete, unconfirmed and unflagged; its
  // compiled and suggested texts differ from what was said only in case, spacing, punctuation and symbols; and
  // what was said names no risky action (deleting, sending, paying, approving, secrets, ...).
  [[nodiscard]] static bool mayAutoDispatch(const PromptDraft& draft);
};

}  // namespace roridud
