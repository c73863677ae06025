/*
 * Checks when an admission lets a prepared call go ahead, for context search, memory writes and
 * memory reconciliation, and checks the texts of transport failures. An admission wraps an
 * authorization issued for one server generation; withAdmission compares the outgoing call with it
 * and then runs the body, which in production terms is the moment of sending. An authorization
 * admits one call, so the search and write refusal tables build a new authority and admission per
 * row. The reconciliation test shares one admission instead, and there the order of calls matters:
 * refused attempts come first and must leave it usable.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/ContextSourceError.hpp"
#include "mcp/client/MCPEffectAdmissions.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/policy/MCPTransportError.hpp"
#include "MCPClientTestSupport.hpp"

namespace roridud {
namespace {

using testing::TestAuthority;

// The search admission reads method and params out of a whole JSON-RPC message, so the message is
// built here in full. The query is fixed; tool and method are what the refusal rows vary.
JSONValue searchRequest(const std::string& tool, const std::string& method = "tools/call") {
  return JSONValue::object({{"jsonrpc", JSONValue::string("2.0")},
                            {"id", JSONValue::number(1)},
                            {"method", JSONValue::string(method)},
                            {"params", testing::toolCall(tool, testing::json(R"({"query":"lunch"})"))}});
}

// Whether running the admission ran the body; "" when it did, else the refusal's text.
std::string admitted(const std::function<void(const std::function<void()>&)>& admission) {
  bool ran = false;
  try {
    admission([&] { ran = true; });
  } catch (const std::exception& error) {
    // A refusal has to come before the body. An exception thrown after it ran would mean the
    // request had already gone out.
    EXPECT_FALSE(ran);
    return error.what();
  }
  // An admission that returns quietly without running the body gets a text of its own, so it can
  // be mistaken neither for success nor for a refusal.
  return ran ? "" : "body did not run";
}

TEST(MCPContextSearchAdmission, AdmitsTheAuthorizedToolOnceAtItsGenerationAndRefusesEverythingElse) {
  const std::string inactive = "Typed context.search.v1 authority is inactive.";
  struct Case {
    const char* name;
    JSONValue payload;
    std::uint64_t generation;
    bool cancelled;
    bool current;
  };
  // All rows expect the same sentence, so the name streamed into the expectation is what
  // identifies a failing row. Generation 8 against an authorization for 7 is how a restart looks
  // to the admission.
  const std::vector<Case> refusals = {
      {"another tool", searchRequest("other.search"), 7, false, true},
      {"another method", searchRequest("context.search", "tools/list"), 7, false, true},
      {"a restarted server", searchRequest("context.search"), 8, false, true},
      {"a cancelled task", searchRequest("context.search"), 7, true, true},
      {"a revoked connection", searchRequest("context.search"), 7, false, false},
      {"no params", testing::json(R"({"method":"tools/call"})"), 7, false, true},
  };
  for (const Case& refusal : refusals) {
    TestAuthority authority;
    // Set before the authorization is issued. Issuing happens outside admitted, so a revoked
    // connection has to show itself as a refusal in withAdmission and not as a throw while the
    // admission is built.
    authority.current->store(refusal.current);
    const MCPContextSearchAdmission admission{authority.search("context.search", 7)};
    CancellationSource source;
    // Cancelled before the call starts, so the token is already cancelled when withAdmission first
    // sees it.
    if (refusal.cancelled) source.cancel();
    EXPECT_EQ(admitted([&](const std::function<void()>& body) {
                admission.withAdmission(refusal.payload, refusal.generation, body, source.token());
              }),
              inactive)
        << refusal.name;
  }

  TestAuthority authority;
  const MCPContextSearchAdmission admission{authority.search("context.search", 7)};
  const JSONValue params = testing::toolCall("context.search", testing::json("{}"));
  // Preflight takes the method and params apart, not the whole message. It doesn't use up the
  // authorization: the admission on the next line still succeeds.
  EXPECT_NO_THROW(admission.preflight("tools/call", params, {}));
  // The arguments differ from the ones just preflighted, a lunch query against {}, and the call is
  // admitted all the same. A search authorization holds the caller to the tool, not to its
  // arguments.
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(searchRequest("context.search"), 7, body, {}); }), "");
  // The identical call again. Nothing but the earlier admission can be the reason for this
  // refusal.
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(searchRequest("context.search"), 7, body, {}); }),
            inactive);
  // A search's preflight does not look at the one-shot state: it passes while the authorization is current.
  EXPECT_NO_THROW(admission.preflight("tools/call", params, {}));
  // Being indifferent to the one-shot state doesn't make preflight indifferent to the tool:
  // another name is still refused.
  EXPECT_THROW(admission.preflight("tools/call", testing::toolCall("other", testing::json("{}")), {}),
               ContextSourceError);
}

using testing::rememberLunch;
using testing::writeParams;

// Fixes the generation at 3 for the write tests below, so a call at 3 matches and one at 4 belongs
// to a restarted server.
std::shared_ptr<const MemoryWriteEffectAuthorization> writeAuthorization(const TestAuthority& authority,
                                                                         const ContextSourceMutation& mutation) {
  return testing::writeAuthorization(authority, mutation, 3);
}

TEST(MCPMemoryMutationAdmission, BindsTheExactArgumentsAndEntersTheEffectOnceBeforeTheBody) {
  const std::string before = "revokedBeforeEffect";
  const ContextSourceMutation lunch = rememberLunch();
  // The copy keeps the idempotency key and exact digest and changes the content alone. A check
  // that compared identifiers would let it through; the arguments themselves have to be compared.
  ContextSourceMutation otherContent = lunch;
  otherContent.content = "Lunch with Mei on Saturday.";

  struct Case {
    const char* name;
    JSONValue params;
    std::uint64_t generation;
  };
  // The last two rows carry arguments that can't be read as a valid write. They must end in the
  // ordinary refusal and not in a JSON type error, because admitted compares the exception's text.
  const std::vector<Case> refusals = {
      {"a restarted server", writeParams(lunch), 4},
      {"other content under the same identifiers", writeParams(otherContent), 3},
      {"a numeric record id",
       testing::toolCall("memory.write.v1", testing::json(R"({"operation":"upsert","idempotency_key":"proposal-1",
          "exact_digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","record_id":7})")),
       3},
      {"an unknown operation",
       testing::toolCall("memory.write.v1", testing::json(R"({"operation":"merge","idempotency_key":"proposal-1",
          "exact_digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})")),
       3},
  };
  for (const Case& refusal : refusals) {
    TestAuthority authority;
    int entered = 0;
    const MCPMemoryMutationAdmission admission{writeAuthorization(authority, lunch), [&] { ++entered; }};
    EXPECT_EQ(admitted([&](auto body) { admission.withAdmission("tools/call", refusal.params, refusal.generation, body, {}); }),
              before)
        << refusal.name;
    // A refusal leaves no trace: the callback has not run and the authorization is not marked as
    // entered.
    EXPECT_EQ(entered, 0) << refusal.name;
    EXPECT_FALSE(admission.authorization->entered()) << refusal.name;
  }

  // "record_id": null and a missing "record_id" both bind no record.
  const JSONValue withNull = writeParams(lunch);
  nlohmann::json withoutKey = withNull.value();
  withoutKey["arguments"].erase("record_id");
  // Asks the binding directly, with no authorization involved, so the two spellings are compared
  // by what they bind.
  EXPECT_EQ(MCPMemoryMutationAdmission::wireBinding("tools/call", withNull).recordID, std::nullopt);
  EXPECT_EQ(MCPMemoryMutationAdmission::wireBinding("tools/call", JSONValue::from(withoutKey)).recordID, std::nullopt);

  TestAuthority authority;
  std::vector<std::string> order;
  const MCPMemoryMutationAdmission admission{writeAuthorization(authority, lunch), [&] { order.push_back("entered"); }};
  EXPECT_NO_THROW(admission.preflight("tools/call", writeParams(lunch), {}));
  admission.withAdmission("tools/call", writeParams(lunch), 3, [&] { order.push_back("sent"); }, {});
  // The callback finishes before the body begins, so whatever it records exists before the write
  // can reach the server.
  EXPECT_EQ(order, (std::vector<std::string>{"entered", "sent"}));
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission("tools/call", writeParams(lunch), 3, body, {}); }), before);
  // Unlike a search's preflight, a write's does look at the one-shot state and throws once the
  // effect has been entered.
  EXPECT_THROW(admission.preflight("tools/call", writeParams(lunch), {}), MemoryWriteEffectAuthorizationFailure);

  // A failing callback: nothing is sent, the error reaches the caller, and the effect stays entered.
  TestAuthority failing;
  const MCPMemoryMutationAdmission refused{writeAuthorization(failing, lunch),
                                           [] { throw std::runtime_error("tombstone not written"); }};
  EXPECT_EQ(admitted([&](auto body) { refused.withAdmission("tools/call", writeParams(lunch), 3, body, {}); }),
            "tombstone not written");
  // The failed callback still costs the authorization. As the second call above shows, an entered
  // one admits nothing more, so a retry needs a new authorization.
  EXPECT_TRUE(refused.authorization->entered());
}

TEST(MCPMemoryReconciliationAdmission, BindsTheTargetOfAReconcileCallOnly) {
  TestAuthority authority;
  MemoryReconcileAuthorization::Fields fields;
  fields.sourceID = "mcp.test-local";
  fields.serverGeneration = 2;
  fields.targetEffect = ContextMutationKind::forget;
  fields.reconcileCapabilityName = "memory.reconcile.v1";
  fields.idempotencyKey = "proposal-2";
  fields.exactDigest = std::string(64, 'b');
  fields.recordID = "memory-9";
  const MCPMemoryReconciliationAdmission admission{MemoryReconcileAuthorization::issue(fields, authority.issuer())};
  // The fields sent here agree with the authorization: forget, proposal-2, the digest of 64 b's
  // and memory-9. With the operation as the sole variable, the refusal of "upsert" can have no
  // other cause.
  auto call = [](const char* operation) {
    return JSONValue::object(
        {{"method", JSONValue::string("tools/call")},
         {"params", testing::toolCall("memory.reconcile.v1",
                                      JSONValue::object({{"operation", JSONValue::string(operation)},
                                                         {"target_operation", JSONValue::string("forget")},
                                                         {"idempotency_key", JSONValue::string("proposal-2")},
                                                         {"exact_digest", JSONValue::string(std::string(64, 'b'))},
                                                         {"record_id", JSONValue::string("memory-9")}}))}});
  };
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(call("upsert"), 2, body, {}); }), "inactive");
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(call("reconcile"), 3, body, {}); }), "inactive");
  // Succeeds after two refusals on the same admission, so a wrong operation or generation doesn't
  // use it up. The repeat below is refused because this call did.
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(call("reconcile"), 2, body, {}); }), "");
  EXPECT_EQ(admitted([&](auto body) { admission.withAdmission(call("reconcile"), 2, body, {}); }), "inactive");
}

TEST(MCPTransportError, DescribesEveryCaseWithItsSentenceOrItsOwnText) {
  // Built from the case alone, these failures must give the exact sentence; callers and other
  // tests compare the text.
  const std::vector<std::pair<MCPTransportError, std::string>> sentences = {
      {MCPTransportError::invalidEndpoint, "MCP Streamable HTTP endpoint is not allowed."},
      {MCPTransportError::timedOut, "MCP request exceeded its configured deadline."},
      {MCPTransportError::tooManyPendingRequests, "MCP source has too many pending requests."},
      {MCPTransportError::requestTooLarge, "MCP request exceeded the byte bound."},
      {MCPTransportError::responseTooLarge, "MCP response exceeded the byte bound."},
      {MCPTransportError::malformedResponse, "MCP source returned malformed JSON-RPC."},
  };
  for (const auto& [error, sentence] : sentences) EXPECT_EQ(MCPTransportFailure(error).message(), sentence);
  // A text given at construction comes back unchanged, with no sentence of the case added.
  EXPECT_EQ(MCPTransportFailure(MCPTransportError::unavailable, "gone.").message(), "gone.");
  EXPECT_EQ(MCPTransportFailure(MCPTransportError::serverError, "Unknown tool").message(), "Unknown tool");
}

}  // namespace
}  // namespace roridud
