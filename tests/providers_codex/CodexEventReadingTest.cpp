// The pure readings of the app server's messages: typed interaction schemas, event identities and kinds, the
// stable event id (pinned by an independent python3 oracle) and the screened detail.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "providers/codex/CodexAppServerProvider.hpp"
#include "support/OracleOutput.hpp"

namespace roridud {
namespace {

using Provider = CodexAppServerProvider;

JSONValue parsed(const std::string& text) { return JSONValue::parse(text); }

// Builds parameters with exactly one question. The members go inside that question's braces, while
// top lands before "questions" and so has to bring its own trailing comma, as in "extra":1,
// further down.
std::string question(const std::string& members, const std::string& top = "") {
  return R"({"threadId":"t1","turnId":"u1","itemId":"i1",)" + top + R"("questions":[{)" + members + "}]}";
}

// The members follow a fixed set of keys that already offers "accept", so a refused row is refused
// for what the row itself adds. Rows about missing decisions write their JSON out in full.
std::string approval(const std::string& members) {
  return R"({"threadId":"t1","turnId":"u1","itemId":"i1","availableDecisions":["accept","decline"],)" + members + "}";
}

// The labels are numbered, "Option 0", "Option 1" and so on, because equal labels would be refused
// for a reason other than the count.
std::string options(int count) {
  std::string list;
  for (int index = 0; index < count; ++index) {
    list += (index ? "," : "") + std::string(R"({"label":"Option )") + std::to_string(index) + R"(","description":""})";
  }
  return "[" + list + "]";
}

TEST(CodexInteractionSchemas, QuestionsAcceptOnlyTheClosedShape) {
  // The id contains a dot, a colon, a hyphen and an underscore, the punctuation that is accepted.
  // The rows below show that a space or a slash is not.
  const std::string plain = R"("id":"q.1:a-b_c","header":"Pick","question":"Which colour?")";
  struct Case {
    const char* name;
    std::string params;
    bool typed;
  };
  // Limits are tested from both sides where a pair is given: 8 options pass and 9 do not, a
  // question may have 500 characters but not 501, an identifier 128 but not 129. A null for
  // options or autoResolutionMs counts as absent, whereas an unknown key at any level refuses the
  // whole request. An empty header is allowed; an empty question or label is not.
  const Case cases[] = {
      {"plain free-text question", question(plain), true},
      {"null options and null auto resolution", question(plain + R"(,"options":null)", R"("autoResolutionMs":null,)"), true},
      {"eight options", question(plain + R"(,"options":)" + options(8)), true},
      {"nine options", question(plain + R"(,"options":)" + options(9)), false},
      {"two questions", R"({"threadId":"t1","questions":[{)" + plain + "},{" + plain + "}]}", false},
      {"no questions", R"({"threadId":"t1","questions":[]})", false},
      {"stray top-level key", question(plain, R"("extra":1,)"), false},
      {"auto resolution set", question(plain, R"("autoResolutionMs":5000,)"), false},
      {"stray question key", question(plain + R"(,"secret":true)"), false},
      {"labels differing only in case",
       question(plain + R"(,"options":[{"label":"Yes","description":""},{"label":"YES","description":""}])"), false},
      {"option with a stray key", question(plain + R"(,"options":[{"label":"Yes","description":"","value":1}])"), false},
      {"option without description", question(plain + R"(,"options":[{"label":"Yes"}])"), false},
      {"empty option label", question(plain + R"(,"options":[{"label":"","description":""}])"), false},
      {"options not an array", question(plain + R"(,"options":"Yes")"), false},
      {"isOther a string", question(plain + R"(,"isOther":"true")"), false},
      {"empty header allowed", question(R"("id":"q1","header":"","question":"Go?")"), true},
      {"empty question refused", question(R"("id":"q1","header":"H","question":"")"), false},
      {"header of 81 characters", question(R"("id":"q1","header":")" + std::string(81, 'h') + R"(","question":"Go?")"), false},
      {"question of 500 characters", question(R"("id":"q1","header":"","question":")" + std::string(500, 'q') + "\""), true},
      {"question of 501 characters", question(R"("id":"q1","header":"","question":")" + std::string(501, 'q') + "\""), false},
      {"identifier of 128 characters", question(R"("id":")" + std::string(128, 'a') + R"(","header":"","question":"Go?")"), true},
      {"identifier of 129 characters", question(R"("id":")" + std::string(129, 'a') + R"(","header":"","question":"Go?")"), false},
      {"identifier with a space", question(R"("id":"q 1","header":"","question":"Go?")"), false},
      {"identifier with a trailing space", question(R"("id":"q1 ","header":"","question":"Go?")"), false},
      {"identifier with a slash", question(R"("id":"q/1","header":"","question":"Go?")"), false},
      {"numeric identifier", question(R"("id":1,"header":"","question":"Go?")"), false},
      {"params not an object", "[]", false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(Provider::typedQuestionSchema(parsed(entry.params)).has_value(), entry.typed);
    // The general reading chosen by method name must agree with the direct one in each row, so
    // both are checked against the same expectation.
    EXPECT_EQ(Provider::interactionSchema("item/tool/requestUserInput", parsed(entry.params), "/work/project").has_value(), entry.typed);
  }
  // The table only tells whether a schema came back. This case checks that the values are carried
  // over unchanged.
  const auto schema = Provider::typedQuestionSchema(
      parsed(question(plain + R"(,"isOther":true,"options":[{"label":"Red","description":"warm"},{"label":"Blue","description":""}])")));
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->questionID, "q.1:a-b_c");
  EXPECT_EQ(schema->header, "Pick");
  EXPECT_EQ(schema->prompt, "Which colour?");
  EXPECT_TRUE(schema->allowsOther);
  // The parameters say nothing about secrecy, and the absence reads as false.
  EXPECT_FALSE(schema->isSecret);
  ASSERT_EQ(schema->options.size(), 2U);
  EXPECT_EQ(schema->options[0].label, "Red");
  EXPECT_EQ(schema->options[0].description, "warm");
  // The same shape under any other method is no question.
  EXPECT_FALSE(Provider::interactionSchema("item/fileChange/requestApproval", parsed(question(plain)), "/work/project").has_value());
}

TEST(CodexInteractionSchemas, CommandApprovalsOfferOnlyOnePlainCommand) {
  struct Case {
    const char* name;
    std::string params;
    std::optional<std::string> prompt;
  };
  // 80 characters is the longest reason accepted. The next row adds one more "r" to get 81, and
  // then the whole approval is refused instead of the reason being cut.
  const std::string reason80(80, 'r');
  // An expected prompt means the approval is offered, nullopt that it is not. The prompt is the
  // reason, if there is one, then ". Run once: " and the command. For /bin/bash -lc 'touch a.txt'
  // the quoted part is shown, and it has to pass the same checks as a bare command: 'make && make
  // install' is refused with or without the shell around it. A command may have 190 characters,
  // here "echo " with 185 more, but not 191.
  const Case cases[] = {
      {"plain command", approval(R"("command":"ls -la")"), "Run once: ls -la"},
      {"with a reason", approval(R"("command":"ls -la","reason":"List the files")"), "List the files. Run once: ls -la"},
      {"null reason", approval(R"("command":"ls","reason":null)"), "Run once: ls"},
      {"empty reason", approval(R"("command":"ls","reason":"")"), "Run once: ls"},
      {"reason of 80 characters", approval(R"("command":"ls","reason":")" + reason80 + "\""), reason80 + ". Run once: ls"},
      {"reason of 81 characters", approval(R"("command":"ls","reason":")" + reason80 + "r\""), std::nullopt},
      {"numeric reason", approval(R"("command":"ls","reason":3)"), std::nullopt},
      {"null extras and empty amendments",
       approval(R"("command":"ls","cwd":null,"commandActions":null,"proposedExecpolicyAmendment":[],"proposedNetworkPolicyAmendments":null)"),
       "Run once: ls"},
      {"more permissions", approval(R"("command":"ls","additionalPermissions":{"network":true})"), std::nullopt},
      {"network amendment", approval(R"("command":"ls","proposedNetworkPolicyAmendments":[{"host":"x"}])"), std::nullopt},
      // What the app server describes every command with: admitted only in the shape that leaves "accept" as
      // running the one command shown, in the session's own directory, on this machine.
      {"as the app server asks",
       approval(R"("command":"/bin/bash -lc 'touch a.txt'","cwd":"/work/project","environmentId":"local","kind":"command",)"
                R"("commandActions":[{"command":"touch a.txt","type":"unknown"},{"command":"cat b","name":"b","path":"b","type":"read"}],)"
                R"("proposedExecpolicyAmendment":["touch","a.txt"])"),
       "Run once: touch a.txt"},
      // The shell's quoted command line is the command; any other quoting is not taken apart.
      {"command line of another shell", approval(R"("command":"/usr/bin/zsh -c 'git status'")"), "Run once: git status"},
      {"shell running two commands", approval(R"("command":"/bin/bash -lc 'make && make install'")"), std::nullopt},
      {"quote inside the command line", approval(R"("command":"/bin/bash -lc 'echo '''x''''")"), std::nullopt},
      {"command line with a trailing space", approval(R"("command":"/bin/bash -lc 'ls '")"), std::nullopt},
      {"shell without quotes", approval(R"("command":"/bin/bash -lc ls")"), std::nullopt},
      {"empty command line", approval(R"("command":"/bin/bash -lc ''")"), std::nullopt},
      {"session directory spelled loosely", approval(R"("command":"ls","cwd":"/work/./project/")"), "Run once: ls"},
      {"another directory", approval(R"("command":"ls","cwd":"/tmp")"), std::nullopt},
      {"a directory inside the session", approval(R"("command":"ls","cwd":"/work/project/sub")"), std::nullopt},
      {"relative directory", approval(R"("command":"ls","cwd":"project")"), std::nullopt},
      {"directory not a string", approval(R"("command":"ls","cwd":["/work/project"])"), std::nullopt},
      {"another environment", approval(R"("command":"ls","environmentId":"remote-1")"), std::nullopt},
      {"another kind", approval(R"("command":"ls","kind":"network")"), std::nullopt},
      {"unknown command action", approval(R"("command":"ls","commandActions":[{"type":"delete","path":"a"}])"), std::nullopt},
      {"command action with a stray key", approval(R"("command":"ls","commandActions":[{"type":"read","mode":"w"}])"), std::nullopt},
      {"command action of unbounded text",
       approval(R"("command":"ls","commandActions":[{"type":"unknown","command":")" + std::string(4097, 'x') + R"("}])"),
       std::nullopt},
      {"33 command actions", approval(R"("command":"ls","commandActions":[)" + [] {
         std::string list = R"({"type":"unknown"})";
         // One action is there already and the loop adds 32 with a leading comma each, which makes
         // 33. Each of them would be acceptable alone, so it is the number that refuses the
         // request.
         for (int index = 1; index < 33; ++index) list += R"(,{"type":"unknown"})";
         return list;
       }() + "]"), std::nullopt},
      {"policy amendment not of strings", approval(R"("command":"ls","proposedExecpolicyAmendment":[1])"), std::nullopt},
      {"policy amendment not a list", approval(R"("command":"ls","proposedExecpolicyAmendment":"ls")"), std::nullopt},
      {"stray key", approval(R"("command":"ls","risk":"low")"), std::nullopt},
      {"no accept offered", R"({"threadId":"t1","availableDecisions":["decline"],"command":"ls"})", std::nullopt},
      {"no decisions", R"({"threadId":"t1","command":"ls"})", std::nullopt},
      {"command as an array", approval(R"("command":["ls"])"), std::nullopt},
      {"double ampersand", approval(R"("command":"make && make install")"), std::nullopt},
      {"single ampersand", approval(R"("command":"sleep 9 & ls")"), std::nullopt},
      {"double pipe", approval(R"("command":"test -f a || ls")"), std::nullopt},
      {"single pipe", approval(R"("command":"ls | wc -l")"), std::nullopt},
      {"semicolon", approval(R"("command":"cd a; ls")"), std::nullopt},
      {"line break", approval(R"("command":"ls\nrm x")"), std::nullopt},
      {"backquote", approval(R"("command":"echo `id`")"), std::nullopt},
      {"command substitution", approval(R"~("command":"echo $(id)")~"), std::nullopt},
      {"process substitution in", approval(R"("command":"diff <(ls a) b")"), std::nullopt},
      {"process substitution out", approval(R"~("command":"tee >(wc)")~"), std::nullopt},
      {"trailing space", approval(R"("command":"ls ")"), std::nullopt},
      {"empty command", approval(R"("command":"")"), std::nullopt},
      {"command of 190 characters", approval(R"("command":"echo )" + std::string(185, 'x') + "\""),
       "Run once: echo " + std::string(185, 'x')},
      {"command of 191 characters", approval(R"("command":"echo )" + std::string(186, 'x') + "\""), std::nullopt},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The second argument is the session's directory. A cwd has to name the same place once its
    // spelling is normalised: /work/./project/ passes, but the subfolder /work/project/sub does
    // not.
    const auto schema = Provider::modernCommandApprovalSchema(parsed(entry.params), "/work/project");
    // This has to stop the test on a mismatch: if a schema came back where none is expected, the
    // prompt read below would be an empty optional.
    ASSERT_EQ(schema.has_value(), entry.prompt.has_value());
    if (schema) {
      EXPECT_EQ(schema->prompt, *entry.prompt);
      EXPECT_EQ(schema->action, ProviderApprovalAction::commandExecution);
      // An approval that is offered covers one run of the command, whatever else the request
      // listed among its decisions.
      EXPECT_EQ(schema->oneShotDecision, ProviderApprovalOneShotDecision::accept);
    }
  }
  // The whole prompt is bounded too: 240 characters pass, 241 do not.
  const std::string reason(70, 'r');
  // The sum is 70 for the reason, 12 for ". Run once: ", 5 for "echo " and 153 for the rest, 240
  // in all. Reason and command are each within their own limits, so in the next line the one extra
  // character fails on the limit of the whole prompt.
  EXPECT_TRUE(Provider::informedCommandPrompt("echo " + std::string(240 - 70 - 12 - 5, 'x'), reason).has_value());
  EXPECT_FALSE(Provider::informedCommandPrompt("echo " + std::string(241 - 70 - 12 - 5, 'x'), reason).has_value());
}

TEST(CodexEventReading, IdentitiesKindsAndVisibleDetails) {
  struct IdentityCase {
    const char* method;
    const char* params;
    std::optional<std::pair<std::string, std::string>> identity;
  };
  // Thread and turn may be spelled in camel case or with underscores, and if both spellings are
  // present they must agree. A nested turn object is accepted in turn/ methods, where its id must
  // match turnId when both are given; in an item/ method its presence alone refuses the identity.
  // Values that are empty or not strings do not count as ids, and nothing is guessed for them.
  const IdentityCase identities[] = {
      {"item/agentMessage/delta", R"({"threadId":"t","turnId":"u"})", std::pair{"t", "u"}},
      {"item/agentMessage/delta", R"({"thread_id":"t","turn_id":"u"})", std::pair{"t", "u"}},
      {"item/agentMessage/delta", R"({"threadId":"t","thread_id":"t","turnId":"u"})", std::pair{"t", "u"}},
      {"item/agentMessage/delta", R"({"threadId":"t","thread_id":"x","turnId":"u"})", std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":7,"turnId":"u"})", std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","turnId":"u","turn":{"id":"u"}})", std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","turnId":""})", std::nullopt},
      {"item/agentMessage/delta", R"({"turnId":"u"})", std::nullopt},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u"}})", std::pair{"t", "u"}},
      {"turn/completed", R"({"threadId":"t","turnId":"u","turn":{"id":"v"}})", std::nullopt},
      {"turn/completed", R"({"threadId":"t","turnId":"u","turn":{"status":"completed"}})", std::pair{"t", "u"}},
      {"turn/started", R"({"threadId":"t","turn":"u"})", std::nullopt},
      {"turn/started", R"({"threadId":"t","turn":{"id":3}})", std::nullopt},
      {"turn/started", R"({})", std::nullopt},
  };
  for (const IdentityCase& entry : identities) {
    SCOPED_TRACE(std::string(entry.method) + " " + entry.params);
    const auto identity = Provider::eventIdentity(entry.method, parsed(entry.params));
    ASSERT_EQ(identity.has_value(), entry.identity.has_value());
    if (identity) {
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((std::pair{identity->threadID, identity->turnID}), *entry.identity);
    }
  }

  struct KindCase {
    const char* method;
    const char* params;
    std::optional<AgentEventKind> kind;
  };
  // A turn's status is compared without regard to case and may stand in the turn object or at the
  // top level. A completed turn without a status counts as failed, not as completed. An error is
  // progress only if willRetry is the boolean true; the string "true" does not count. Nullopt
  // means that the message gives no event, as for an agent message without text.
  const KindCase kinds[] = {
      {"turn/completed", R"({"turn":{"status":"COMPLETED"}})", AgentEventKind::completed},
      {"turn/completed", R"({"turn":{"status":"Interrupted"}})", AgentEventKind::cancelled},
      {"turn/completed", R"({"turn":{"status":"failed"}})", AgentEventKind::failed},
      {"turn/completed", R"({"turn":{}})", AgentEventKind::failed},
      {"turn/completed", R"({"status":"completed"})", AgentEventKind::completed},
      {"error", R"({"willRetry":true})", AgentEventKind::progress},
      {"error", R"({"willRetry":false})", AgentEventKind::failed},
      {"error", R"({"willRetry":"true"})", AgentEventKind::failed},
      {"error", R"({})", AgentEventKind::failed},
      {"item/completed", R"({"item":{"type":"agentMessage","text":"Done"}})", AgentEventKind::progress},
      {"item/completed", R"({"item":{"type":"agentMessage","text":""}})", std::nullopt},
      {"item/completed", R"({"item":{"type":"commandExecution"}})", std::nullopt},
      {"execCommandApproval", R"({})", AgentEventKind::progress},
      {"thread/started", R"({})", AgentEventKind::started},
      {"item/tool/requestUserInput", R"({})", AgentEventKind::question},
      {"item/commandExecution/requestApproval", R"({})", AgentEventKind::approval},
      {"account/updated", R"({})", std::nullopt},
  };
  for (const KindCase& entry : kinds) {
    SCOPED_TRACE(std::string(entry.method) + " " + entry.params);
    // Here the optional itself is compared, so a kind where none is expected fails as plainly as a
    // wrong kind.
    EXPECT_EQ(Provider::eventKind(entry.method, parsed(entry.params)), entry.kind);
  }

  const std::optional<ProviderInteractionSchema> none;
  EXPECT_EQ(Provider::visibleDetail("item/agentMessage/delta", parsed(R"({"delta":"Hi","message":"no"})"), none), "Hi");
  // A delta that is not a string gives an empty detail. The reading does not fall back to the
  // "message" beside it.
  EXPECT_EQ(Provider::visibleDetail("item/agentMessage/delta", parsed(R"({"delta":5,"message":"no"})"), none), "");
  EXPECT_EQ(Provider::visibleDetail("item/completed", parsed(R"({"item":{"type":"agentMessage","text":"All done"}})"), none),
            "All done");
  // The message nested inside "error" is preferred to the "text" at the top level.
  EXPECT_EQ(Provider::visibleDetail("error", parsed(R"({"error":{"code":1,"message":"Rate limited"},"text":"t"})"), none),
            "Rate limited");
  // The search goes into arrays and passes over entries without usable text: the first item has
  // just a number, so the reason of the second is taken.
  EXPECT_EQ(Provider::visibleDetail("error", parsed(R"({"items":[{"x":1},{"reason":"Later"}]})"), none), "Later");
  // The detail of an approval comes from its schema, so the schema has to be read first, from
  // parameters that qualify for one.
  const auto schema = Provider::interactionSchema("item/commandExecution/requestApproval", parsed(approval(R"("command":"ls")")),
                                                "/work/project");
  EXPECT_EQ(Provider::visibleDetail("item/commandExecution/requestApproval", parsed(R"({"command":"ls"})"), schema),
            "Run once: ls");
  // Without a schema the raw command is not shown. An approval that was refused a schema thus
  // cannot reach the user through its detail.
  EXPECT_EQ(Provider::visibleDetail("item/commandExecution/requestApproval", parsed(R"({"command":"ls"})"), none), "");
}

TEST(CodexEventReading, DetailsAreScreenedBoundedAndTrimmed) {
  // Text over the limit of 120 characters is cut without an ellipsis or other mark, and text of
  // exactly 120 is left as it is.
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", std::string(121, 'a')), std::string(120, 'a'));
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", std::string(120, 'b')), std::string(120, 'b'));
  // The text has 122 characters. Cutting it at 120 leaves 119 letters and one space, and that
  // space is then trimmed, so trimming has to come after the cut as well.
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", std::string(119, 'c') + "  d"), std::string(119, 'c'));
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", "  Working on it \n"), "Working on it");
  // One sensitive command replaces the entire text, including the harmless words around it, with a
  // fixed notice.
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", "Run rm -rf /home/someone/project now"),
            "Sensitive or executable details are available only on the secure text surface.");
  // The notice follows the language of the text: a Chinese sentence with the same kind of command
  // gets the Chinese wording.
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", "请运行 rm -rf /home/someone/project"),
            "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。");
  // A question has to show something, so blank text gets a fixed sentence. An agent message
  // without text stays empty instead, as the next line shows.
  EXPECT_EQ(Provider::safeEventDetail("item/tool/requestUserInput", "   "), "Continue in the exact provider session.");
  EXPECT_EQ(Provider::safeEventDetail("item/agentMessage/delta", ""), "");

  // An agent's text that ends with the summary the prompt asked for reports that summary, and a summary line that
  // gives none is left out: the marker is never shown or spoken.
  const std::string report = "我给演示项目写了说明文档并检查了格式。\nRORIDUD_VOICE_SUMMARY: 已为演示项目加好说明文档";
  // The summary is taken from whole messages and from deltas alike, so the marker does not slip
  // through by way of one method.
  for (const std::string_view method : {"item/completed", "turn/completed", "item/agentMessage/delta"}) {
    EXPECT_EQ(Provider::safeEventDetail(method, report), "已为演示项目加好说明文档") << method;
  }
  // The two adjacent literals form one marker in lower case, which is still recognised. The text
  // before it is kept in place of the rejected summary.
  EXPECT_EQ(Provider::safeEventDetail("item/completed", "Added the notes.\nrori" "dud_voice_summary: 12 files"),
            "Added the notes.");
  // With no text before the marker and nothing behind it, there is nothing to fall back on and the
  // detail is empty.
  EXPECT_EQ(Provider::safeEventDetail("item/completed", "RORIDUD_VOICE_SUMMARY:"), "");
}

// The ids are computed by tools/codex-event-oracle, which shares no code with the provider.
TEST(CodexEventReading, StableEventIdsMatchTheIndependentOracle) {
  const json::Value fixtures = json::Value::parse(testing::oracleOutput(RORIDUD_CODEX_EVENT_ORACLE, ""));
  ASSERT_TRUE(fixtures.is_array());
  // Without a minimum, an oracle that printed an empty list would let the loop below pass without
  // a single comparison.
  ASSERT_GE(fixtures.size(), 8U);
  for (const json::Value& fixture : fixtures) {
    const std::string method = fixture.at("method");
    SCOPED_TRACE(method);
    // A null in the fixture becomes nullopt and not an empty string, so an absent request id or
    // incarnation is handed over as absent.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      return fixture.at(key).is_null() ? std::nullopt : std::optional<std::string>(fixture.at(key).get<std::string>());
    };
    // The parameters are converted from the fixture's JSON type to the one the provider reads;
    // method, request id and incarnation complete the input of the id.
    const std::string id = Provider::stableEventID(method, JSONValue::from(fixture.at("params")), text("requestID"),
                                                   text("incarnation"));
    EXPECT_EQ(id, fixture.at("eventID").get<std::string>());
    // The length is the same for each fixture, however long its parameters are.
    EXPECT_EQ(id.size(), 38U);
  }
}

}  // namespace
}  // namespace roridud
