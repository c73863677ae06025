/*
 * Checks how context hits and source rows are sealed into an evidence snapshot, and what the
 * snapshot gives out afterwards. Scripted identifiers make sealing repeatable, so documents,
 * digests and projections can be compared with those of an oracle program. Refusals are compared
 * by message through one helper that turns the thrown error into text. The last test reads a
 * sealed snapshot as the wrong owner, at the wrong epoch and after its stored text was changed.
 * Identifiers are drawn in a fixed order (snapshot, rows, hits), and several expectations depend
 * on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "context/ContextEvidenceSnapshot.hpp"
#include "support/OracleOutput.hpp"

namespace roridud {

// Reads a sealed snapshot's rows, and alters its stored content as memory corruption or a bad edit would.
struct ContextEvidenceSnapshotTampering {
  // The canonical document takes the rows in their stored form, identifiers included, and the
  // oracle comparison passes them from here.
  static const std::vector<ContextEvidenceLocalSourceAvailability>& rows(const ContextEvidenceSnapshot& snapshot) {
    return snapshot.localSourcesStorage_;
  }
  // Leaves the digest as it was, so text and digest no longer agree. The snapshot needs at least
  // one item, or at(0) throws.
  static void changeText(ContextEvidenceSnapshot& snapshot, std::string text) {
    snapshot.localItemsStorage_.at(0).hit.untrustedText = std::move(text);
  }
};

namespace {

namespace fail = context_evidence_snapshot_error;
using RowState = ContextSourceAvailabilityState;
using Kind = ContextEvidenceOpaqueIDKind;

// The half second is exact in binary floating point, so it survives the conversion without
// rounding.
const Date kRetrieved = Date::fromUnixSeconds(1765000000.5);

// Hit and citation name the same source and record, and the locator is built from both: source "a"
// with record "r1" gives "note/a/r1". Hits with different records therefore differ in locator too,
// unless a case changes it.
ContextHit evidenceHit(std::string source, std::string record, std::string text = "A note") {
  ContextHit hit{source, record, "fact", std::move(text), 0.75,
                 ContextCitation{source, record, "note/" + source + "/" + record, "Note"}, "user", kRetrieved,
                 std::nullopt, UntrustedContextPolicy::canonical()};
  return hit;
}

// The default count of 4 covers the cases with up to four hits of a source; an available row may
// not count fewer than its hits.
ContextSourceAvailability rowOf(std::string source, std::int64_t count = 4, RowState state = RowState::available) {
  return {std::move(source), state, count, ""};
}

// Hands out the given identifiers in order, then numbered ones of the kind asked for; counts every draw.
struct ScriptedIDs {
  // With no list given, the first draw is the kind's prefix, 31 zeros and a 1. Given identifiers
  // are returned whatever kind was asked for, which lets a test supply one of the wrong kind.
  std::vector<std::string> given;
  std::size_t drawn = 0;
  // The returned source points back at this object, which must stay alive and in place while
  // sealing draws from it.
  ContextEvidenceOpaqueIDSource source() {
    return {[this](Kind kind) {
      const std::size_t n = drawn++;
      if (n < given.size()) return given[n];
      // 32 hexadecimal digits and the terminating zero.
      char digits[33];
      std::snprintf(digits, sizeof digits, "%032zx", n + 1);
      return std::string(opaqueIDPrefix(kind)) + digits;
    }};
  }
};

// Each call starts a new identifier script, so equal input gives equal identifiers from one call
// to the next. The owner is fixed as "owner-1", which the access checks later rely on.
ContextEvidenceSnapshot seal(std::vector<ContextHit> hits, std::vector<ContextSourceAvailability> rows,
                             std::uint64_t epoch = 7) {
  ScriptedIDs ids;
  return ContextEvidenceSnapshot::seal("owner-1", epoch, std::move(hits), std::move(rows), ids.source());
}

// Gives "sealed" whenever the callable returns normally, also when it merely reads a snapshot.
// Exceptions of other types pass through and fail the test.
std::string refusal(const std::function<void()>& sealing) {
  try {
    sealing();
  } catch (const ContextEvidenceSnapshotError& error) {
    return error.message();
  }
  return "sealed";
}

const json::Value& oracle() {
  // A function-local static, so the oracle's output is fetched and parsed on first use and shared
  // afterwards.
  static const json::Value fixtures =
      json::parse(testing::oracleOutput(RORIDUD_CONTEXT_ORACLE, ""), {.mode = json::ParseMode::strict});
  return fixtures;
}

// The policy is the canonical one and not read from the fixture, so the oracle's snapshots cover
// no other policy.
ContextHit hitFromOracle(const json::Value& h) {
  ContextHit hit{h.at("source_id"),
                 h.at("record_id"),
                 h.at("data_class"),
                 h.at("untrusted_text"),
                 h.at("relevance").get<double>(),
                 ContextCitation{h.at("citation").at("source_id"), h.at("citation").at("record_id"),
                                 h.at("citation").at("locator"), h.at("citation").at("label")},
                 h.at("provenance"),
                 Date::fromUnixSeconds(h.at("retrieved_at_unix").get<double>()),
                 std::nullopt,
                 UntrustedContextPolicy::canonical()};
  // A JSON null means no expiry and leaves validUntil empty.
  if (!h.at("valid_until_unix").is_null()) hit.validUntil = Date::fromUnixSeconds(h.at("valid_until_unix").get<double>());
  return hit;
}

TEST(ContextEvidenceSnapshotTest, TheCanonicalDocumentDigestAndProjectionAgreeWithTheOracle) {
  for (const json::Value& fixture : oracle().at("snapshots")) {
    SCOPED_TRACE(fixture.at("name").get<std::string>());
    std::vector<ContextHit> hits;
    for (const json::Value& h : fixture.at("hits")) hits.push_back(hitFromOracle(h));
    std::vector<ContextSourceAvailability> rows;
    for (const json::Value& r : fixture.at("rows")) {
      rows.push_back({r.at("source_id"), *fromRawValue<RowState>(r.at("state").get<std::string>()),
                      r.at("result_count").get<std::int64_t>(), r.at("detail")});
    }
    // The fixture lists the identifiers in drawing order; a different order in seal would attach
    // them to other rows or hits and change the document.
    ScriptedIDs ids{fixture.at("ids").get<std::vector<std::string>>()};
    const std::string owner = fixture.at("owner_id");
    const auto epoch = fixture.at("privacy_epoch").get<std::uint64_t>();
    const ContextEvidenceSnapshot snapshot = ContextEvidenceSnapshot::seal(owner, epoch, hits, rows, ids.source());
    // One draw for the snapshot, one per row and one per hit: two rows and three hits make six.
    EXPECT_EQ(ids.drawn, 1 + rows.size() + hits.size());

    const std::vector<ContextEvidenceLocalItem> items = snapshot.localItems(owner, epoch);
    const ContextEvidenceGatewayProjection projection = snapshot.gatewayProjection(owner, epoch);
    // The document is rebuilt from what the snapshot hands out and stores, so this also checks
    // that the items come back in canonical order.
    EXPECT_EQ(ContextEvidenceSnapshot::canonicalDocument(snapshot.snapshotID(), owner, epoch, items,
                                                         ContextEvidenceSnapshotTampering::rows(snapshot)),
              fixture.at("document").get<std::string>());
    EXPECT_EQ(snapshot.canonicalDigest(), fixture.at("digest").get<std::string>());
    // Slashes stay unescaped because the texts are compared byte for byte with the oracle's.
    EXPECT_EQ(json::write(projection.toJson(), {.escapeSlashes = false}), fixture.at("projection").get<std::string>());
    // Reversed inputs seal to the same snapshot.
    std::ranges::reverse(hits);
    std::ranges::reverse(rows);
    // A second script is needed since the first has used up its list. The result can be equal only
    // if seal orders its input before it assigns identifiers.
    ScriptedIDs again{fixture.at("ids").get<std::vector<std::string>>()};
    EXPECT_EQ(ContextEvidenceSnapshot::seal(owner, epoch, hits, rows, again.source()), snapshot);
  }
}

TEST(ContextEvidenceSnapshotTest, SealingRefusesTheFirstRuleTheInputBreaks) {
  // Makes n rows named s0, s1 and so on, whatever n is, each with the default count of 4.
  const auto sixteenRows = [](std::size_t n) {
    std::vector<ContextSourceAvailability> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back(rowOf("s" + std::to_string(i)));
    return rows;
  };
  // Changes one field of an otherwise acceptable hit with a matching row, so the refusal can come
  // from that change alone. The change is captured by value because the returned callable runs
  // after this function has ended.
  const auto withHit = [](std::function<void(ContextHit&)> change) {
    return [change] {
      ContextHit hit = evidenceHit("a", "r1");
      change(hit);
      (void)seal({hit}, {rowOf("a")});
    };
  };
  const std::string bigText(8000, 'x');
  // Some inputs break several rules, and the expected message tells which is checked first. The 21
  // hits are copies of one record, yet the size is reported, not the duplicate. The record sealed
  // twice also repeats its locator, yet the record is named. Bounds come with both sides where
  // shown: epoch 2^53 - 1 seals and 2^53 does not, a row counts 50 but not 51. "cafe" with a
  // combining accent fails because it is not in composed form.
  const struct {
    const char* name;
    std::function<void()> sealing;
    std::string expected;
  } cases[] = {
      {"nothing at all", [] { (void)seal({}, {}); }, "sealed"},
      {"the largest epoch", [] { (void)seal({}, {}, (std::uint64_t{1} << 53) - 1); }, "sealed"},
      {"an epoch past it", [] { (void)seal({}, {}, std::uint64_t{1} << 53); }, "privacy_epoch is invalid."},
      {"an empty owner",
       [] {
         // Calls the class directly, as the helper cannot pass another owner.
         ScriptedIDs ids;
         (void)ContextEvidenceSnapshot::seal("", 1, {}, {}, ids.source());
       },
       "owner_id cannot be empty."},
      {"five rows", [&] { (void)seal({}, sixteenRows(5)); }, "source_availability exceeds its bounded size."},
      {"21 hits",
       [] { (void)seal(std::vector<ContextHit>(21, evidenceHit("a", "r")), {rowOf("a")}); },
       "evidence exceeds its bounded size."},
      {"two rows of one source", [] { (void)seal({}, {rowOf("a"), rowOf("a")}); },
       "source_availability.source_id contains a duplicate value."},
      {"a hit without its row", [] { (void)seal({evidenceHit("b", "r1")}, {rowOf("a")}); },
       "Every evidence item must have an exact source availability record."},
      {"one record twice", [] { (void)seal({evidenceHit("a", "r1"), evidenceHit("a", "r1", "Another")}, {rowOf("a")}); },
       "evidence.source_record contains a duplicate value."},
      {"one locator in two sources",
       [] {
         // Source "b" keeps its own record and citation source; just the locator is borrowed from
         // "a", so no earlier rule applies.
         ContextHit other = evidenceHit("b", "r1");
         other.citation.locator = "note/a/r1";
         (void)seal({evidenceHit("a", "r1"), other}, {rowOf("a"), rowOf("b")});
       },
       "evidence.citation contains a duplicate value."},
      {"five hits of one source",
       [] {
         // Five distinct records with a row that counts 5, so neither the duplicate rules nor the
         // row's count can be what refuses them.
         std::vector<ContextHit> hits;
         for (int i = 0; i < 5; ++i) hits.push_back(evidenceHit("a", "r" + std::to_string(i)));
         (void)seal(hits, {rowOf("a", 5)});
       },
       "evidence.per_source exceeds its bounded size."},
      {"nine texts of 8,000 bytes",
       [&] {
         // Three hits in each of three sources stay under the per-source bound, so the total of
         // 72,000 bytes is what refuses them.
         std::vector<ContextHit> hits;
         for (int i = 0; i < 9; ++i) hits.push_back(evidenceHit("s" + std::to_string(i % 3), "r" + std::to_string(i), bigText));
         (void)seal(hits, sixteenRows(3));
       },
       "evidence.untrusted_text.total exceeds its bounded size."},
      {"eight texts of 8,000 bytes",
       [&] {
         // The counterpart that passes: 64,000 bytes in all, four hits in each of two sources,
         // which also shows that four per source are allowed.
         std::vector<ContextHit> hits;
         for (int i = 0; i < 8; ++i) hits.push_back(evidenceHit("s" + std::to_string(i % 2), "r" + std::to_string(i), bigText));
         (void)seal(hits, sixteenRows(2));
       },
       "sealed"},
      {"a carriage return", withHit([](ContextHit& h) { h.untrustedText = "a\rb"; }), "evidence.untrusted_text is invalid."},
      {"a tab", withHit([](ContextHit& h) { h.untrustedText = "a\tb"; }), "evidence.untrusted_text is invalid."},
      {"a trailing line feed", withHit([](ContextHit& h) { h.untrustedText = "ab\n"; }),
       "evidence.untrusted_text is invalid."},
      {"a byte-order mark", withHit([](ContextHit& h) { h.untrustedText = "a\uFEFFb"; }),
       "evidence.untrusted_text is invalid."},
      {"a decomposed accent", withHit([](ContextHit& h) { h.untrustedText = "cafe\u0301"; }),
       "evidence.untrusted_text is invalid."},
      {"an inner line feed", withHit([](ContextHit& h) { h.untrustedText = "a\nb"; }), "sealed"},
      {"an empty provenance", withHit([](ContextHit& h) { h.provenance.clear(); }), "sealed"},
      {"an empty label", withHit([](ContextHit& h) { h.citation.label.clear(); }),
       "evidence.citation.label cannot be empty."},
      {"a citation of another record", withHit([](ContextHit& h) { h.citation.recordID = "r2"; }),
       "evidence.citation is invalid."},
      {"valid until its retrieval", withHit([](ContextHit& h) { h.validUntil = h.retrievedAt; }),
       "evidence.valid_until is invalid."},
      {"valid until a past moment after it", withHit([](ContextHit& h) { h.validUntil = h.retrievedAt.adding(1); }),
       "sealed"},
      {"a policy that may approve", withHit([](ContextHit& h) { h.policy.mayApprove = true; }),
       "evidence.policy is invalid."},
      {"an unavailable row that counts", [] { (void)seal({}, {rowOf("a", 3, RowState::unavailable)}); },
       "source_availability.result_count is invalid."},
      {"an available row counting fewer than its hits",
       [] { (void)seal({evidenceHit("a", "r1"), evidenceHit("a", "r2")}, {rowOf("a", 1)}); },
       "source_availability.result_count is invalid."},
      {"a row of 50 without hits", [] { (void)seal({}, {rowOf("a", 50)}); }, "sealed"},
      {"a row of 51", [] { (void)seal({}, {rowOf("a", 51)}); }, "source_availability.result_count is invalid."},
      {"a row of -1", [] { (void)seal({}, {rowOf("a", -1)}); }, "source_availability.result_count is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.sealing), c.expected);
  }
}

TEST(ContextEvidenceSnapshotTest, EveryIdentifierDrawnMustBeOpaqueAndNew) {
  // Sealing one row and two hits draws four identifiers: snapshot, row, hit, hit. A shorter list
  // is continued with numbered ones, so a refusal is due to those given.
  const auto sealedWith = [](std::vector<std::string> given) {
    return refusal([&] {
      ScriptedIDs ids{std::move(given)};
      (void)ContextEvidenceSnapshot::seal("owner-1", 1, {evidenceHit("a", "r1"), evidenceHit("a", "r2")}, {rowOf("a")},
                                          ids.source());
    });
  };
  const std::string snap = "ctxsnap_0123456789abcdef", src = "ctxsrc_0123456789abcdef";
  // Upper-case digits are refused, and so are 15 digits where 16 pass. In the third check the
  // second draw is for a row, and an evidence prefix there is refused although its digits are well
  // formed.
  EXPECT_EQ(sealedWith({"ctxsnap_0123456789ABCDEF"}), "opaque_id is invalid.");
  EXPECT_EQ(sealedWith({"ctxsnap_0123456789abcde"}), "opaque_id is invalid.");
  EXPECT_EQ(sealedWith({snap, "ctxev_0123456789abcdef"}), "opaque_id is invalid.");
  EXPECT_EQ(sealedWith({snap, src, "ctxev_0123456789abcdef", "ctxev_0123456789abcdef"}),
            "opaque_id contains a duplicate value.");
  // Differs from the duplicate above in its last digit, which is enough to be new.
  EXPECT_EQ(sealedWith({snap, src, "ctxev_0123456789abcdef", "ctxev_0123456789abcde0"}), "sealed");

  // The host's identifiers: a fresh UUID's 32 lowercase digits behind each prefix.
  const ContextEvidenceOpaqueIDSource host = ContextEvidenceOpaqueIDSource::hostRandom();
  const ContextEvidenceSnapshot one =
      ContextEvidenceSnapshot::seal("owner-1", 1, {evidenceHit("a", "r1")}, {rowOf("a")}, host);
  const ContextEvidenceSnapshot two =
      ContextEvidenceSnapshot::seal("owner-1", 1, {evidenceHit("a", "r1")}, {rowOf("a")}, host);
  const ContextEvidenceGatewayProjection first = one.gatewayProjection("owner-1", 1);
  const ContextEvidenceGatewayProjection second = two.gatewayProjection("owner-1", 1);
  // The prefix lengths show in the totals: 8 + 32 = 40 for the snapshot, 6 + 32 = 38 for evidence
  // and 7 + 32 = 39 for a source.
  EXPECT_EQ(first.snapshotID.size(), 40U);
  EXPECT_EQ(first.evidence.at(0).evidenceID.size(), 38U);
  EXPECT_EQ(first.sourceAvailability.at(0).sourceID.size(), 39U);
  // The 13th digit of a UUID is its version, and 4 is the random kind; the 8 skips "ctxsnap_".
  EXPECT_EQ(first.snapshotID[8 + 12], '4');
  EXPECT_NE(first.snapshotID, second.snapshotID);
  EXPECT_NE(first.evidence.at(0).evidenceID, second.evidence.at(0).evidenceID);
  EXPECT_EQ(first.evidence.at(0).untrustedText, second.evidence.at(0).untrustedText);
  // Identifiers are drawn at sealing, so projecting again gives the same ones, while a second seal
  // of the same content gives new ones.
  EXPECT_EQ(one.gatewayProjection("owner-1", 1), first);
}

TEST(ContextEvidenceSnapshotTest, ContentIsHandedOutOnlyToItsOwnerAtItsEpochAndAsSealed) {
  ContextHit hit = evidenceHit("local", "r1", "Oat milk\nno sugar");
  // Recognisable words are put into the fields that must stay local, so that a leak can be found
  // by searching the encoded projection.
  hit.provenance = "provenance-secret";
  hit.citation.label = "label-secret";
  ContextEvidenceSnapshot snapshot =
      seal({hit}, {rowOf("local", 1), rowOf("slow", 0, RowState::timedOut)});
  const ContextEvidenceGatewayProjection projection = snapshot.gatewayProjection("owner-1", 7);
  ASSERT_EQ(projection.evidence.size(), 1U);
  EXPECT_EQ(projection.evidence[0].untrustedText, "Oat milk\nno sugar");
  ASSERT_EQ(projection.sourceAvailability.size(), 2U);
  EXPECT_EQ(projection.sourceAvailability[1].state, RowState::timedOut);
  EXPECT_EQ(projection.sourceAvailability[1].resultCount, 0);
  // The evidence must not point at the row of the source that timed out.
  EXPECT_NE(projection.evidence[0].sourceID, projection.sourceAvailability[1].sourceID);
  const std::string encoded = json::write(projection.toJson());
  // Covers the source names, record, locator, label, provenance, owner and data class. The
  // scripted identifiers have hexadecimal digits after the prefix, so "r1" cannot turn up in them
  // by chance.
  for (const char* secret : {"local", "r1", "note/", "label-secret", "provenance-secret", "owner-1", "fact", "slow"}) {
    EXPECT_EQ(encoded.find(secret), std::string::npos) << secret;
  }

  const auto error = [&](std::string_view owner, std::uint64_t epoch) {
    return refusal([&] { (void)snapshot.localItems(owner, epoch); });
  };
  // Both owner and epoch are wrong here, and the owner is reported: it is checked before the
  // epoch.
  EXPECT_EQ(error("owner-2", 8), "The evidence snapshot belongs to a different local owner.");
  EXPECT_EQ(error("owner-1", 8), "The evidence snapshot belongs to a retired privacy epoch.");
  // From here on owner and epoch are right, so the changed text is what refuses access, through
  // localItems and gatewayProjection alike.
  ContextEvidenceSnapshotTampering::changeText(snapshot, "Oat milk\nsugar");
  EXPECT_EQ(error("owner-1", 7), "The immutable evidence snapshot seal is invalid.");
  EXPECT_EQ(refusal([&] { (void)snapshot.gatewayProjection("owner-1", 7); }),
            "The immutable evidence snapshot seal is invalid.");
}

}  // namespace
}  // namespace roridud
