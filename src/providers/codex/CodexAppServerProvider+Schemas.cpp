// The closed shapes of the app server's question and approval requests. A request is offered for inline action
// only when every member is one this system understands; one stray member and the request stays native-only.
#include <algorithm>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/model/ProviderTypedDisplayPolicy.hpp"
#include "base/Text.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"

namespace roridud {

namespace {

constexpr std::size_t maximumQuestionOptions = 8;
constexpr std::size_t longestApprovalPrompt = 240;

bool keysWithin(const json::Value& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

bool absentOrNull(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null();
}

std::optional<std::string> stringAt(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Absent means false; present must be a Boolean.
std::optional<bool> flagAt(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  if (!found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool isTrimmed(std::string_view text) { return text::trimmed(text) == text; }

}  // namespace

std::optional<ProviderInteractionSchema> CodexAppServerProvider::interactionSchema(std::string_view method,
                                                                                   const JSONValue& params) {
  if (method == "item/tool/requestUserInput") {
    if (auto question = typedQuestionSchema(params)) return ProviderInteractionSchema(std::move(*question));
  } else if (method == "item/commandExecution/requestApproval") {
    if (auto approval = modernCommandApprovalSchema(params)) return ProviderInteractionSchema(std::move(*approval));
  }
  return std::nullopt;
}

std::optional<ProviderQuestionInteractionSchema> CodexAppServerProvider::typedQuestionSchema(const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() || !keysWithin(object, {"autoResolutionMs", "itemId", "questions", "threadId", "turnId"}) ||
      !absentOrNull(object, "autoResolutionMs")) {
    return std::nullopt;
  }
  const auto questions = object.find("questions");
  if (questions == object.end() || !questions->is_array() || questions->size() != 1) return std::nullopt;
  const json::Value& question = questions->at(0);
  if (!question.is_object() || !keysWithin(question, {"header", "id", "isOther", "isSecret", "options", "question"})) {
    return std::nullopt;
  }
  const std::optional<std::string> id = boundedIdentifier(stringAt(question, "id"));
  const std::optional<std::string> header = stringAt(question, "header");
  const std::optional<std::string> prompt = stringAt(question, "question");
  if (!id || !header || !prompt || !ProviderTypedDisplayPolicy::permits(*header, 80, true) ||
      !ProviderTypedDisplayPolicy::permits(*prompt, 500, false)) {
    return std::nullopt;
  }
  const std::optional<bool> isOther = flagAt(question, "isOther");
  const std::optional<bool> isSecret = flagAt(question, "isSecret");
  if (!isOther || !isSecret) return std::nullopt;
  const auto optionsMember = question.find("options");
  auto options = typedQuestionOptions(optionsMember == question.end() ? std::nullopt
                                                                      : std::optional(JSONValue::from(*optionsMember)));
  if (!options) return std::nullopt;
  return ProviderQuestionInteractionSchema{.questionID = *id,
                                           .header = *header,
                                           .prompt = *prompt,
                                           .options = std::move(*options),
                                           .allowsOther = *isOther,
                                           .isSecret = *isSecret};
}

std::optional<std::vector<ProviderQuestionOptionSchema>> CodexAppServerProvider::typedQuestionOptions(
    const std::optional<JSONValue>& options) {
  if (!options || options->value().is_null()) return std::vector<ProviderQuestionOptionSchema>{};
  const json::Value& list = options->value();
  if (!list.is_array() || list.size() > maximumQuestionOptions) return std::nullopt;
  std::vector<ProviderQuestionOptionSchema> result;
  std::set<std::string> labels;
  for (const json::Value& option : list) {
    if (!option.is_object() || !keysWithin(option, {"description", "label"})) return std::nullopt;
    const std::optional<std::string> label = stringAt(option, "label");
    const std::optional<std::string> description = stringAt(option, "description");
    if (!label || !description || !ProviderTypedDisplayPolicy::permits(*label, 80, false) ||
        !ProviderTypedDisplayPolicy::permits(*description, 240, true) ||
        !labels.insert(text::lowercased(*label)).second) {
      return std::nullopt;
    }
    result.push_back({.label = *label, .description = *description});
  }
  return result;
}

std::optional<ProviderApprovalInteractionSchema> CodexAppServerProvider::modernCommandApprovalSchema(
    const JSONValue& params) {
  const json::Value& object = params.value();
  if (!object.is_object() ||
      !keysWithin(object, {"additionalPermissions", "approvalId", "availableDecisions", "command", "commandActions",
                           "cwd", "environmentId", "itemId", "networkApprovalContext", "proposedExecpolicyAmendment",
                           "proposedNetworkPolicyAmendments", "reason", "startedAtMs", "threadId", "turnId"})) {
    return std::nullopt;
  }
  // Anything beyond running one plain command (more permissions, another directory, network, policy changes)
  // is not offered inline.
  for (const std::string_view key :
       {"additionalPermissions", "commandActions", "cwd", "environmentId", "networkApprovalContext"}) {
    if (!absentOrNull(object, key)) return std::nullopt;
  }
  for (const std::string_view key : {"proposedExecpolicyAmendment", "proposedNetworkPolicyAmendments"}) {
    const auto found = object.find(key);
    if (found != object.end() && !found->is_null() && !(found->is_array() && found->empty())) return std::nullopt;
  }
  const auto decisions = object.find("availableDecisions");
  if (decisions == object.end() || !decisions->is_array() ||
      std::none_of(decisions->begin(), decisions->end(),
                   [](const json::Value& decision) { return decision.is_string() && decision == "accept"; })) {
    return std::nullopt;
  }
  const std::optional<std::string> command = stringAt(object, "command");
  if (!command) return std::nullopt;
  std::optional<std::string> reason;
  if (const auto found = object.find("reason"); found != object.end()) {
    if (found->is_string()) {
      reason = found->get<std::string>();
    } else if (!found->is_null()) {
      return std::nullopt;
    }
  }
  std::optional<std::string> prompt = informedCommandPrompt(*command, reason);
  if (!prompt) return std::nullopt;
  return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                           .prompt = std::move(*prompt),
                                           .oneShotDecision = ProviderApprovalOneShotDecision::accept};
}

std::optional<std::string> CodexAppServerProvider::informedCommandPrompt(const std::string& command,
                                                                         const std::optional<std::string>& reason) {
  if (!isTrimmed(command) || containsMultipleCommandSyntax(command) ||
      !ProviderTypedDisplayPolicy::permits(command, 190, false)) {
    return std::nullopt;
  }
  std::string prompt;
  if (reason && !reason->empty()) {
    if (!ProviderTypedDisplayPolicy::permits(*reason, 80, true)) return std::nullopt;
    prompt = *reason + ". Run once: " + command;
  } else {
    prompt = "Run once: " + command;
  }
  if (text::graphemeCount(prompt) > longestApprovalPrompt) return std::nullopt;
  return prompt;
}

// Line breaks, any ampersand or pipe (single or doubled), a semicolon, a backquote, command substitution and
// process substitution: each can chain a second command behind the one shown.
bool CodexAppServerProvider::containsMultipleCommandSyntax(const std::string& command) {
  if (command.find_first_of("\r\n&|;`") != std::string::npos) return true;
  return command.find("$(") != std::string::npos || command.find("<(") != std::string::npos ||
         command.find(">(") != std::string::npos;
}

std::optional<std::string> CodexAppServerProvider::boundedIdentifier(const std::optional<std::string>& identifier) {
  if (!identifier || identifier->empty() || identifier->size() > 128 || !isTrimmed(*identifier)) return std::nullopt;
  const bool plain = std::all_of(identifier->begin(), identifier->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
  return plain ? identifier : std::nullopt;
}

std::string CodexAppServerProvider::visibleDetail(std::string_view method, const JSONValue& params,
                                                  const std::optional<ProviderInteractionSchema>& schema) {
  const json::Value& object = params.value();
  if (method == "item/agentMessage/delta") {
    return object.is_object() ? stringAt(object, "delta").value_or("") : "";
  }
  if (method == "item/completed") {
    if (!isCompletedAgentMessage(params)) return "";
    return stringAt(object.at("item"), "text").value_or("");
  }
  for (const std::string_view key : {"message", "text", "reason"}) {
    if (auto found = deepString(key, params)) return *found;
  }
  if (schema) {
    if (const auto* question = schema->question()) return question->prompt;
    if (const auto* approval = schema->approval()) return approval->prompt;
  }
  return "";
}

}  // namespace roridud
