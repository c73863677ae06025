// The closed shapes of the app server's question and approval requests. A request is offered for inline action
// only when every member is one this system understands; one stray member and the request stays native-only.
#include <algorithm>
#include <filesystem>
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

// The members the pinned app server puts on every command approval. None of them changes what "accept" does:
// the command runs once, in the directory the user dispatched the run into, on this machine. A directory other
// than the session's, another environment or another kind of request is not what the user was shown, so it
// stays native-only. The proposed policy amendment only matters for a decision this system never sends; the
// command actions are the server's own reading of the command. Both are bounded so that a flood stays out.
constexpr std::size_t mostDescriptiveEntries = 32;
constexpr std::size_t longestDescriptiveText = 4096;

bool boundedText(const json::Value& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= longestDescriptiveText;
}

bool isCommandAction(const json::Value& action) {
  if (!action.is_object() || !keysWithin(action, {"command", "name", "path", "query", "type"})) return false;
  const auto type = action.find("type");
  if (type == action.end() || !type->is_string() ||
      !(*type == "read" || *type == "listFiles" || *type == "search" || *type == "unknown")) {
    return false;
  }
  return std::all_of(action.begin(), action.end(),
                     [](const json::Value& member) { return member.is_null() || boundedText(member); });
}

// The app server hands every command to the user's shell as `<shell> -lc '<command line>'`. Inside single quotes
// nothing is expanded, so when the quoted part holds no quote of its own the shell runs exactly that command line:
// it is what the user is shown, and what is checked for a second command. Any other quoting stays as it came
// (and its absolute shell path keeps it from being shown).
std::optional<std::string> shellCommandLine(const std::string& command) {
  for (const std::string_view shell : {"/bin/bash", "/bin/sh", "/bin/zsh", "/usr/bin/bash", "/usr/bin/sh", "/usr/bin/zsh"}) {
    for (const std::string_view flags : {" -lc '", " -c '"}) {
      const std::string opening = std::string(shell) + std::string(flags);
      if (command.size() <= opening.size() || !command.starts_with(opening) || command.back() != '\'') continue;
      std::string line = command.substr(opening.size(), command.size() - opening.size() - 1);
      if (line.find('\'') != std::string::npos) return std::nullopt;
      return line;
    }
  }
  return std::nullopt;
}

// A member that is absent, null, or an array of at most `mostDescriptiveEntries` entries each `accepted`.
bool absentOrBoundedArray(const json::Value& object, std::string_view key, bool (*accepted)(const json::Value&)) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  return found->is_array() && found->size() <= mostDescriptiveEntries &&
         std::all_of(found->begin(), found->end(), accepted);
}

// "/a/./b/" and "/a/b" name one directory.
std::string normalDirectory(const std::filesystem::path& directory) {
  std::string normal = directory.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool describesOnlyThePlainCommand(const json::Value& object, std::string_view sessionDirectory) {
  if (const auto cwd = object.find("cwd"); cwd != object.end() && !cwd->is_null()) {
    if (!boundedText(*cwd) || sessionDirectory.empty()) return false;
    const std::filesystem::path asked(cwd->get<std::string>());
    if (!asked.is_absolute() || normalDirectory(asked) != normalDirectory(std::string(sessionDirectory))) return false;
  }
  if (const auto environment = object.find("environmentId");
      environment != object.end() && !environment->is_null() && *environment != "local") {
    return false;
  }
  if (const auto kind = object.find("kind"); kind != object.end() && *kind != "command") return false;
  return absentOrBoundedArray(object, "commandActions", isCommandAction) &&
         absentOrBoundedArray(object, "proposedExecpolicyAmendment", boundedText);
}

}  // namespace

std::optional<ProviderInteractionSchema> CodexAppServerProvider::interactionSchema(std::string_view method,
                                                                                   const JSONValue& params,
                                                                                   std::string_view sessionDirectory) {
  if (method == "item/tool/requestUserInput") {
    if (auto question = typedQuestionSchema(params)) return ProviderInteractionSchema(std::move(*question));
  } else if (method == "item/commandExecution/requestApproval") {
    if (auto approval = modernCommandApprovalSchema(params, sessionDirectory)) {
      return ProviderInteractionSchema(std::move(*approval));
    }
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
    const JSONValue& params, std::string_view sessionDirectory) {
  const json::Value& object = params.value();
  if (!object.is_object() ||
      !keysWithin(object, {"additionalPermissions", "approvalId", "availableDecisions", "command", "commandActions",
                           "cwd", "environmentId", "itemId", "kind", "networkApprovalContext",
                           "proposedExecpolicyAmendment", "proposedNetworkPolicyAmendments", "reason", "startedAtMs",
                           "threadId", "turnId"})) {
    return std::nullopt;
  }
  // Anything beyond running one plain command (more permissions, network, policy changes) is not offered
  // inline. The app server describes every command it asks about with members that do not change what
  // "accept" does; `describesOnlyThePlainCommand` admits them in the one shape it sends them in.
  for (const std::string_view key : {"additionalPermissions", "networkApprovalContext"}) {
    if (!absentOrNull(object, key)) return std::nullopt;
  }
  if (!describesOnlyThePlainCommand(object, sessionDirectory)) return std::nullopt;
  if (const auto network = object.find("proposedNetworkPolicyAmendments");
      network != object.end() && !network->is_null() && !(network->is_array() && network->empty())) {
    return std::nullopt;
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
  std::optional<std::string> prompt = informedCommandPrompt(shellCommandLine(*command).value_or(*command), reason);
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
