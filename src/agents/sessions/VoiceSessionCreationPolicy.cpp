/*
 * Decides whether spoken text asks for a new agent session and builds the intent for it.
 * Everything passes through `resolveTrustedProject`, which tests the wording first, then looks for
 * the project among the current sessions, and checks the directory last. `reviewProposal` adds
 * conditions on the draft, `revalidate` repeats the resolution later and compares, and
 * `rebindReviewedText` accepts changed text that keeps the provider and project. The intent stores
 * the original prompt because `revalidate` resolves from it again.
 */
#include "agents/sessions/VoiceSessionCreationPolicy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "agents/sessions/SessionTextMatching.hpp"
#include "base/Regex.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"

namespace roridud {

namespace {

// The patterns are written in lower case and expect text from `lowerTrimmed`. The bounded gaps
// keep verb and noun close together, as in "start a codex session".
struct Patterns {
  std::array<Regex, 3> creation{
      Regex(R"(\b(create|start|open|new)\b.{0,24}\b(session|thread)\b)"),
      Regex(R"(\b(new)\b.{0,12}\b(codex|claude)\b.{0,12}\b(session|thread)\b)"),
      Regex(R"((新建|创建|开启|启动).{0,12}(会话|任务|session|thread))"),
  };
  // One negated verb anywhere voids the whole request, even if another part of the prompt asks for
  // a session.
  std::array<Regex, 2> negation{
      Regex(R"(\b(do\s+not|don't|dont|never|without)\b.{0,24}\b(create|start|open)\b)"),
      Regex(R"((不要|别|不许|无需).{0,12}(新建|创建|开启|启动))"),
  };
  Regex codex{R"(\bcodex\b)"};
  Regex claude{R"(\bclaude\b)"};
};

const Patterns& patterns() {
  // Compiled on the first call and shared afterwards; C++ makes this initialization safe across
  // threads.
  static const Patterns compiled;
  return compiled;
}

std::string lowerTrimmed(std::string_view text) { return text::lowercased(text::trimmed(text)); }

bool asksForCreation(std::string_view p) {
  const RegexText searched(p);
  return std::ranges::any_of(patterns().creation, [&](const Regex& r) { return r.matches(searched); });
}

bool negated(std::string_view p) {
  const RegexText searched(p);
  return std::ranges::any_of(patterns().negation, [&](const Regex& r) { return r.matches(searched); });
}

std::optional<AgentSource> namedProvider(std::string_view p) {
  const bool codex = patterns().codex.matches(p);
  const bool claude = patterns().claude.matches(p) || p.find("claude code") != std::string_view::npos;
  // Equal flags mean that neither provider or both were named, and in both cases there is no
  // single answer.
  if (codex == claude) return std::nullopt;
  return codex ? AgentSource::codex : AgentSource::claude;
}

// "/srv/api/" loses its final slash and yields "api". The root "/" is returned whole rather than
// as an empty name.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// A plain ASCII name must stand as its own token ("api" is not in "rapid"); any other name, a Chinese title
// for one, has no such boundary in running text and occurs as a substring.
bool nameOccurs(std::string_view p, std::string_view rawName) {
  const std::string name = lowerTrimmed(rawName);
  // Rejects empty names and the lone "/" of a session in the root directory, which would otherwise
  // occur in many prompts.
  if (text::graphemeCount(name) < 2) return false;
  if (session_text::isPlainAsciiName(name)) return session_text::containsBounded(p, name);
  return p.find(name) != std::string_view::npos;
}

}  // namespace

// Relative paths are refused before the file system is asked. A failed `stat` counts as no
// directory.
bool VoiceSessionCreationPolicy::existingAbsoluteDirectory(const std::string& path) {
  struct stat status{};
  return path.starts_with('/') && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Depends on the path alone, so resolving the same directory again gives the same ID, as the
// comparison in `revalidate` needs.
std::string VoiceSessionCreationPolicy::projectID(std::string_view directory) {
  return "registry_" + crypto::sha256Hex(directory).substr(0, 24);
}

std::optional<VoiceSessionCreationIntent> VoiceSessionCreationPolicy::resolveTrustedProject(
    std::string_view prompt, const std::vector<AgentSession>& sessions, const DirectoryValidator& directoryValidator) {
  const std::string p = lowerTrimmed(prompt);
  if (!asksForCreation(p) || negated(p)) return std::nullopt;
  const std::optional<AgentSource> provider = namedProvider(p);
  if (!provider) return std::nullopt;

  std::vector<const AgentSession*> candidates;
  for (const AgentSession& session : sessions) {
    if (nameOccurs(p, session.projectTitle) || nameOccurs(p, lastPathComponent(session.cwd))) {
      candidates.push_back(&session);
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Refers to the string inside `sessions`, not to a slot of `candidates`, so the sort below does
  // not change which directory it means.
  const std::string& directory = candidates.front()->cwd;
  // Paths are compared as written: "/srv/api" and "/srv/api/" count as two directories, and the
  // request is refused.
  if (std::ranges::any_of(candidates, [&](const AgentSession* s) { return s->cwd != directory; })) return std::nullopt;
  if (!directoryValidator(directory)) return std::nullopt;

  // All candidates share the directory now, so the order only picks the title to show: the
  // longest, then the one with the latest activity, then input order. Of "web" and "web shop" the
  // second wins.
  std::ranges::stable_sort(candidates, [](const AgentSession* a, const AgentSession* b) {
    const std::size_t lengthA = text::graphemeCount(a->projectTitle);
    const std::size_t lengthB = text::graphemeCount(b->projectTitle);
    if (lengthA != lengthB) return lengthA > lengthB;
    return a->lastActivity > b->lastActivity;
  });
  return VoiceSessionCreationIntent{
      .provider = *provider,
      .project = {.projectID = projectID(directory),
                  .projectTitle = candidates.front()->projectTitle,
                  .devicePath = directory},
      .prompt = std::string(prompt),
  };
}

bool VoiceSessionCreationPolicy::revalidate(const VoiceSessionCreationIntent& intent,
                                            const std::vector<AgentSession>& sessions,
                                            const DirectoryValidator& directoryValidator) {
  // Yields false if the project can no longer be resolved, the directory fails its check, or
  // another title now wins the sort.
  return resolveTrustedProject(intent.prompt, sessions, directoryValidator) == intent;
}

std::optional<VoiceSessionCreationIntent> VoiceSessionCreationPolicy::reviewProposal(
    const PromptDraft& draft, const std::vector<AgentSession>& sessions, const DirectoryValidator& directoryValidator) {
  if (!draft.authoritative || !draft.complete || !draft.riskFlags.empty()) return std::nullopt;
  const std::string said = PureVoiceDispatchPolicy::contentNormalized(draft.rawText);
  // The spoken, compiled and suggested texts must agree once normalized, so a draft whose wording
  // was changed on the way is not resolved. Empty speech is refused although three empty texts
  // would agree.
  if (said.empty() || said != PureVoiceDispatchPolicy::contentNormalized(draft.compiledText) ||
      said != PureVoiceDispatchPolicy::contentNormalized(draft.suggestedText)) {
    return std::nullopt;
  }
  return resolveTrustedProject(draft.rawText, sessions, directoryValidator);
}

VoiceSessionCreationReviewDisposition VoiceSessionCreationPolicy::reviewDisposition(
    const PromptDraft& draft, const std::vector<AgentSession>& sessions, const DirectoryValidator& directoryValidator) {
  // Tests the request wording alone. "Don't open a session" still contains "open a session", so it
  // is reported as an invalid request and not as no request.
  if (!asksForCreation(lowerTrimmed(draft.rawText))) return VoiceSessionCreationReviewDisposition::notRequested();
  if (auto intent = reviewProposal(draft, sessions, directoryValidator)) {
    return VoiceSessionCreationReviewDisposition::valid(std::move(*intent));
  }
  return VoiceSessionCreationReviewDisposition::invalidRequest();
}

std::optional<VoiceSessionCreationIntent> VoiceSessionCreationPolicy::rebindReviewedText(
    std::string_view text, const VoiceSessionCreationIntent& reviewed, const std::vector<AgentSession>& sessions,
    const DirectoryValidator& directoryValidator) {
  std::optional<VoiceSessionCreationIntent> intent = resolveTrustedProject(text, sessions, directoryValidator);
  // The prompt itself may differ from the reviewed one, and the returned intent carries the new
  // text.
  if (!intent || intent->provider != reviewed.provider || !(intent->project == reviewed.project)) return std::nullopt;
  return intent;
}

}  // namespace roridud
