/*
 * Checks how an MCP context source searches a scripted server and turns the JSON answer into
 * context hits. `SearchRig` joins a source, its transport and a test authority; a test swaps in an
 * answer, calls `search`, then compares the hits, the failure text or the recorded traffic. A
 * search passes through the initialize and tools/list handshake before its tools/call, so the
 * scripted handler has to answer all of those steps. The authority is bound to the transport's
 * connection generation, which lets tests change the generation or withdraw the grant at a chosen
 * point in that sequence. The last test checks the date parser directly, without a rig.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/SystemClock.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "MCPClientTestSupport.hpp"
#include "ScriptedTransport.hpp"

namespace roridud {
namespace {

using testing::ScriptedTransport;

// Two data classes are declared while the rig's default query asks for "notes" alone, so "work" is
// declared but not requested and "health" is neither. With `citations` false, the source refuses a
// search.
PersonalContextSourceManifest notesManifest(bool citations = true) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = "mcp.test-local";
  manifest.displayName = "Notes";
  manifest.transport = PersonalContextTransport::stdio;
  manifest.readCapabilities = {ContextReadCapability::keywordSearch};
  manifest.trustZone = ContextTrustZone::externalPersonal;
  manifest.dataClasses = {"notes", "work"};
  manifest.supportsCitations = citations;
  manifest.timeoutMilliseconds = 150;
  manifest.retentionPolicy = "kept by the server";
  return manifest;
}

// One source over a scripted server that lists the search tool and answers its call with `searchAnswer`.
struct SearchRig {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  testing::TestAuthority authority;
  std::shared_ptr<MCPContextSource> source;
  // A test may replace this at any time before its search: the transport's handler reads the
  // member at each call, not when the rig is built.
  std::function<JSONValue()> searchAnswer = [] { return JSONValue::parse(R"({"structuredContent":{"results":[]}})"); };

  explicit SearchRig(bool citations = true) {
    MCPContextConfiguration configuration;
    configuration.searchToolName = "context.search.v1";
    source = std::make_shared<MCPContextSource>(OwnerID("owner"), notesManifest(citations), configuration, transport,
                                                SystemClock::shared());
    // The handler keeps a raw `this`, so a rig must stay where it was built and outlive its
    // searches; a copy's transport would still call into the first rig.
    transport->answer = [this](const ScriptedTransport::Sent& sent) {
      if (sent.method == "initialize") return testing::initializeAnswer();
      if (sent.method == "tools/list") {
        return JSONValue::parse(R"({"tools":[{"name":"context.search.v1","inputSchema":{"type":"object"}}]})");
      }
      return searchAnswer();
    };
  }

  // The authority takes the transport's generation as it stands when the search is started, before
  // the handshake runs. A generation change during the handshake therefore leaves this authority
  // bound to the old one.
  Outcome<std::vector<ContextHit>> search(ContextQuery query = {"release train", 5, {"notes"}, {}}) {
    return testing::await(source->retrieve(std::move(query), std::make_shared<ContextRetrievalAuthorization>(),
                                           authority.search("context.search.v1", transport->generation.load()),
                                           CancellationToken{}));
  }
  // Leaves out the handshake messages, so an empty result means that no search reached the server
  // even if the handshake did.
  [[nodiscard]] std::vector<ScriptedTransport::Sent> toolCalls() const {
    std::vector<ScriptedTransport::Sent> calls;
    for (auto& sent : transport->sent()) {
      if (sent.method == "tools/call") calls.push_back(sent);
    }
    return calls;
  }
};

// The caller puts the commas between elements; an empty string gives an empty results array.
std::string results(const std::string& elements) {
  return R"({"structuredContent":{"results":[)" + elements + "]}}";
}
// `extra` is spliced in just before the closing brace, so it must be empty or begin with a comma,
// as in `,"score":7`.
std::string element(std::string_view extra = "") {
  return std::string(R"({"record_id":"r1","text":"The release train leaves on Thursday.","citation":"notes://r1","data_class":"notes")") +
         std::string(extra) + "}";
}

TEST(MCPContextSourceSearch, ReadsAnAnswerStrictlyIntoCitedUntrustedHits) {
  std::string fifty;
  // Builds the largest answer accepted. The elements all carry the record id "r1" and fifty hits
  // are still expected, so repeated ids are not merged.
  for (int i = 0; i < 50; ++i) fifty += (i ? "," : "") + element();
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: succeeds
    std::size_t hits = 0;
  };
  // One bad element fails the whole answer instead of being dropped. In the last case the inner
  // JSON is encoded as a string to sit inside a text item: "not json" is passed over, the image
  // item is passed over although its text would parse, and the third item gives one hit.
  const std::vector<Case> cases = {
      {"fifty results", results(fifty), "", 50},
      {"fifty-one results", results(fifty + "," + element()), "MCP search response had no bounded results."},
      {"no results array", R"({"structuredContent":{"hits":[]}})", "MCP search response had no bounded results."},
      {"an empty text", results(R"({"record_id":"r","text":"","citation":"c","data_class":"notes"})"), "", 1},
      {"an empty citation", results(R"({"record_id":"r","text":"t","citation":"","data_class":"notes"})"),
       "MCP result omitted its mandatory citation."},
      {"no record id", results(R"({"text":"t","citation":"c","data_class":"notes"})"),
       "MCP result omitted its mandatory citation."},
      {"a class the source does not declare", results(R"({"record_id":"r","text":"t","citation":"c","data_class":"health"})"),
       "MCP result omitted or exceeded its requested data class."},
      {"a class not asked for", results(R"({"record_id":"r","text":"t","citation":"c","data_class":"work"})"),
       "MCP result omitted or exceeded its requested data class."},
      {"an error answer", R"({"isError":true,"structuredContent":{"results":[]}})", "MCP search tool returned an error."},
      {"isError not a boolean is ignored", R"({"isError":"yes","structuredContent":{"results":[]}})", "", 0},
      {"not an object", R"([1])", "MCP result was not an object."},
      {"no structured content", R"({"content":[{"type":"text","text":"prose"}]})",
       "MCP result omitted structured content."},
      {"structured content wins over text",
       R"({"structuredContent":{"results":[]},"content":[{"type":"text","text":"{\"results\":[1]}"}]})", "", 0},
      {"the first text that is JSON",
       std::string(R"({"content":[{"type":"text","text":"not json"},{"type":"image","text":"{}"},{"type":"text","text":)") +
           JSONValue::string(std::string(R"({"results":[)") + element() + "]}").encoded() + "}]}",
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRig rig;
    rig.searchAnswer = [&] { return JSONValue::parse(c.answer); };
    auto outcome = rig.search();
    EXPECT_EQ(testing::failureText(outcome), c.error);
    // The comparison above does not stop the test, so the outcome is checked again before its
    // value is taken.
    if (c.error.empty() && outcome.hasValue()) {
      EXPECT_EQ(std::move(outcome).value().size(), c.hits);
    }
  }
}

TEST(MCPContextSourceSearch, MapsEachFieldWithItsFallback) {
  struct Case {
    std::string extra;
    double relevance;
    std::string label;
    std::string provenance;
    bool retrievedFromServer;
    bool validUntil;
  };
  // Scores are clamped to 0 through 1, so 7 becomes 1 and -3 becomes 0, while a score that is
  // absent or a string gives 0. An absent label falls back to the manifest's display name, but an
  // empty one is kept. Dates that do not parse count as absent.
  const std::vector<Case> cases = {
      {R"(,"score":7)", 1, "Notes", "mcp", false, false},
      {R"(,"score":-3)", 0, "Notes", "mcp", false, false},
      {R"(,"score":"0.9","citation_label":"","provenance":7)", 0, "", "mcp", false, false},
      {R"(,"score":0.25,"citation_label":"Diary","provenance":"journal","retrieved_at":"2026-01-02T03:04:05Z","valid_until":"2026-02-01T00:00:00+02:00")",
       0.25, "Diary", "journal", true, true},
      {R"(,"retrieved_at":"yesterday","valid_until":"2026-02-01T00:00:00.5Z")", 0, "Notes", "mcp", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    SearchRig rig;
    rig.searchAnswer = [&] { return JSONValue::parse(results(element(c.extra))); };
    // Taken before the search, as a lower bound for the local time that stands in when the server
    // gives no usable `retrieved_at`.
    const Date before = SystemClock::shared().wallNow();
    auto outcome = rig.search();
    ASSERT_TRUE(outcome.hasValue()) << testing::failureText(outcome);
    const ContextHit hit = std::move(outcome).value().at(0);
    EXPECT_EQ(hit.sourceID, "mcp.test-local");
    EXPECT_EQ(hit.recordID, "r1");
    EXPECT_EQ(hit.citation, (ContextCitation{"mcp.test-local", "r1", "notes://r1", c.label}));
    EXPECT_DOUBLE_EQ(hit.relevance, c.relevance);
    EXPECT_EQ(hit.provenance, c.provenance);
    EXPECT_EQ(hit.policy, UntrustedContextPolicy::canonical());
    if (c.retrievedFromServer) {
      EXPECT_EQ(hit.retrievedAt, Date::fromUnixSeconds(1767323045));
    } else {
      EXPECT_GE(hit.retrievedAt, before);
    }
    EXPECT_EQ(hit.validUntil.has_value(), c.validUntil);
    if (c.validUntil) {
      // Midnight on 1 February at +02:00 is 22:00 UTC on 31 January, so the offset has to be
      // subtracted to reach this value.
      EXPECT_EQ(*hit.validUntil, Date::fromUnixSeconds(1769896800));
    }
  }
}

TEST(MCPContextSourceSearch, SendsOneToolCallWithTheQuerysArguments) {
  SearchRig rig;
  // The classes are given as work, notes and expected on the wire as notes, work. The empty
  // embedding must leave no `query_embedding` key, since the whole params object is compared.
  ASSERT_TRUE(rig.search({"release", 3, {"work", "notes"}, {}}).hasValue());
  ASSERT_TRUE(rig.search({"release", 3, {"notes"}, {0.5, -1}}).hasValue());
  const auto calls = rig.toolCalls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].params, JSONValue::parse(R"({"name":"context.search.v1","arguments":{"query":"release","top_k":3,
                                                   "data_classes":["notes","work"]}})"));
  EXPECT_EQ(calls[1].params.value().at("arguments").at("query_embedding"), JSONValue::parse("[0.5,-1]").value());
  EXPECT_EQ(calls[0].timeoutMilliseconds, 150);
  EXPECT_EQ(rig.transport->methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call",
                                      "tools/call"}))
      << "one handshake for the generation";
}

TEST(MCPContextSourceSearch, RefusesWithoutItsAuthorityAndHidesTransportFailures) {
  {
    // The refusal comes before the handshake, hence no traffic at all.
    SearchRig rig(false);
    EXPECT_EQ(testing::failureText(rig.search()), "Context source mcp.test-local is read-only.");
    EXPECT_TRUE(rig.transport->sent().empty());
  }
  {
    // The server restarts between the handshake and the call: the authorization is for the old generation.
    SearchRig rig;
    // A copy of the rig's handler, needed because the assignment below replaces the original that
    // it still has to call.
    auto list = rig.transport->answer;
    rig.transport->answer = [&](const ScriptedTransport::Sent& sent) {
      if (sent.method == "tools/list") rig.transport->generation = 2;
      return list(sent);
    };
    EXPECT_EQ(testing::failureText(rig.search()), "Typed context.search.v1 authority is inactive.");
    EXPECT_TRUE(rig.toolCalls().empty());
  }
  {
    SearchRig rig;
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not fit `searchAnswer`.
    rig.searchAnswer = []() -> JSONValue { throw MCPTransportFailure(MCPTransportError::timedOut); };
    EXPECT_EQ(testing::failureText(rig.search()), "MCP context source is disconnected.");
  }
  // The grant is revoked while the server works on the search, which then answers or fails.
  for (const bool answers : {true, false}) {
    SearchRig rig;
    rig.searchAnswer = [&rig, answers]() -> JSONValue {
      // Revoked before the server answers or fails, so both runs must report the revocation: a
      // valid result is withheld, and the timeout is not reported as a disconnection. The single
      // tool call shows that the authority is checked again after the call returns.
      rig.authority.current->store(false);
      if (!answers) throw MCPTransportFailure(MCPTransportError::timedOut);
      return JSONValue::parse(results(element()));
    };
    EXPECT_EQ(testing::failureText(rig.search()), "Typed context.search.v1 authority was revoked.") << answers;
    EXPECT_EQ(rig.toolCalls().size(), 1U);
  }
  {
    SearchRig rig;
    // The handshake succeeds but lists no tools, so the search fails on the missing capability
    // although its authority is current.
    rig.transport->answer = [](const ScriptedTransport::Sent& sent) {
      return sent.method == "initialize" ? testing::initializeAnswer() : JSONValue::parse(R"({"tools":[]})");
    };
    EXPECT_EQ(testing::failureText(rig.search()), "MCP search capability is unavailable.");
  }
  {
    // The plain operations never reach the server.
    SearchRig rig;
    // This overload takes no search authority, so it is refused before the handshake; the commit
    // below likewise carries no write authority.
    auto plain = testing::await(rig.source->retrieve({"q", 1, {"notes"}, {}},
                                                     std::make_shared<ContextRetrievalAuthorization>(), {}));
    EXPECT_EQ(testing::failureText(plain), "Typed context.search.v1 authority is inactive.");
    auto write = testing::await(rig.source->commit(ContextSourceMutation{}));
    EXPECT_EQ(testing::failureText(write), "The exact memory write grant is missing, expired, or revoked.");
    EXPECT_TRUE(rig.transport->sent().empty());
  }
  {
    // The manifest declares stdio while the transport reports streamable HTTP, and the constructor
    // rejects the mismatch.
    auto http = std::make_shared<ScriptedTransport>();
    http->transportKind = PersonalContextTransport::streamableHTTP;
    EXPECT_THROW(MCPContextSource(OwnerID("owner"), notesManifest(), {}, http, SystemClock::shared()),
                 ContextSourceError);
  }
}

TEST(MCPContextSourceSearch, ParsesOnlyInternetDateTimes) {
  struct Case {
    const char* text;
    std::optional<double> unixSeconds;
  };
  // The first three texts name the same instant: 05:04:05 at +02:00 and 22:04:05 the evening
  // before at -05:00 are both 03:04:05 UTC. 29 February is accepted in 2024 and refused in 2023.
  // Fractional seconds, a space for the T, a missing zone and an offset without its colon are
  // refused too.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", 1767323045},
      {"2026-01-02T05:04:05+02:00", 1767323045},
      {"2026-01-01T22:04:05-05:00", 1767323045},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05.123Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-13-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05+0200", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = MCPContextSource::parseDate(c.text);
    // Must stop the test on a mismatch, because the expected value is dereferenced below whenever
    // the text parsed.
    ASSERT_EQ(parsed.has_value(), c.unixSeconds.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, Date::fromUnixSeconds(*c.unixSeconds));
    }
  }
}

}  // namespace
}  // namespace roridud
