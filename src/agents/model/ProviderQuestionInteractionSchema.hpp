#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// One offered answer of a provider question; choosing it answers with exactly the label.
struct ProviderQuestionOptionSchema {
  std::string label;
  std::string description;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ProviderQuestionOptionSchema fromJson(const json::Value& value);

  friend bool operator==(const ProviderQuestionOptionSchema& a, const ProviderQuestionOptionSchema& b) {
    return sameText(a.label, b.label) && sameText(a.description, b.description);
  }
};

// The typed form of a provider question. Every key of its JSON form is always written: the form is hashed
// into the identity of the durable pending interaction, so it must encode to the same bytes every time.
struct ProviderQuestionInteractionSchema {
  std::string questionID;
  std::string header;
  std::string prompt;
  std::vector<ProviderQuestionOptionSchema> options;
  bool allowsOther = false;
  bool isSecret = false;

  // Whether the question may be answered inline: never for a secret; otherwise a plain identifier, a
  // displayable header and prompt, and either no options (free text) or one or two short, distinct,
  // description-less options with no other answer allowed.
  [[nodiscard]] bool permitsInlineAnswer() const;
  // Whether `answer` may be sent as the reply: already trimmed, 1 to 1,200 characters, composed (NFC), free of
  // control and format (Cc, Cf) and illegal code points, and one option's label when the options are all that
  // may be chosen. A secret question still accepts a typed answer.
  [[nodiscard]] bool permitsResponse(std::string_view answer) const;

  [[nodiscard]] json::Value toJson() const;
  // Every key is required; no limits or character rules are applied here, the permits decide later.
  [[nodiscard]] static ProviderQuestionInteractionSchema fromJson(const json::Value& value);

  friend bool operator==(const ProviderQuestionInteractionSchema& a, const ProviderQuestionInteractionSchema& b) {
    return sameText(a.questionID, b.questionID) && sameText(a.header, b.header) && sameText(a.prompt, b.prompt) &&
           a.options == b.options && a.allowsOther == b.allowsOther && a.isSecret == b.isSecret;
  }
};

}  // namespace roridud
