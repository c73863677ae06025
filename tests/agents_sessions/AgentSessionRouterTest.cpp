/*
 * Checks which session AgentSessionRouter::resolve picks for a prompt, using two tables of prompts
 * and expected results. The first table plays the ways of choosing against each other: a provider,
 * id or title in the prompt, sessions that wait for input, the frontmost title, and the plain list
 * of sessions. The second looks at project titles alone. Where lowercasing is all the folding a
 * row needs, it also runs the row through regular expressions, so router and expressions are held
 * to the same handwritten answer. In both tables explicitlyNamed separates a session the prompt
 * names from one that is merely waiting, frontmost or left over.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/sessions/AgentSessionRouter.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

// Fills only what routing tells sessions apart by; status and the pending fields start neutral, so
// a test that needs a waiting session sets them itself.
AgentSession routedTo(std::string id, std::string title, AgentSource source = AgentSource::codex) {
  return AgentSession{.source = source,
                      .sessionID = std::move(id),
                      .cwd = "/srv/p",
                      .projectTitle = std::move(title),
                      .status = "running",
                      .lastActivity = 0,
                      .pendingRequestID = "",
                      .pendingAction = ""};
}

using Kind = SessionRoute::Kind;

TEST(AgentSessionRouterTest, FirstRuleThatSelectsAnythingWins) {
  const AgentSession codexA = routedTo("0001-alpha-a", "alpha");
  const AgentSession codexB = routedTo("0002-bravo-b", "bravo");
  const AgentSession claude = routedTo("0003-charlie", "charlie", AgentSource::claude);
  // The prompt's a1b2c3d4 is the first eight characters of this id in the other case. The
  // neighbour's id starts a1b2c3d5 and differs only at the eighth, so a match on a shorter prefix
  // would wrongly find both.
  const AgentSession hex = routedTo("A1B2C3D4E5F6", "delta");
  const AgentSession hexNeighbour = routedTo("a1b2c3d5ffff", "echo");
  // Either the status or a pending request id makes a session count as waiting. This one has only
  // the status and the next only the id, so the "yes go ahead" rows cover both ways.
  AgentSession waiting = routedTo("0004-waiting", "foxtrot");
  waiting.status = "waiting_input";
  AgentSession pending = routedTo("0005-pending", "golf");
  pending.pendingRequestID = "req-1";
  AgentSession billing = routedTo("0006-billing", "Billing");

  struct Row {
    const char* prompt;
    std::vector<AgentSession> sessions;
    std::optional<std::string_view> frontmost;
    SessionRouteResolution expected;
  };
  // With no sessions the result is unavailable and not named, even though the prompt says codex. A
  // lone session is unique without being named, so the flag has to be checked along with the
  // route. In xa1b2c3d4 the id prefix sits inside a longer word, names nothing, and leaves both
  // sessions ambiguous.
  const std::vector<Row> rows = {
      {"ask codex to run the tests", {}, std::nullopt, {SessionRoute::unavailable(), false}},
      {"run the tests", {codexA}, std::nullopt, {SessionRoute::unique(codexA), false}},
      {"run the tests", {codexA, codexB}, std::nullopt, {SessionRoute::ambiguous({codexA, codexB}), false}},
      {"ask codex to run the tests",
       {codexA, claude, codexB},
       std::nullopt,
       {SessionRoute::ambiguous({codexA, codexB}), true}},
      {"Claude Code, please look", {codexA, claude}, std::nullopt, {SessionRoute::unique(claude), true}},
      {"tell a1b2c3d4 to stop", {hexNeighbour, hex, codexA}, std::nullopt, {SessionRoute::unique(hex), true}},
      {"tell xa1b2c3d4 to stop", {hex, codexA}, std::nullopt, {SessionRoute::ambiguous({hex, codexA}), false}},
      {"resume 0002-BRAVO-B now", {codexA, codexB}, std::nullopt, {SessionRoute::unique(codexB), true}},
      {"yes go ahead", {codexA, waiting, pending}, std::nullopt, {SessionRoute::ambiguous({waiting, pending}), false}},
      {"yes go ahead", {codexA, pending}, std::nullopt, {SessionRoute::unique(pending), false}},
      // A named session wins over one that waits.
      {"bravo: yes", {codexB, waiting}, std::nullopt, {SessionRoute::unique(codexB), true}},
      {"and the tests", {codexA, billing}, "BILLING", {SessionRoute::unique(billing), false}},
      {"and the tests", {codexA, billing}, "", {SessionRoute::ambiguous({codexA, billing}), false}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AgentSessionRouter::resolve(row.prompt, row.sessions, row.frontmost), row.expected) << row.prompt;
  }
}

// What the project title's patterns say, written as the expressions themselves and run by ICU: the oracle
// the router's literal searches must agree with.
bool titleNamedByExpressions(const std::string& title, const std::string& prompt, bool cjk, std::size_t scalars,
                             std::size_t alphanumerics) {
  // Titles can hold characters that are operators in a pattern, so these are escaped first: c++
  // becomes c\+\+ and matches literally. The loop goes byte by byte, which leaves multi-byte UTF-8
  // characters whole because the escaped characters are all ASCII.
  std::string e;
  for (const char c : title) {
    if (std::string_view("\\*?+[](){}^$|./-").find(c) != std::string_view::npos) e += '\\';
    e += c;
  }
  const auto found = [&](const std::string& pattern) { return Regex(pattern).matches(prompt); };
  // CJK text has no spaces to mark word ends, so a verb before the title or a noun after it must
  // show that it is meant. For titles of up to two scalars 让 and 继续 count only with a noun behind
  // the title: 让支付任务 names 支付, 继续支付吧 does not. The longer 支付系统 is named by 继续支付系统 alone.
  if (cjk) {
    const std::string nouns = "(?:项目|会话|任务)";
    return found("(?:交给|发给|切到|打开)\\s*" + e + nouns + "?") || found(e + "\\s*" + nouns) ||
           (scalars > 2 ? found("(?:让|继续|转到|去做)\\s*" + e + nouns + "?") : found("(?:让|继续)\\s*" + e + nouns));
  }
  // The title must stand as a whole word, so web is not found in webby, nor payments in
  // prepayments.
  if (!found("(?<![a-z0-9])" + e + "(?![a-z0-9])")) return false;
  // Four or more alphanumerics are distinctive enough alone. Shorter titles need a cue word beside
  // them: c++ has one alphanumeric, so "c++ is hard" fails and "switch to c++ project" passes.
  if (alphanumerics >= 4) return true;
  return found("(?:to|for|project|session|thread)\\s+(?:the\\s+)?" + e + "(?![a-z0-9])") ||
         found("(?<![a-z0-9])" + e + "\\s+(?:project|session|thread)(?![a-z0-9])");
}

TEST(AgentSessionRouterTest, ProjectTitlesNameTheirSessionOnlyWhereTheyAreMeant) {
  struct Row {
    const char* title;
    const char* prompt;
    bool named;
    // The folded title as the expressions see it: CJK, its scalars, its alphanumeric scalars.
    const char* folded;
    // These three are written out by hand rather than computed, so the expressions do not depend
    // on the router's own folding or counting.
    bool cjk;
    std::size_t scalars;
    std::size_t alphanumerics;
  };
  const std::vector<Row> rows = {
      {"Web", "continue the web project", true, "web", false, 3, 3},
      {"Web", "switch to web", true, "web", false, 3, 3},
      {"Web", "switch to the\u3000web please", true, "web", false, 3, 3},
      {"Web", "web\tsession, go", true, "web", false, 3, 3},
      {"Web", "the web looks slow", false, "web", false, 3, 3},
      {"Web", "switch to webby", false, "web", false, 3, 3},
      {"Web", "for the webhook project", false, "web", false, 3, 3},
      {"Web", "web sessions", false, "web", false, 3, 3},
      {"Payments", "payments is failing", true, "payments", false, 8, 8},
      {"Payments", "prepayments is failing", false, "payments", false, 8, 8},
      {"Café", "cafe project please", true, "cafe", false, 4, 4},
      {"Café", "CAFÉ needs a fix", true, "cafe", false, 4, 4},
      {"支付", "切到支付项目", true, "支付", true, 2, 2},
      {"支付", "让支付任务", true, "支付", true, 2, 2},
      {"支付", "交给 支付", true, "支付", true, 2, 2},
      {"支付", "支付 会话里有错", true, "支付", true, 2, 2},
      {"支付", "支付出错了", false, "支付", true, 2, 2},
      {"支付", "继续支付吧", false, "支付", true, 2, 2},
      {"支付", "让支付 没问题", false, "支付", true, 2, 2},
      {"支付系统", "继续支付系统", true, "支付系统", true, 4, 4},
      {"支付系统", "去做 支付系统吧", true, "支付系统", true, 4, 4},
      {"支付系统", "支付系统又慢了", false, "支付系统", true, 4, 4},
      {"Billing API", "fix billing now", false, "billing api", false, 11, 10},
      {"X", "switch to x project", false, "x", false, 1, 1},
      {"C++", "switch to c++ project", true, "c++", false, 3, 1},
      {"C++", "c++ is hard", false, "c++", false, 3, 1},
  };
  // Without a second session the titled one would be routed to uniquely whatever the prompt said.
  // The bystander shares neither provider, id nor title with it, so a unique route can only come
  // from the title.
  const AgentSession bystander = routedTo("q9q9q9q9q9q9", "z", AgentSource::claude);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.title) + " / " + row.prompt);
    const AgentSession titled = routedTo("0000-0000", row.title);
    const SessionRouteResolution resolution = AgentSessionRouter::resolve(row.prompt, {bystander, titled});
    EXPECT_EQ(resolution.explicitlyNamed, row.named);
    if (row.named) {
      EXPECT_EQ(resolution.route, SessionRoute::unique(titled));
    }
    // Where folding leaves the texts as they are, and the title is long enough to be tried at all.
    if (text::lowercased(row.prompt) == row.prompt && text::lowercased(row.title) == row.folded && row.scalars >= 2) {
      // The expressions know no minimum length and would accept "switch to x project" for the
      // title X, hence the guard of two scalars. The Café rows are skipped too, since lowercasing
      // keeps the accent that the folded form drops.
      EXPECT_EQ(titleNamedByExpressions(row.folded, row.prompt, row.cjk, row.scalars, row.alphanumerics), row.named);
    }
  }
}

}  // namespace
}  // namespace roridud
