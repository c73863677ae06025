/*
 * Folds the prompt once, then runs the sessions through up to four selections: those the prompt
 * names, those waiting, those of the frontmost project, and the whole list. The first selection
 * that is not empty goes through `routeOf`, which makes one session a unique route and several an
 * ambiguous one. Just the first selection reports the route as explicitly named. The name tests
 * compare folded text with folded text and work in byte offsets, so both the prompt and the
 * session fields must be folded before they are matched.
 */
#include "agents/sessions/AgentSessionRouter.hpp"

#include <array>
#include <string>

#include "agents/sessions/SessionTextMatching.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {


constexpr std::array<std::string_view, 1> kCodexAliases = {"codex"};
constexpr std::array<std::string_view, 2> kClaudeAliases = {"claude", "claude code"};

constexpr std::array<std::string_view, 5> kContextBefore = {"to", "for", "project", "session", "thread"};
constexpr std::array<std::string_view, 3> kContextAfter = {"project", "session", "thread"};
constexpr std::array<std::string_view, 4> kHandOverVerbs = {"交给", "发给", "切到", "打开"};
constexpr std::array<std::string_view, 4> kContinueVerbs = {"让", "继续", "转到", "去做"};
constexpr std::array<std::string_view, 2> kShortContinueVerbs = {"让", "继续"};
constexpr std::array<std::string_view, 3> kNouns = {"项目", "会话", "任务"};

// Counts scalars, not bytes. Text that cannot be decoded counts as 0, which sends its title down
// the stricter short-title path.
std::size_t alphanumericScalarCount(std::string_view input) {
  std::size_t count = 0;
  if (const auto scalars = text::decodeUtf8(input)) {
    for (const char32_t c : *scalars) count += text::isAlphanumeric(c) ? 1 : 0;
  }
  return count;
}

// "(?:verbs)\s*" + title: some occurrence of the title has one of the verbs before it, white space between.
bool verbBefore(std::string_view prompt, std::string_view title, std::span<const std::string_view> verbs) {
  return session_text::anyOccurrence(prompt, title, [&](std::size_t begin, std::size_t) {
    return session_text::endsWithAny(prompt, session_text::skipSpaceBackward(prompt, begin), verbs);
  });
}

// A title in CJK script names its session only beside a hand-over or continuation verb or a noun: a bare
// mention in a sentence about something else does not.
bool cjkTitleNamed(std::string_view prompt, std::string_view title) {
  if (verbBefore(prompt, title, kHandOverVerbs)) return true;
  // The noun may follow directly or after white space. `startsWithAny` returns a length, so
  // anything above 0 means a noun was found.
  const bool nounAfter = session_text::anyOccurrence(prompt, title, [&](std::size_t, std::size_t end) {
    return session_text::startsWithAny(prompt, session_text::skipSpaceForward(prompt, end), kNouns) > 0;
  });
  if (nounAfter) return true;
  const std::optional<std::u32string> scalars = text::decodeUtf8(title);
  // From three scalars on, the looser continuation verbs are enough: 让 right before 支付系统 names
  // that session.
  if (scalars && scalars->size() > 2) return verbBefore(prompt, title, kContinueVerbs);
  // One or two scalars: only the two short verbs, and a noun right after.
  return session_text::anyOccurrence(prompt, title, [&](std::size_t begin, std::size_t end) {
    return session_text::endsWithAny(prompt, session_text::skipSpaceBackward(prompt, begin), kShortContinueVerbs) &&
           session_text::startsWithAny(prompt, end, kNouns) > 0;
  });
}

// "(?:to|for|project|session|thread)\s+(?:the\s+)?" + title + "(?![a-z0-9])", or
// "(?<![a-z0-9])" + title + "\s+(?:project|session|thread)(?![a-z0-9])".
bool shortTitleInContext(std::string_view prompt, std::string_view title) {
  // Example with "for the web": `begin` is 8 and the space before it moves `head` to 7. The text
  // up to there ends in "the", so `beforeThe` is 4, the next space moves `head` to 3, and "for"
  // ends there.
  const auto contextBefore = [&](std::size_t begin) {
    std::size_t head = session_text::skipSpaceBackward(prompt, begin);
    // No white space was skipped, so the title is joined to what precedes it and the required gap
    // is absent.
    if (head == begin) return false;
    if (session_text::endsWithAny(prompt, head, kContextBefore)) return true;
    if (!prompt.substr(0, head).ends_with("the")) return false;
    const std::size_t beforeThe = head - 3;
    head = session_text::skipSpaceBackward(prompt, beforeThe);
    return head != beforeThe && session_text::endsWithAny(prompt, head, kContextBefore);
  };
  // Example with "web project": `end` is 3, `word` is 4 and the noun's length is 7, so the right
  // boundary is tested at 11. In "web projects" an "s" stands there and the title is refused.
  const auto contextAfter = [&](std::size_t end) {
    const std::size_t word = session_text::skipSpaceForward(prompt, end);
    if (word == end) return false;
    const std::size_t length = session_text::startsWithAny(prompt, word, kContextAfter);
    return length > 0 && session_text::boundedRight(prompt, word + length);
  };
  // Each alternative tests one boundary itself, because the white space its context demands
  // already separates the title on the other side.
  return session_text::anyOccurrence(prompt, title, [&](std::size_t begin, std::size_t end) {
    return (session_text::boundedRight(prompt, end) && contextBefore(begin)) ||
           (session_text::boundedLeft(prompt, begin) && contextAfter(end));
  });
}

