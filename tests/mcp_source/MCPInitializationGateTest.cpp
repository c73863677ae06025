/*
 * Runs the gate that initializes an MCP server against a scripted transport, and checks both its
 * outcome and the requests it sent. A case sets the transport's answer function, which plays the
 * server, then asks the gate for capabilities; the transport's record then shows the order, number
 * and timeouts of the requests. The gate remembers the generation it initialized, so each table
 * row starts from a new transport and gate, while the last test keeps one pair and changes the
 * generation under it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/SystemClock.hpp"
#include "mcp/source/MCPInitializationGate.hpp"
#include "MCPClientTestSupport.hpp"
#include "ScriptedTransport.hpp"

namespace roridud {
namespace {

using testing::ScriptedTransport;

// A tools/list page of `names` (each with an input schema), with `extra` members appended.
JSONValue toolPage(const std::vector<std::string>& names, std::string_view extra = "") {
  std::string text = R"({"tools":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names go through the JSON encoder, so a quote inside one cannot break the page. The explicit
    // std::string is needed because two character pointers cannot be added.
    text += (i ? "," : "") + std::string(R"({"name":)") + JSONValue::string(names[i]).encoded() +
            R"(,"inputSchema":{"type":"object"}})";
  }
  // The extra text lands after the array's closing bracket, so it must bring its own leading
  // comma: the name b with ,"nextCursor":"c1" ends as }],"nextCursor":"c1"}.
  return JSONValue::parse(text + "]" + std::string(extra) + "}");
}

// Gives distinct names counted from zero, such as t0 to t256 for a count of 257, so that a long
// list is refused for its size and not for a repeated name.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(std::string(prefix) + std::to_string(i));
  return names;
}

// A transport and a gate that has seen no generation yet. Calls on the same Exchange share what
// the gate remembers, so a second call may send nothing.
struct Exchange {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  MCPInitializationGate gate{SystemClock::shared()};

  // The timeout is the source's own, not the one an initialize request carries: the retry test
  // expects the default 150 to go out as 300.
  Outcome<MCPNegotiatedCapabilities> capabilities(std::int64_t timeout = 150) {
    return testing::await(gate.capabilities(transport, "2025-11-25", timeout));
  }
};

// A wrong protocol version or a malformed capabilities member ends the exchange, while an unusable
// serverInfo only leaves the identity empty and the rest goes on.
TEST(MCPInitializationGate, RecordsWhatTheServerSaysAndRefusesOnlyProtocolBreaches) {
  struct Case {
    const char* name;
    std::string initialize;
    bool succeeds;
    // Empty means that no identity is recorded, which is a valid result when the exchange
    // succeeds.
    std::optional<std::string> identity;
    // Presence decides, not the value: the last row declares resources as null and still counts as
    // having them.
    bool resources;
    bool lists;
  };
  const std::string longVersion(97, '1');
  // An identity is the name and the version joined by a colon, so notes with 1.0 gives notes:1.0.
  // A name that holds a colon, as a:b with 1 would give a:b:1, no longer shows where the name
  // ends, and its row expects no identity.
  const std::vector<Case> cases = {
      {"another version", R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}}})", false, {}, false, false},
      {"capabilities not an object", R"({"protocolVersion":"2025-11-25","capabilities":[]})", false, {}, false, false},
      {"plain identity", R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"notes","version":"1.0"}})",
       true, "notes:1.0", false, true},
      {"no serverInfo", R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}}})", true, {}, false, true},
      {"name with a colon", R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"a:b","version":"1"}})",
       true, {}, false, true},
      {"97-byte version",
       (std::string(R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"n","version":")") +
        longVersion + R"("}})"),
       true, {}, false, true},
      // The review's rule for an identity: no character newer than Unicode 3.2 (U+1F4DD, 6.0) and no format
      // character (U+200B), either of which no review could hold.
      {"a name with a newer character", R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"Notes \ud83d\udcdd","version":"1"}})",
       true, {}, false, true},
      {"a name with a format character", R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"No\u200btes","version":"1"}})",
       true, {}, false, true},
      {"no tools, resources null", R"({"protocolVersion":"2025-11-25","capabilities":{"resources":null}})", true, {},
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange;
    const JSONValue initialize = JSONValue::parse(c.initialize);
    // Any method but initialize gets the tool page, so a tools/list sent where none is due would
    // be answered and then show up in the list of methods.
    exchange.transport->answer = [&](const ScriptedTransport::Sent& sent) {
      return sent.method == "initialize" ? initialize : toolPage({"context.search.v1"});
    };
    auto outcome = exchange.capabilities();
    // This has to be an ASSERT, because the code below takes the value out of the outcome or
    // compares the refusal's text.
    ASSERT_EQ(outcome.hasValue(), c.succeeds) << testing::failureText(outcome);
    if (!c.succeeds) {
      EXPECT_EQ(testing::failureText(outcome), "MCP source returned malformed JSON-RPC.");
      EXPECT_EQ(exchange.transport->methods(), std::vector<std::string>{"initialize"}) << "no notification";
      EXPECT_FALSE(exchange.gate.initializedGeneration());
      continue;
    }
    const MCPNegotiatedCapabilities negotiated = std::move(outcome).value();
    EXPECT_EQ(negotiated.serverIdentity, c.identity);
    EXPECT_EQ(negotiated.resources, c.resources);
    EXPECT_EQ(negotiated.tools.contains("context.search.v1"), c.lists);
    // The comparison is exact and ordered: the notification comes between the two requests, and
    // declaring resources adds no request of its own.
    std::vector<std::string> expected = {"initialize", "notifications/initialized"};
    if (c.lists) expected.push_back("tools/list");
    EXPECT_EQ(exchange.transport->methods(), expected);
  }
}

// A timeout is retried up to three attempts in all, while a server error ends the exchange at the
// first. The timeout of each attempt is bounded too: a source timeout of 150 is raised to 300, and
// one of 5000 is cut to 750.
TEST(MCPInitializationGate, RetriesOnlyTimedOutInitializesWithinItsBudget) {
  struct Case {
    std::int64_t sourceTimeout;
    // How many initialize requests fail before one is answered; the failure field decides the
    // kind, so these need not be timeouts.
    int timeoutsFirst;
    MCPTransportError failure;
    std::size_t attempts;
    std::int64_t attemptTimeout;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {150, 2, MCPTransportError::timedOut, 3, 300, true},
      {5000, 2, MCPTransportError::timedOut, 3, 750, true},
      {150, 3, MCPTransportError::timedOut, 3, 300, false},
      {150, 1, MCPTransportError::serverError, 1, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceTimeout);
    Exchange exchange;
    int failed = 0;
    exchange.transport->answer = [&](const ScriptedTransport::Sent& sent) -> JSONValue {
      // The counter moves only on initialize, since the method is tested first. With 2, the first
      // and second sends see 0 and 1 and fail, and the third sees 2 and is answered; with 3, all
      // three attempts fail.
      if (sent.method == "initialize" && failed++ < c.timeoutsFirst) {
        // The server's own words travel with the failure, and the check below expects them back
        // unchanged.
        if (c.failure == MCPTransportError::serverError) throw MCPTransportFailure(c.failure, "no such method");
        throw MCPTransportFailure(c.failure);
      }
      return sent.method == "initialize" ? testing::initializeAnswer() : toolPage({});
    };
    auto outcome = exchange.capabilities(c.sourceTimeout);
    EXPECT_EQ(outcome.hasValue(), c.succeeds) << testing::failureText(outcome);
    if (!c.succeeds) {
      EXPECT_EQ(testing::failureText(outcome), c.failure == MCPTransportError::timedOut
                                                   ? "MCP request exceeded its configured deadline."
                                                   : "no such method");
    }
    std::vector<std::int64_t> timeouts;
    for (const auto& sent : exchange.transport->sent()) {
      if (sent.method == "initialize") timeouts.push_back(sent.timeoutMilliseconds);
    }
    // With parentheses this is a count and a value, so the first row expects {300, 300, 300};
    // braces would ask for a list of two elements. One comparison thus covers both the number of
    // attempts and the timeout of each.
    EXPECT_EQ(timeouts, std::vector<std::int64_t>(c.attempts, c.attemptTimeout));
  }
}

// The list is bounded by tools in total, by pages and by the form of its cursors. A breach refuses
// the whole list, and the request count shows that the gate stops at the page where it finds the
// breach.
TEST(MCPInitializationGate, BoundsThePagedToolList) {
  struct Case {
    const char* name;
    // Pages count from 1, and params is what the gate sent for that page.
    std::function<JSONValue(int page, const JSONValue& params)> page;
    bool succeeds;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"257 tools on one page", [](int, const JSONValue&) { return toolPage(numbered("t", 257)); }, false, 1},
      {"256 then one more",
       [](int page, const JSONValue&) {
         // Each page is within the bound alone, but 256 and 1 make 257, so the gate has to count
         // across pages.
         return page == 1 ? toolPage(numbered("a", 256), R"(,"nextCursor":"c1")") : toolPage({"b"});
       },
       false, 2},
      {"eight pages still pointing on",
       [](int page, const JSONValue&) {
         // Each page has a new name and a new cursor, t1 with c1 and so on, so neither a duplicate
         // nor a repeated cursor can end the list before the page limit does.
         return toolPage({"t" + std::to_string(page)}, R"(,"nextCursor":"c)" + std::to_string(page) + "\"");
       },
       false, 8},
      {"a cursor repeated", [](int page, const JSONValue&) { return toolPage({"t" + std::to_string(page)}, R"(,"nextCursor":"same")"); },
       false, 2},
      {"a cursor with a line feed", [](int, const JSONValue&) { return toolPage({"t"}, R"(,"nextCursor":"a\nb")"); },
       false, 1},
      {"two pages by cursor",
       [](int page, const JSONValue& params) {
         if (page == 2) {
           // The second request must carry the cursor of the first page and no other member.
           EXPECT_EQ(params, JSONValue::parse(R"({"cursor":"c1"})"));
         }
         return page == 1 ? toolPage({"one"}, R"(,"nextCursor":"c1")") : toolPage({"two"});
       },
       true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange;
    int pages = 0;
    exchange.transport->answer = [&](const ScriptedTransport::Sent& sent) {
      // Every answer but the one to initialize adds a page, so the expected counts hold only while
      // the initialized notification does not ask this function for an answer.
      return sent.method == "initialize" ? testing::initializeAnswer() : c.page(++pages, sent.params);
    };
    auto outcome = exchange.capabilities();
    EXPECT_EQ(outcome.hasValue(), c.succeeds) << testing::failureText(outcome);
    if (!c.succeeds) {
      EXPECT_EQ(testing::failureText(outcome), "MCP source returned malformed JSON-RPC.");
    }
    EXPECT_EQ(static_cast<std::size_t>(pages), c.requests);
  }
}

// One bad tool refuses the whole list, not just itself. Dots, colons, underscores and non-ASCII
// letters pass in a name; a space, a slash, an empty name or a repeated one does not.
TEST(MCPInitializationGate, AcceptsOnlyPlainToolNamesWithSchemas) {
  struct Case {
    const char* tools;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {R"([{"name":"context.search.v1","inputSchema":{}},{"name":"notes:find2","inputSchema":{}}])", true},
      {R"([{"name":"笔记_查找","inputSchema":{}}])", true},
      {R"([{"name":"a b","inputSchema":{}}])", false},
      {R"([{"name":"a/b","inputSchema":{}}])", false},
      {R"([{"name":"","inputSchema":{}}])", false},
      {R"([{"name":"same","inputSchema":{}},{"name":"same","inputSchema":{}}])", false},
      {R"([{"name":"no-schema"}])", false},
      {R"([{"name":"bad-output","inputSchema":{},"outputSchema":[]}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    Exchange exchange;
    const JSONValue page = JSONValue::parse(std::string(R"({"tools":)") + c.tools + "}");
    exchange.transport->answer = [&](const ScriptedTransport::Sent& sent) {
      return sent.method == "initialize" ? testing::initializeAnswer() : page;
    };
    auto outcome = exchange.capabilities();
    EXPECT_EQ(outcome.hasValue(), c.succeeds) << testing::failureText(outcome);
  }
  // Digests: the input schema's always, the output schema's only when declared.
  Exchange exchange;
  exchange.transport->answer = [](const ScriptedTransport::Sent& sent) {
    return sent.method == "initialize"
               ? testing::initializeAnswer()
               : JSONValue::parse(R"({"tools":[{"name":"in","inputSchema":{"type":"object"}},
                                              {"name":"both","inputSchema":{"type":"object"},"outputSchema":{"type":"object"}}]})");
  };
  const auto negotiated = exchange.capabilities().value();
  // The optional is dereferenced on the next line, so the test must stop here if it is empty.
  ASSERT_TRUE(negotiated.tools.at("in").inputSchemaDigest);
  EXPECT_EQ(negotiated.tools.at("in").inputSchemaDigest->size(), 64U);
  EXPECT_FALSE(negotiated.tools.at("in").outputSchemaDigest);
  // Both schemas are the same object, so equal digests show that the digest depends on the schema
  // and not on its role. As the input digest is known to be set, this also proves that the output
  // digest is.
  EXPECT_EQ(negotiated.tools.at("both").outputSchemaDigest, negotiated.tools.at("in").inputSchemaDigest);
}

TEST(MCPInitializationGate, ExchangesOncePerGenerationAndRelistsLive) {
  Exchange exchange;
  exchange.transport->answer = [&](const ScriptedTransport::Sent& sent) {
    return sent.method == "initialize" ? testing::initializeAnswer() : toolPage({"context.search.v1"});
  };
  ASSERT_TRUE(exchange.capabilities().hasValue());
  ASSERT_TRUE(exchange.capabilities().hasValue());
  EXPECT_EQ(exchange.transport->sent().size(), 3U) << "the second call on the same generation sends nothing";
  // The remembered generation is the transport's, which starts at 1 and moves only when the test
  // sets it.
  EXPECT_EQ(exchange.gate.initializedGeneration(), 1U);

  exchange.transport->generation = 2;
  ASSERT_TRUE(exchange.capabilities().hasValue());
  EXPECT_EQ(exchange.transport->sent().size(), 6U) << "a new generation is initialized again";

  // The live form lists the tools again on an initialized generation, and only them.
  auto live = testing::await(exchange.gate.liveCapabilities(exchange.transport, "2025-11-25", 150));
  ASSERT_TRUE(live.hasValue()) << testing::failureText(live);
  EXPECT_EQ(exchange.transport->methods().back(), "tools/list");
  EXPECT_EQ(exchange.transport->sent().size(), 7U);

  // A restart during that listing: refused, and nothing is remembered.
  exchange.transport->answer = [&](const ScriptedTransport::Sent&) {
    // The change happens while the request is being answered, so the gate starts on generation 2
    // and finds 3 when the page arrives. Tools listed across a restart cannot be tied to either
    // generation.
    exchange.transport->generation = 3;
    return toolPage({"context.search.v1"});
  };
  live = testing::await(exchange.gate.liveCapabilities(exchange.transport, "2025-11-25", 150));
  EXPECT_EQ(testing::failureText(live), "MCP generation changed during capability observation.");
  // With generation 2 forgotten as well, the gate no longer counts any generation as initialized.
  EXPECT_FALSE(exchange.gate.initializedGeneration());
}

}  // namespace
}  // namespace roridud
