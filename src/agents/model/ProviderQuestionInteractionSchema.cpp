#include "agents/model/ProviderQuestionInteractionSchema.hpp"

#include "agents/model/ProviderTypedDisplayPolicy.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

bool isInlineQuestionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

json::Value ProviderQuestionOptionSchema::toJson() const {
  return json::Value{{"label", label}, {"description", description}};
}

ProviderQuestionOptionSchema ProviderQuestionOptionSchema::fromJson(const json::Value& value) {
  json::asObject(value);
  return {json::get<std::string>(value, "label"), json::get<std::string>(value, "description")};
}

bool ProviderQuestionInteractionSchema::permitsInlineAnswer() const {
  if (isSecret) return false;
  if (!isInlineQuestionID(questionID)) return false;
  if (!ProviderTypedDisplayPolicy::permits(header, 80, true)) return false;
  if (!ProviderTypedDisplayPolicy::permits(prompt, 160, false)) return false;
  if (options.empty()) return true;
  if (options.size() > 2 || allowsOther) return false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (std::size_t j = i + 1; j < options.size(); ++j) {
      if (text::canonicallyEqual(text::lowercased(options[i].label), text::lowercased(options[j].label))) {
        return false;
      }
    }
  }
  for (const auto& option : options) {
    if (!ProviderTypedDisplayPolicy::permits(option.label, 24, false) || !option.description.empty()) {
      return false;
    }
  }
  return true;
}

bool ProviderQuestionInteractionSchema::permitsResponse(std::string_view answer) const {
  if (text::trimmed(answer).size() != answer.size()) return false;
  if (answer.empty() || text::graphemeCount(answer) > 1200) return false;
  if (text::nfc(answer) != answer) return false;
  const std::optional<std::u32string> scalars = text::decodeUtf8(answer);
  if (!scalars) return false;
  for (char32_t c : *scalars) {
    if (text::isControl(c) || text::isFormat(c) || text::isIllegal(c)) return false;
  }
  if (options.empty() || allowsOther) return true;
  for (const auto& option : options) {
    if (text::canonicallyEqual(option.label, answer)) return true;
  }
  return false;
}

json::Value ProviderQuestionInteractionSchema::toJson() const {
  json::Value encodedOptions = json::Value::array();
  for (const auto& option : options) encodedOptions.push_back(option.toJson());
  return json::Value{{"questionID", questionID},   {"header", header},
                     {"prompt", prompt},           {"options", std::move(encodedOptions)},
                     {"allowsOther", allowsOther}, {"isSecret", isSecret}};
}

ProviderQuestionInteractionSchema ProviderQuestionInteractionSchema::fromJson(const json::Value& value) {
  json::asObject(value);
  ProviderQuestionInteractionSchema schema;
  schema.questionID = json::get<std::string>(value, "questionID");
  schema.header = json::get<std::string>(value, "header");
  schema.prompt = json::get<std::string>(value, "prompt");
  for (const auto& option : json::getArray(value, "options")) {
    schema.options.push_back(ProviderQuestionOptionSchema::fromJson(option));
  }
  schema.allowsOther = json::get<bool>(value, "allowsOther");
  schema.isSecret = json::get<bool>(value, "isSecret");
  return schema;
}

}  // namespace roridud