// Expects at least one session: an empty list would become an ambiguous route with nothing to
// choose from, so `resolve` checks for emptiness before each call.
SessionRoute routeOf(std::vector<AgentSession> selected) {
  if (selected.size() == 1) return SessionRoute::unique(std::move(selected.front()));
  return SessionRoute::ambiguous(std::move(selected));
}

}  // namespace

// The tests are alternatives, not filters: one hit is enough. A prompt with a provider's name and
// a project title therefore selects that provider's sessions together with the sessions of that
// title.
bool AgentSessionRouter::explicitlyNames(const AgentSession& session, std::string_view prompt) {
  const std::string identifier = session_text::folded(session.sessionID);
  if (session_text::containsBounded(prompt, identifier)) return true;
  // The prefix needs a boundary too. For the identifier "a1b2c3d4e5f6", "a1b2c3d4" matches but
  // "a1b2c3d4e5" does not, because an "e" touches the prefix.
  if (text::graphemeCount(identifier) >= 8 &&
      session_text::containsBounded(prompt, text::graphemePrefix(identifier, 8))) {
    return true;
  }
  const std::span<const std::string_view> aliases =
      session.source == AgentSource::codex ? std::span<const std::string_view>(kCodexAliases) : kClaudeAliases;
  for (const std::string_view alias : aliases) {
    if (session_text::containsBounded(prompt, alias)) return true;
  }

  const std::string title = session_text::folded(session.projectTitle);
  // Drops empty titles and titles of a single character, which would turn up in too many prompts.
  if (text::graphemeCount(title) < 2) return false;
  // Must come before the boundary test, since running CJK text has no spaces to mark where a title
  // starts or ends. A title that mixes scripts takes this path as well.
  if (session_text::holdsCJKScalar(title)) return cjkTitleNamed(prompt, title);
  if (!session_text::containsBounded(prompt, title)) return false;
  // A title of four letters or more is distinctive enough on its own; a shorter one ("web", "ui") must be
  // spoken as a project, session or thread.
  if (alphanumericScalarCount(title) >= 4) return true;
  return shortTitleInContext(prompt, title);
}

SessionRouteResolution AgentSessionRouter::resolve(std::string_view prompt, const std::vector<AgentSession>& sessions,
                                                   std::optional<std::string_view> frontmostProject) {
  if (sessions.empty()) return {SessionRoute::unavailable(), false};
  const std::string foldedPrompt = session_text::folded(prompt);

  std::vector<AgentSession> named;
  for (const AgentSession& session : sessions) {
    if (explicitlyNames(session, foldedPrompt)) named.push_back(session);
  }
  if (!named.empty()) return {routeOf(std::move(named)), true};

  std::vector<AgentSession> waiting;
  for (const AgentSession& session : sessions) {
    // Either sign of waiting is enough, the status or a pending request.
    if (session.status == AgentSession::waitingInputStatus || !session.pendingRequestID.empty()) {
      waiting.push_back(session);
    }
  }
  if (!waiting.empty()) return {routeOf(std::move(waiting)), false};

  if (frontmostProject && !frontmostProject->empty()) {
    const std::string frontmost = text::caseFolded(*frontmostProject);
    std::vector<AgentSession> front;
    for (const AgentSession& session : sessions) {
      // Compares whole titles, not occurrences. If no title equals the frontmost project, control
      // falls through to the full list.
      if (text::canonicallyEqual(text::caseFolded(session.projectTitle), frontmost)) front.push_back(session);
    }
    if (!front.empty()) return {routeOf(std::move(front)), false};
  }
  // Copies the caller's list, which is known not to be empty here, so a lone session still gets a
  // unique route.
  return {routeOf(sessions), false};
}

}  // namespace roridud
