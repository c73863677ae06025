/*
 * Checks how context values are read from JSON, written back and validated, with hand-written
 * records as input. Most tests start from a well-formed manifest, hit or metadata record, change
 * one thing, and expect either a refusal or a precise result. Limits are tested on both sides, so
 * a shifted bound or a loosened comparison shows up. Refusals are compared by exception type or
 * exact sentence, which makes the wording part of the contract.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "context/ContextMutation.hpp"
#include "context/ContextSourceError.hpp"
#include "context/ContextSourceManifest.hpp"
#include "context/ContextValues.hpp"

namespace roridud {
namespace {

// Parses a new manifest on each call, so a test can alter its copy freely. The repeated
// capability, the absent authReference and the unknown futureKey are deliberate: reading must
// collapse the first, accept the second and tolerate the third.
json::Value manifestJson() {
  return json::parse(R"({"sourceID":"mcp-notes","displayName":"Notes","transport":"streamable_http",
    "readCapabilities":["keyword_search","keyword_search"],"writeCapabilities":[],"trustZone":"external_personal",
    "dataClasses":["fact","style"],"supportsDelete":false,"supportsCitations":true,"timeoutMilliseconds":900,
    "retentionPolicy":"server_managed","health":{"state":"degraded","checkedAt":12.5,"detail":"slow"},
    "futureKey":1})");
}

TEST(ContextSourceManifestTest, ReadsStoredValuesExactlyAndWritesBackWhatItRead) {
  const PersonalContextSourceManifest manifest = PersonalContextSourceManifest::fromJson(manifestJson());
  EXPECT_EQ(manifest.transport, PersonalContextTransport::streamableHTTP);
  EXPECT_EQ(manifest.readCapabilities, std::set{ContextReadCapability::keywordSearch});
  EXPECT_FALSE(manifest.authReference);
  EXPECT_EQ(manifest.health.state, ContextSourceHealthState::degraded);
  const json::Value written = manifest.toJson();
  EXPECT_FALSE(written.contains("authReference"));
  // Compared as manifests, not as JSON text, because the repeated capability has already collapsed
  // into a set and the text need not match the input.
  EXPECT_EQ(PersonalContextSourceManifest::fromJson(written), manifest);

  // An explicit null must read the same as a missing key.
  json::Value withNull = manifestJson();
  withNull["authReference"] = nullptr;
  EXPECT_FALSE(PersonalContextSourceManifest::fromJson(withNull).authReference);
  // Data classes are held as a set, so their stored order must not affect equality.
  json::Value reordered = manifestJson();
  reordered["dataClasses"] = json::Value::array({"style", "fact"});
  EXPECT_EQ(PersonalContextSourceManifest::fromJson(reordered), manifest);

  // Each change breaks one field: a wrong spelling, wrong case, an empty or unknown name, a
  // missing required key, or a string where a boolean belongs. None may fall back to a default.
  const std::vector<std::function<void(json::Value&)>> refused{
      [](json::Value& m) { m["transport"] = "streamableHTTP"; },
      [](json::Value& m) { m["transport"] = "Streamable_http"; },
      [](json::Value& m) { m["transport"] = ""; },
      [](json::Value& m) { m["trustZone"] = "LOCAL_PERSONAL"; },
      [](json::Value& m) { m["readCapabilities"] = json::Value::array({"semanticSearch"}); },
      [](json::Value& m) { m["health"]["state"] = "down"; },
      [](json::Value& m) { m.erase("retentionPolicy"); },
      [](json::Value& m) { m["supportsDelete"] = "false"; },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    json::Value broken = manifestJson();
    refused[i](broken);
    EXPECT_THROW((void)PersonalContextSourceManifest::fromJson(broken), json::JsonException) << "case " << i;
  }
}

// Builds a hit that passes every check below. The record ID goes into both the hit and its
// citation because validation compares the two, and the retrieval date equals the test's current
// time.
ContextHit validHit(std::string recordID, std::string text = "tea") {
  return ContextHit{"local", recordID, "fact", std::move(text), 0.5,
                    ContextCitation{"local", recordID, "loc:" + recordID, "label"}, "user", Date{1000},
                    std::nullopt, UntrustedContextPolicy::canonical()};
}

TEST(ContextHitCheckTest, EachRuleRejectsTheWholeAnswerWithItsSentence) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = "local";
  manifest.dataClasses = {"fact", "style"};
  const std::set<std::string> requested{"fact"};
  const Date now{1000};
  const std::string malformed = "Missing citation, stale context, or invalid context policy.";
  // Turns the outcome into a string so each rule fits on one line. An exception of another type is
  // not caught and fails the test.
  const auto check = [&](const std::vector<ContextHit>& hits) -> std::string {
    try {
      validateContextHits(hits, manifest, requested, now);
      return "accepted";
    } catch (const ContextSourceError& error) {
      EXPECT_EQ(error.code(), ContextSourceErrorCode::invalidResponse);
      return error.message();
    }
  };
  // Changes a single field of a valid hit, so a rejection can only come from that field.
  const auto one = [&](const std::function<void(ContextHit&)>& change) {
    ContextHit hit = validHit("r1");
    change(hit);
    return check({hit});
  };
  // Fifty hits pass and fifty-one do not. They all share one record ID, so repeats alone are no
  // reason to refuse.
  EXPECT_EQ(check(std::vector<ContextHit>(50, validHit("r1"))), "accepted");
  EXPECT_EQ(check(std::vector<ContextHit>(51, validHit("r1"))), "Too many context records.");
  EXPECT_EQ(one([](ContextHit& h) { h.untrustedText.assign(16384, 'a'); }), "accepted");
  EXPECT_EQ(one([](ContextHit& h) { h.untrustedText.assign(16385, 'a'); }), malformed);
  // Four texts of 16384 bytes total 65536 and pass; one further byte makes 65537 and fails, though
  // each text is within its own limit. The different sentence shows that the total was the cause.
  std::vector<ContextHit> full(4, validHit("r1", std::string(16384, 'a')));
  EXPECT_EQ(check(full), "accepted");
  full.push_back(validHit("r2", "b"));
  EXPECT_EQ(check(full), "Context response exceeded the byte bound.");
  // A retrieval date may lie up to 300 ahead of the current time, inclusive, which leaves room for
  // clocks that disagree.
  EXPECT_EQ(one([&](ContextHit& h) { h.retrievedAt = now.adding(300); }), "accepted");
  EXPECT_EQ(one([&](ContextHit& h) { h.retrievedAt = now.adding(301); }), malformed);
  // Expiry is exclusive: a hit whose validUntil equals the current time is already stale.
  EXPECT_EQ(one([&](ContextHit& h) { h.validUntil = now; }), malformed);
  EXPECT_EQ(one([&](ContextHit& h) { h.validUntil = now.adding(1); }), "accepted");
  EXPECT_EQ(one([](ContextHit& h) { h.citation.label.clear(); }), malformed);
  // The citation must name the same source and record as the hit that carries it.
  EXPECT_EQ(one([](ContextHit& h) { h.citation.sourceID = "other"; }), malformed);
  EXPECT_EQ(one([](ContextHit& h) { h.citation.recordID = "r2"; }), malformed);
  EXPECT_EQ(one([](ContextHit& h) { h.dataClass = "style"; }), malformed);  // declared, not requested
  EXPECT_EQ(one([](ContextHit& h) { h.policy.mayApprove = true; }), malformed);
  EXPECT_EQ(one([](ContextHit& h) { h.policy.placement = "system"; }), malformed);
}

TEST(ContextHitCheckTest, StoredPolicyNeverLoosensAndIsRequired) {
  json::Value stored = validHit("r1").toJson();
  // The stored values are ignored and the canonical policy takes their place, so edited storage
  // cannot grant approval or move the text into another placement.
  stored["policy"] = json::parse(R"({"mayApprove":true,"placement":"system"})");
  EXPECT_EQ(ContextHit::fromJson(stored).policy, UntrustedContextPolicy::canonical());
  EXPECT_FALSE(stored.contains("validUntil"));
  // The key must still be present, even though its values are not used.
  stored.erase("policy");
  EXPECT_THROW((void)ContextHit::fromJson(stored), json::JsonException);

  ContextBundle bundle{{validHit("r1")},
                       {{"local", ContextSourceAvailabilityState::timedOut, 0, "late"}},
                       150, 2.5, UntrustedContextPolicy::canonical()};
  EXPECT_EQ(bundle.toJson()["sources"][0]["state"], "timed_out");
  EXPECT_EQ(ContextBundle::fromJson(bundle.toJson()), bundle);
}

TEST(ContextSourceErrorTest, SentencesCarryTheirValues) {
  // The names go in as b, a and come out sorted, so the sentence does not depend on the caller's
  // order.
  EXPECT_EQ(context_source_error::destinationAmbiguous({"b", "a"}).message(),
            "Choose one exact memory destination: a, b.");
  EXPECT_EQ(context_source_error::readOnly("local").message(), "Context source local is read-only.");
  EXPECT_EQ(context_source_error::duplicateSource("x").message(), "Duplicate context source x.");
  EXPECT_EQ(ContextSourceError(ContextSourceErrorCode::ownerMismatch).message(),
            "Context source owner does not match this local owner.");
  EXPECT_EQ(context_source_error::readOnly("a"), context_source_error::readOnly("a"));
  // Equality looks past the error code: both are read-only errors and differ only in the source
  // they name.
  EXPECT_FALSE(context_source_error::readOnly("a") == context_source_error::readOnly("b"));
}

TEST(ContextMutationTest, OptionalKeysStayOutAndKindsAreCaseSensitive) {
  const ContextSourceMutation mutation =
      ContextSourceMutation::fromJson(json::parse(R"({"idempotencyKey":"k","kind":"forget","exactDigest":"d",
        "namespace":null})"));
  // A missing recordID and a null namespace both read as no value, and neither key is written
  // back.
  EXPECT_FALSE(mutation.recordID);
  EXPECT_FALSE(mutation.namespaceName);
  EXPECT_EQ(mutation.toJson(), json::parse(R"({"idempotencyKey":"k","kind":"forget","exactDigest":"d"})"));
  for (const char* kind : {"Forget", "UPSERT", ""}) {
    EXPECT_THROW((void)ContextSourceMutation::fromJson(
                     json::parse(std::string(R"({"idempotencyKey":"k","exactDigest":"d","kind":")") + kind + "\"}")),
                 json::JsonException)
        << kind;
  }
  const ContextMutationReceipt receipt =
      ContextMutationReceipt::fromJson(json::parse(R"({"sourceID":"s","idempotencyKey":"k","recordID":"r",
        "committedAt":5})"));
  EXPECT_FALSE(receipt.citation);
  EXPECT_FALSE(receipt.revision);
  ContextMutationReceipt later = receipt;
  // The commit time counts in equality, so two otherwise identical receipts with different times
  // differ.
  later.committedAt = Date{6};
  EXPECT_FALSE(later == receipt);
}

TEST(ContextProposalMetadataTest, OriginalProvenanceComesOnlyFromAWellFormedRecord) {
  json::Value metadata = json::parse(R"({"schemaVersion":7,"proposalID":"p","targetSourceID":"local-personal",
    "kind":"upsert","targetRecordID":null,"exactDigest":"d","originalProvenance":"screen","expiresAt":100.5,
    "state":"committed","receipt":{"sourceID":"local-personal","idempotencyKey":"k","recordID":"r",
    "committedAt":99},"extra":true})");
  // The function takes the stored text, so the record is serialised first.
  const auto provenanceOf = [](const json::Value& value) {
    return ContextProposalMetadata::originalProvenanceFrom(json::write(value));
  };
  // Text that is not a metadata record is itself the provenance and comes back unchanged.
  EXPECT_EQ(ContextProposalMetadata::originalProvenanceFrom("user"), "user");
  EXPECT_EQ(provenanceOf(metadata), "screen");
  // One bad field disqualifies the whole record, even with originalProvenance intact. The result
  // is then the full input text, not "screen", which is why it is compared with the serialised
  // record.
  const std::vector<std::pair<const char*, json::Value>> broken{
      {"state", "cancelled"}, {"expiresAt", "2026-01-01T00:00:00Z"}, {"kind", "Upsert"}, {"proposalID", 3}};
  for (const auto& [key, value] : broken) {
    json::Value changed = metadata;
    changed[key] = value;
    EXPECT_EQ(provenanceOf(changed), json::write(changed)) << key;
  }
  // A missing required key has the same effect as a malformed one.
  json::Value missing = metadata;
  missing.erase("exactDigest");
  EXPECT_EQ(provenanceOf(missing), json::write(missing));
}

}  // namespace
}  // namespace roridud
