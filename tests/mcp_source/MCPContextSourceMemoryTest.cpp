/*
 * Checks that a source writes to a memory server only under a matching authorization, and believes
 * an answer only if it repeats what was asked. A mutation is built first, then an authorization is
 * issued for exactly that mutation, and both go to commit or reconcile. MemoryRig does this
 * wiring, counts how often the effect was entered and picks the tool calls out of the transport's
 * log. An authorization is spent by its first use, so the tests that use one twice issue it
 * themselves and keep it.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/SystemClock.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "MCPClientTestSupport.hpp"
#include "ScriptedTransport.hpp"

namespace roridud {
namespace {

using testing::ScriptedTransport;

// Has the length of a SHA-256 digest in hex. The source does not have to recompute it here; a
// receipt has to echo it unchanged.
const std::string kDigest(64, 'a');
const JSONValue kSchema = JSONValue::parse(R"({"type":"object"})");
// Computed from the schema the scripted server lists, so an authorization issued with it matches
// the listing. Constants in one file are initialized from top to bottom, so kSchema must stay
// above this line.
const std::string kSchemaDigest = *MCPConnectionSchemaDigest::sha256(kSchema);

// A source over a scripted server that lists the three memory tools, with the tool answers `answer` gives.
struct MemoryRig {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  testing::TestAuthority authority;
  std::shared_ptr<MCPContextSource> source;
  // Set by each test that expects a tool call. If a call arrives while it is unset, std::function
  // throws std::bad_function_call.
  std::function<JSONValue(const ScriptedTransport::Sent&)> answer;
  // Atomic, so the count holds whichever thread runs the commit callback.
  std::atomic<int> entered{0};

  // Both write capabilities are given by default. A test that passes fewer gets a source that must
  // refuse the other kind of mutation.
  explicit MemoryRig(std::set<ContextWriteCapability> capabilities = {ContextWriteCapability::upsertFacts,
                                                                      ContextWriteCapability::deleteRecords}) {
    PersonalContextSourceManifest manifest;
    manifest.sourceID = "mcp.test-local";
    manifest.displayName = "Memory";
    manifest.transport = PersonalContextTransport::stdio;
    manifest.writeCapabilities = std::move(capabilities);
    manifest.timeoutMilliseconds = 150;
    MCPContextConfiguration configuration;
    configuration.writeToolName = "memory.write.v1";
    configuration.deleteToolName = "memory.forget.v1";
    configuration.reconcileToolName = "memory.reconcile.v1";
    source = std::make_shared<MCPContextSource>(OwnerID("owner"), manifest, configuration, transport,
                                                SystemClock::shared());
    // The lambda keeps a pointer to this rig, so the rig must stay where it was built. The atomic
    // member already rules out copying and moving it.
    transport->answer = [this](const ScriptedTransport::Sent& sent) {
      if (sent.method == "initialize") return testing::initializeAnswer();
      if (sent.method == "tools/list") {
        std::string tools;
        // All three tools get the same text for both schemas, equal to kSchema, so kSchemaDigest
        // is right for each of them.
        for (const char* name : {"memory.write.v1", "memory.forget.v1", "memory.reconcile.v1"}) {
          tools += (tools.empty() ? "" : ",") + std::string(R"({"name":")") + name +
                   R"(","inputSchema":{"type":"object"},"outputSchema":{"type":"object"}})";
        }
        return JSONValue::parse(R"({"tools":[)" + tools + "]}");
      }
      return answer(sent);
    };
  }

  // Binds the authorization to the mutation's kind, key, digest and record, and to a digest of its
  // wire arguments made by the binding class. Passing another `inputDigest` gives an authorization
  // for a schema the server does not list.
  std::shared_ptr<MemoryWriteEffectAuthorization> writeAuthority(const ContextSourceMutation& mutation,
                                                                 std::string inputDigest = kSchemaDigest) const {
    const bool forget = mutation.kind == ContextMutationKind::forget;
    return MemoryWriteEffectAuthorization::issue(
        {"mcp.test-local", forget ? "memory.forget.v1" : "memory.write.v1", "grant-write", std::move(inputDigest),
         kSchemaDigest, 1, 1, 1, mutation.kind, mutation.idempotencyKey, mutation.exactDigest, mutation.recordID,
         *MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation))},
        authority.issuer());
  }
  // Names two tools, each with its schema digests: the one that made the write in question, and
  // the reconcile tool that is asked about it.
  std::shared_ptr<MemoryReconcileAuthorization> reconcileAuthority(const ContextSourceMutation& mutation) const {
    const bool forget = mutation.kind == ContextMutationKind::forget;
    return MemoryReconcileAuthorization::issue(
        {"mcp.test-local", "grant-write", 1, 1, 1, mutation.kind, forget ? "memory.forget.v1" : "memory.write.v1",
         kSchemaDigest, kSchemaDigest, "memory.reconcile.v1", kSchemaDigest, kSchemaDigest, mutation.idempotencyKey,
         mutation.exactDigest, mutation.recordID},
        authority.issuer());
  }
  Outcome<ContextMutationReceipt> commit(const ContextSourceMutation& mutation,
                                         std::shared_ptr<MemoryWriteEffectAuthorization> authorization = nullptr) {
    // Without an authorization a fresh and matching one is issued, so a test passes its own only
    // to make it mismatch or to use it again.
    if (!authorization) authorization = writeAuthority(mutation);
    return testing::await(source->commit(mutation, authorization, [this] { ++entered; }));
  }
  // There are three results to tell apart: an error, a success without a receipt when the server
  // proved nothing, and a success with one. No callback is passed, since asking has no effect to
  // enter.
  Outcome<std::optional<ContextMutationReceipt>> reconcile(const ContextSourceMutation& mutation,
                                                           std::shared_ptr<MemoryReconcileAuthorization> authorization = nullptr) {
    if (!authorization) authorization = reconcileAuthority(mutation);
    return testing::await(source->reconcile(mutation, authorization));
  }
  [[nodiscard]] std::vector<ScriptedTransport::Sent> toolCalls() const {
    std::vector<ScriptedTransport::Sent> calls;
    for (auto& sent : transport->sent()) {
      // The log also holds the handshake and the listing, which are left out here.
      if (sent.method == "tools/call") calls.push_back(sent);
    }
    return calls;
  }
};

// Sets only the key and the digest. The kind stays at its default, which is an upsert, and the
// unset fields go out as null.
ContextSourceMutation upsert() {
  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-1";
  mutation.exactDigest = kDigest;
  return mutation;
}
// Shares its key and digest with upsert(), so only the operation and the record id tell the two
// apart.
ContextSourceMutation forgetting(std::string recordID = "memory-7") {
  ContextSourceMutation mutation = upsert();
  mutation.kind = ContextMutationKind::forget;
  mutation.recordID = std::move(recordID);
  return mutation;
}
// structured("{}") gives {"structuredContent":{}}, a well-formed tool answer that proves nothing.
JSONValue structured(const std::string& payload) {
  return JSONValue::parse(R"({"structuredContent":)" + payload + "}");
}

TEST(MCPContextSourceMemory, CommitsOneWriteAndDemandsAnExactReceipt) {
  struct Case {
    const char* name;
    ContextSourceMutation mutation;
    std::string receipt;
    // Empty for the case that must succeed, because the failure text of a success is expected to
    // be empty.
    std::string error;
  };
  // The two echoed members without braces or a trailing comma, so each case can wrap them and
  // append its own.
  const std::string echo = R"("idempotency_key":"proposal-1","exact_digest":")" + kDigest + "\"";
  // Each failing receipt departs from a good one in a single field: the operation, the record id
  // or the key.
  const std::vector<Case> cases = {
      {"a receipt without citation or revision", upsert(), "{" + echo + R"(,"operation":"upsert","record_id":"m1"})", ""},
      {"an upsert echoed for a forget", forgetting(), "{" + echo + R"(,"operation":"upsert","record_id":"memory-7"})",
       "MCP mutation receipt was incomplete."},
      {"an empty record id", upsert(), "{" + echo + R"(,"operation":"upsert","record_id":""})",
       "MCP mutation receipt was incomplete."},
      {"another key", upsert(), R"({"idempotency_key":"other","exact_digest":")" + kDigest +
                                    R"(","operation":"upsert","record_id":"m1"})",
       "MCP mutation receipt was incomplete."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the call log and the effect count start from zero.
    MemoryRig rig;
    rig.answer = [&](const ScriptedTransport::Sent&) { return structured(c.receipt); };
    auto outcome = rig.commit(c.mutation);
    EXPECT_EQ(testing::failureText(outcome), c.error);
    // This holds for the rejected receipts too: the request has left by then, so the server may
    // have written although its receipt is refused.
    EXPECT_EQ(rig.entered.load(), 1) << "the effect was entered before the request left";
    const auto calls = rig.toolCalls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].timeoutMilliseconds, 30'000) << "not the source's 150 ms";
    if (c.error.empty()) {
      const ContextMutationReceipt receipt = std::move(outcome).value();
      // The request carried a null record_id, so "m1" can only come from the server's receipt.
      EXPECT_EQ(receipt.recordID, "m1");
      EXPECT_FALSE(receipt.citation);
      EXPECT_FALSE(receipt.revision);
      // Every one of the ten keys, absent values as null.
      EXPECT_EQ(calls[0].params, JSONValue::parse(R"({"name":"memory.write.v1","arguments":{"idempotency_key":"proposal-1",
          "exact_digest":")" + kDigest + R"(","operation":"upsert","record_id":null,"content":null,"namespace":null,
          "scope":null,"retention":null,"remote_egress":null,"origin_turn_id":null}})"));
    }
  }
  // The handshake before the write derives its deadlines from the source's own timeout.
  MemoryRig rig;
  // The receipt is empty and the commit's result is ignored, because only the deadline of the
  // first request matters below.
  rig.answer = [&](const ScriptedTransport::Sent&) { return structured("{}"); };
  (void)rig.commit(upsert());
  // Twice the manifest's 150 ms, while the tool call itself was given 30,000 ms above.
  EXPECT_EQ(rig.transport->sent().front().timeoutMilliseconds, 300);
}

TEST(MCPContextSourceMemory, RefusesAWriteBeforeItsEffect) {
  {
    // The source may upsert but not delete, and the forget is refused from its own configuration,
    // before any handshake.
    MemoryRig rig({ContextWriteCapability::upsertFacts});
    EXPECT_EQ(testing::failureText(rig.commit(forgetting())), "Context source mcp.test-local is read-only.");
    EXPECT_TRUE(rig.transport->sent().empty()) << "the server is not contacted";
  }
  {
    // Issued for generation 1; the server restarted since.
    MemoryRig rig;
    // Changed before commit() issues its authorization, which still names generation 1, so the two
    // disagree when the write is about to start.
    rig.transport->generation = 2;
    auto outcome = rig.commit(upsert());
    ASSERT_FALSE(outcome.hasValue());
    // The outcome holds its error as an exception pointer, so it is rethrown to check the type.
    EXPECT_THROW(std::rethrow_exception(outcome.error()), MemoryWriteEffectAuthorizationFailure);
    EXPECT_EQ(rig.entered.load(), 0);
  }
  {
    MemoryRig rig;
    // The tool is listed, but its input schema has another digest than the authorized one, so it
    // counts as unavailable. The listing must be fetched to find this out, which is why only tool
    // calls are required to be absent.
    auto outcome = rig.commit(upsert(), rig.writeAuthority(upsert(), std::string(64, 'b')));
    EXPECT_EQ(testing::failureText(outcome), "Configured MCP mutation tool is unavailable.");
    EXPECT_TRUE(rig.toolCalls().empty());
    EXPECT_EQ(rig.entered.load(), 0);
  }
  {
    // One authority, one write.
    MemoryRig rig;
    rig.answer = [&](const ScriptedTransport::Sent&) {
      return structured(R"({"idempotency_key":"proposal-1","exact_digest":")" + kDigest +
                        R"(","operation":"upsert","record_id":"m1"})");
    };
    // Held in a variable, because commit() without one would issue a fresh authorization and the
    // second write would be allowed.
    const auto authorization = rig.writeAuthority(upsert());
    ASSERT_TRUE(rig.commit(upsert(), authorization).hasValue());
    auto again = rig.commit(upsert(), authorization);
    // An exception of another type is not caught here, so it leaves the test body and fails the
    // test.
    try {
      std::rethrow_exception(again.error());
    } catch (const MemoryWriteEffectAuthorizationFailure& failure) {
      EXPECT_EQ(failure.code(), MemoryWriteEffectAuthorizationError::revokedBeforeEffect);
    }
    // The first write is the only one that reached the server.
    EXPECT_EQ(rig.toolCalls().size(), 1U);
  }
}

// A receipt is returned only if the answer says "committed" and its key, digest, operation and
// record fit the mutation. Anything less is a success without a receipt and not an error, so the
// caller still does not know the write's fate.
TEST(MCPContextSourceMemory, ReconcilesOnlyWhatTheServerProves) {
  const std::string echo = R"("idempotency_key":"proposal-1","exact_digest":")" + kDigest + "\"";
  struct Case {
    const char* name;
    ContextSourceMutation mutation;
    std::string answer;
    // Left empty when no receipt may come back.
    std::optional<std::string> recordID;
    std::optional<double> committedAtUnix;
  };
  // The forget asked for memory-7, so an answer about memory-8 proves nothing. The upsert named no
  // record, so the server's own "m9" is accepted.
  const std::vector<Case> cases = {
      {"pending", upsert(), R"({"effect_status":"pending",)" + echo + R"(,"operation":"upsert","record_id":"m1"})", {}, {}},
      {"another digest", upsert(),
       R"({"effect_status":"committed","idempotency_key":"proposal-1","exact_digest":"x","operation":"upsert","record_id":"m1"})",
       {}, {}},
      {"a forget of another record", forgetting(),
       R"({"effect_status":"committed",)" + echo + R"(,"operation":"forget","record_id":"memory-8"})", {}, {}},
      {"an error answer", upsert(), R"({"isError":true})", {}, {}},
      {"an upsert on the server's record", upsert(),
       R"({"effect_status":"committed",)" + echo + R"(,"operation":"upsert","record_id":"m9"})", "m9", {}},
      {"with its commit time", forgetting(),
       R"({"effect_status":"committed",)" + echo +
           R"(,"operation":"forget","record_id":"memory-7","committed_at":"2026-01-02T03:04:05Z"})",
       "memory-7", 1767323045},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRig rig;
    // isError stands beside structuredContent in a tool result and not inside it, so that answer
    // is parsed as it is and not wrapped.
    const JSONValue answer = c.answer.starts_with(R"({"isError")") ? JSONValue::parse(c.answer) : structured(c.answer);
    rig.answer = [&](const ScriptedTransport::Sent&) { return answer; };
    // Taken before the call, as the lower bound for a receipt whose answer gives no commit time.
    const Date before = SystemClock::shared().wallNow();
    auto outcome = rig.reconcile(c.mutation);
    ASSERT_TRUE(outcome.hasValue()) << testing::failureText(outcome);
    const auto receipt = std::move(outcome).value();
    // An ASSERT, because the block below dereferences the expected record id whenever a receipt is
    // there.
    ASSERT_EQ(receipt.has_value(), c.recordID.has_value());
    if (receipt) {
      EXPECT_EQ(receipt->recordID, *c.recordID);
      if (c.committedAtUnix) {
        // 2026-01-02 begins at 1767312000, and 03:04:05 adds 11045 seconds, which gives
        // 1767323045.
        EXPECT_EQ(receipt->committedAt, Date::fromUnixSeconds(*c.committedAtUnix));
      } else {
        // Without "committed_at" the receipt is stamped with a time no earlier than the start of
        // the call.
        EXPECT_GE(receipt->committedAt, before);
      }
    }
    const auto calls = rig.toolCalls();
    ASSERT_EQ(calls.size(), 1U);
    // The operation sent is "reconcile" for upserts and forgets alike.
    EXPECT_EQ(calls[0].params.value().at("arguments").at("operation"), "reconcile");
  }
  // One question per authority.
  MemoryRig rig;
  rig.answer = [&](const ScriptedTransport::Sent&) { return structured("{}"); };
  const auto authorization = rig.reconcileAuthority(upsert());
  // The answer proves nothing, yet the question counts as asked and the authorization is spent.
  ASSERT_TRUE(rig.reconcile(upsert(), authorization).hasValue());
  auto again = rig.reconcile(upsert(), authorization);
  // The second attempt fails with an error, unlike an unproven answer, which is a success without
  // a receipt.
  EXPECT_THROW(std::rethrow_exception(again.error()), MemoryReconcileAuthorizationFailure);
}

}  // namespace
}  // namespace roridud
