/*
 * Builds context search outputs as JSON by hand and checks two functions against them: one judges
 * an output together with its tool status, the other reads an output's text into a snapshot,
 * evidence references and sources. The small helpers assemble an output from its innermost parts
 * outwards. They check nothing themselves, so a case can hand in a wrong type or a count out of
 * range. Identifiers come from small integers, which lets evidence cite a source by repeating that
 * source's number.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using Status = AgentLoopToolResultStatus;

// The buffer holds exactly 16 hexadecimal digits and the terminating null. The number 1 gives
// ctxsrc_0000000000000001. A longer format needs a larger buffer, since snprintf would cut the
// digits off.
std::string searchSourceID(int n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string("ctxsrc_") + tail;
}

// The number is written in hexadecimal, so 100 gives ctxev_0000000000000064. Only the prefix sets
// it apart from the source identifier of the same number.
std::string searchEvidenceID(int n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string("ctxev_") + tail;
}

// The count is a JSON value and not an int, so that a row can pass 2.5 as well as 50.
json::Value searchSource(int n, std::string_view state, json::Value resultCount) {
  return json::Value{{"source_id", searchSourceID(n)}, {"state", state}, {"result_count", std::move(resultCount)}};
}

// `source` is the number given to searchSource, not a position in the list. A number without its
// source in the output makes evidence that cites an undeclared one, as searchEvidence(1, 2) does
// beside source 1 alone.
json::Value searchEvidence(int n, int source, std::string text = "note") {
  return json::Value{{"evidence_id", searchEvidenceID(n)}, {"source_id", searchSourceID(source)},
                     {"untrusted_text", std::move(text)}};
}

// The snapshot is any JSON value: a failed search passes null, and one row passes a number.
json::Value searchOutput(json::Value snapshot, json::Value sources, json::Value evidence) {
  return json::Value{{"snapshot_id", std::move(snapshot)}, {"source_availability", std::move(sources)},
                     {"evidence", std::move(evidence)}};
}

const char* const kSnapshot = "ctxsnap_0123456789abcdef";

// `count` evidence items of `bytes` bytes each, spread over sources 1 and 2 in turn.
json::Value spreadEvidence(int count, std::size_t bytes) {
  // Item i cites source 1 + i % 2, so 8 items give each of the two sources four. Items are
  // numbered from 0 upwards, so no identifier repeats within the list.
  json::Value items = json::Value::array();
  for (int i = 0; i < count; ++i) items.push_back(searchEvidence(i, 1 + i % 2, std::string(bytes, 'e')));
  return items;
}

TEST(AgentLoopContextSearch, OutputsAtAndPastTheirBounds) {
  // Both sources claim 50 results, the highest count the table accepts, so the evidence cited
  // against them stays well below what they found.
  const json::Value twoSources = json::Value::array({searchSource(1, "available", 50), searchSource(2, "available", 50)});
  json::Value fiveSources = json::Value::array();
  // An unavailable source carries a count of 0, because a source that gave no answer may not claim
  // results. The numbers differ, so the lists of 4 and 5 differ only in length.
  for (int i = 0; i < 5; ++i) fiveSources.push_back(searchSource(i, "unavailable", 0));
  json::Value fourSources = fiveSources;
  fourSources.erase(4);
  json::Value nineTexts = spreadEvidence(8, 8192);
  nineTexts.push_back(searchEvidence(100, 1, "x"));
  // Five distinct items with short texts, all citing source 1: no identifier repeats and the count
  // of 50 is not reached, which leaves the limit of items per source to refuse them.
  json::Value fiveForOne = json::Value::array();
  for (int i = 0; i < 5; ++i) fiveForOne.push_back(searchEvidence(i, 1));
  struct Case {
    const char* name;
    json::Value output;
    Status status;
    bool valid;
  };
  // The status is part of the verdict. The same empty output with a null snapshot is valid for
  // `error` and invalid for `ok`.
  const std::vector<Case> cases = {
      {"a failed search with nothing", searchOutput(nullptr, json::Value::array(), json::Value::array()), Status::error,
       true},
      {"a failed search with evidence", searchOutput(nullptr, json::Value::array({searchSource(1, "available", 1)}),
                                                     json::Value::array()),
       Status::error, false},
      {"a failed search with a snapshot", searchOutput(kSnapshot, json::Value::array(), json::Value::array()),
       Status::denied, false},
      {"a search that succeeded without a snapshot",
       searchOutput(nullptr, json::Value::array(), json::Value::array()), Status::ok, false},
      {"a snapshot of another prefix", searchOutput("ctxsrc_0123456789abcdef", json::Value::array(), json::Value::array()),
       Status::ok, false},
      {"a snapshot that is a number", searchOutput(1, json::Value::array(), json::Value::array()), Status::ok, false},
      {"4 sources", searchOutput(kSnapshot, fourSources, json::Value::array()), Status::ok, true},
      {"5 sources", searchOutput(kSnapshot, fiveSources, json::Value::array()), Status::ok, false},
      {"a repeated source",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 1), searchSource(1, "available", 1)}),
                    json::Value::array()),
       Status::ok, false},
      {"an unknown state", searchOutput(kSnapshot, json::Value::array({searchSource(1, "stale", 0)}), json::Value::array()),
       Status::ok, false},
      {"a timed-out source with a result",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "timed_out", 1)}), json::Value::array()), Status::ok,
       false},
      {"a result count of 50", searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 50)}),
                                            json::Value::array()),
       Status::ok, true},
      {"a result count of 51", searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 51)}),
                                            json::Value::array()),
       Status::ok, false},
      {"a result count of 2.5", searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 2.5)}),
                                             json::Value::array()),
       Status::ok, false},
      {"evidence citing a timed-out source",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "timed_out", 0)}),
                    json::Value::array({searchEvidence(1, 1)})),
       Status::ok, false},
      {"evidence citing an undeclared source",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 4)}),
                    json::Value::array({searchEvidence(1, 2)})),
       Status::ok, false},
      {"a repeated evidence item",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 4)}),
                    json::Value::array({searchEvidence(1, 1), searchEvidence(1, 1)})),
       Status::ok, false},
      {"4 items of one source", searchOutput(kSnapshot, twoSources, spreadEvidence(8, 4)), Status::ok, true},
      {"5 items of one source", searchOutput(kSnapshot, twoSources, fiveForOne), Status::ok, false},
      {"2 items of a source that found 1",
       searchOutput(kSnapshot, json::Value::array({searchSource(1, "available", 1)}),
                    json::Value::array({searchEvidence(1, 1), searchEvidence(2, 1)})),
       Status::ok, false},
      {"65,536 bytes of evidence text", searchOutput(kSnapshot, twoSources, spreadEvidence(8, 8192)), Status::ok, true},
      {"one byte more", searchOutput(kSnapshot, twoSources, nineTexts), Status::ok, false},
      {"an evidence text with a control",
       searchOutput(kSnapshot, twoSources, json::Value::array({searchEvidence(1, 1, "a\u0001b")})), Status::ok, false},
      {"a fourth key", [] {
         // searchOutput writes three keys only, so the fourth is added afterwards, in a lambda
         // called on the spot to keep the row one expression.
         json::Value output = searchOutput(kSnapshot, json::Value::array(), json::Value::array());
         output["items"] = json::Value::array();
         return output;
       }(),
       Status::ok, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentLoopValidation::isValidContextSearchOutput(JSONValue::from(c.output), c.status), c.valid) << c.name;
  }
}

TEST(AgentLoopContextSearch, MetadataKeepsTheOutputsOrderAndMarksSourcesOptional) {
  // Neither the sources (2, 1, 3) nor the evidence (9, 4) are in sorted order, so metadata that
  // sorted them would fail the comparisons below.
  const json::Value output = searchOutput(
      kSnapshot,
      json::Value::array({searchSource(2, "available", 2), searchSource(1, "timed_out", 0),
                          searchSource(3, "invalid_response", 0)}),
      json::Value::array({searchEvidence(9, 2, "b / a"), searchEvidence(4, 2)}));
  // The slash in "b / a" is written escaped here, so the reader must accept a text that spells its
  // slashes that way.
  const auto metadata =
      AgentLoopValidation::contextSearchMetadata(json::write(output, {.escapeSlashes = true}), Status::ok);
  // An assertion that ends the test, because the lines after it dereference the optional.
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->snapshotID, kSnapshot);
  EXPECT_EQ(metadata->evidenceRefs, (std::vector<std::string>{searchEvidenceID(9), searchEvidenceID(4)}));
  using Requirement = AgentLoopSourceRequirement;
  using Source = AgentLoopSourceStatus;
  // The output names no requirement, yet each source comes out optional. The states timed_out and
  // invalid_response both become unavailable.
  EXPECT_EQ(metadata->sourceAvailability,
            (std::vector<AgentLoopSourceAvailability>{{searchSourceID(2), Requirement::optional, Source::available},
                                                      {searchSourceID(1), Requirement::optional, Source::unavailable},
                                                      {searchSourceID(3), Requirement::optional, Source::unavailable}}));

  const auto failed = AgentLoopValidation::contextSearchMetadata(
      R"({"snapshot_id":null,"evidence":[],"source_availability":[]})", Status::cancelled);
  // Empty metadata differs from no metadata: a well-formed failed search gives a value with
  // nothing in it, while a missing key or a text that is not JSON gives no value.
  EXPECT_EQ(failed, AgentLoopContextSearchMetadata{});
  EXPECT_FALSE(AgentLoopValidation::contextSearchMetadata(R"({"snapshot_id":null,"evidence":[]})", Status::error));
  EXPECT_FALSE(AgentLoopValidation::contextSearchMetadata("not json", Status::error));
}

}  // namespace
}  // namespace roridud
