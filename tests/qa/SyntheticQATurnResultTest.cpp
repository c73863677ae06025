// The result document: its 107 members as the outside runner (tools/qa-runner, python3) reads them from the bytes
// the campaign wrote, a golden document for one fixed observation state, and the one bounded write in place.

#include "qa/SyntheticQATurnResult.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "SyntheticQATurnRoad.hpp"
#include "support/CheckoutPaths.hpp"

namespace roridud::synthetic_qa_result_test {
namespace {

using testing::SyntheticTurnRoad;
namespace fs = std::filesystem;

// Wraps the text in single quotes for the shell. Nothing is special inside them except a single
// quote, which closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The runner's faults in a result file, checked against the manifest the campaign loaded.
json::Value runnerFaults(const fs::path& result, const fs::path& manifest) {
  // popen hands this line to a shell, so each path goes through quoted(); a space in a temporary
  // folder's name would otherwise split one argument in two.
  const std::string command = "/usr/bin/python3 " + quoted(testing::checkoutPath("tools/qa-runner/qa_runner.py")) +
                              " check-synthetic-result --result " + quoted(result.string()) + " --manifest " +
                              quoted(manifest.string());
  // pclose waits for the runner as well as closing the stream. Its exit status is dropped, so the
  // answer rests on what the runner printed.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[65536];
  // Reads until fread returns 0, at the end of the output or on an error. A pipe that failed to
  // open skips the loop and leaves the output empty.
  for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  // A JSON string never equals the empty array that stands for no faults, so a test expecting a
  // good document fails and shows this text.
  if (output.empty()) return json::Value("the runner printed nothing");
  return json::parse(output)["result_faults"];
}

fs::path resultPath(const SyntheticTurnRoad& road) { return road.directory.directory / "app-result.json"; }
fs::path manifestPath(const SyntheticTurnRoad& road) { return road.directory.directory / "manifest.json"; }

TEST(SyntheticQATurnResultTest, TheRunnerReadsTheGoldenDocumentOfAFixedTurn) {
  SyntheticTurnRoad road;
  ASSERT_TRUE(road.load());
  road.run();
  const SyntheticQACampaign::FinishReceipt receipt = road.qa().finish("");
  ASSERT_TRUE(receipt.resultWritten);
  ASSERT_TRUE(receipt.passed);
  const std::string written = testing::readFile(resultPath(road));
  // Compares bytes, not values, so a change in member order, escaping or number format fails here
  // even when the document still parses to the same content.
  EXPECT_EQ(written, testing::readFile(testing::checkoutPath("tests/qa/golden/synthetic-qa-answer-result.json")));
  EXPECT_EQ(runnerFaults(resultPath(road), manifestPath(road)), json::Value::array()) << written;
  // The answer's "/" is written escaped, and read back exactly.
  EXPECT_NE(written.find(R"(21\/25)"), std::string::npos);
  // Ties the file to the campaign's memory: the decoded bytes must equal the document the campaign
  // builds for the same verdict.
  EXPECT_EQ(road.writtenResult(), road.qa().resultDocument(true, ""));
  EXPECT_EQ(road.writtenResult().canonicalText, road.canonicalText);
}

TEST(SyntheticQATurnResultTest, ACampaignThatFailsBeforeAnyTranscriptWritesEveryMember) {
  SyntheticTurnRoad road;
  ASSERT_TRUE(road.load());
  ASSERT_TRUE(road.qa().finish("configuration_unavailable").resultWritten);
  EXPECT_EQ(runnerFaults(resultPath(road), manifestPath(road)), json::Value::array());
  const json::Value document = json::parse(testing::readFile(resultPath(road)));
  EXPECT_EQ(document.size(), SyntheticQATurnResult::kFieldCount);
  // The digest of zero bytes. Texts that were never observed are still written, as this digest, so
  // the document keeps its full set of members.
  const std::string emptyDigest = qa::digestHex(std::string_view());
  EXPECT_EQ(document["failure_code"], "configuration_unavailable");
  EXPECT_EQ(document["passed"], false);
  EXPECT_EQ(document["terminal_stage"], "setup");
  EXPECT_EQ(document["asr_admission"], "none");
  EXPECT_EQ(document["authoritative_transcript_sha256"], emptyDigest);
  EXPECT_EQ(document["canonical_text_sha256"], emptyDigest);
  EXPECT_EQ(document["projection_surface"], "");
  EXPECT_EQ(document["response_generation"], 0);
  // The audio is known from the load alone, so its size is reported although no step of the turn
  // ran.
  EXPECT_EQ(document["fixture_bytes"], road.qa().audio.size());
}

TEST(SyntheticQATurnResultTest, TheRunnerFindsADocumentThatBreaksItsForm) {
  SyntheticTurnRoad road;
  ASSERT_TRUE(road.load());
  road.run();
  const std::string good = road.qa().resultDocument(true, "").encoded();
  // Changes the first match in a fresh copy, so each case carries one defect. A fragment that
  // isn't found fails the test, because the case would then hold the unchanged good document.
  const auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Several cases differ from the good document only in form: 18.0 equals 18 as a number and 21/25
  // equals 21\/25 once decoded, so the runner has to look at the bytes to find them.
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"a count written with a fraction", replaced(R"("emitted_chunks":18)", R"("emitted_chunks":18.0)")},
      {"a flag written as a string", replaced(R"("passed":true)", R"("passed":"true")")},
      {"a slash left unescaped", replaced(R"(21\/25)", "21/25")},
      {"an unknown render outcome", replaced(R"("render_outcome":"spoken")", R"("render_outcome":"played")")},
      {"a member missing", replaced(R"("tcc_tested":false,)", "")},
      {"a member twice", replaced(R"("aec_tested":false)", R"("aec_tested":false,"aec_tested":false)")},
      {"an envelope identity of other texts", replaced(R"("language":"en")", R"("language":"fr")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The altered copy lies apart from the campaign's own result file, while the manifest it is
    // checked against stays the one that was loaded.
    const fs::path file = road.directory.programs.path() / "mangled.json";
    testing::writeCampaignFile(file, c.document);
    EXPECT_NE(runnerFaults(file, manifestPath(road)), json::Value::array());
  }
}

TEST(SyntheticQATurnResultTest, DecodingNeedsEveryMemberWithItsType) {
  SyntheticTurnRoad road;
  ASSERT_TRUE(road.load());
  road.run();
  const SyntheticQATurnResult result = road.qa().resultDocument(true, "");
  const json::Value document = json::parse(result.encoded());
  EXPECT_EQ(SyntheticQATurnResult::fromJson(document), result);
  // Removes one member at a time from a fresh copy, so a member that the decoder would silently
  // default is named in the failure.
  for (const auto& [key, value] : document.items()) {
    json::Value without = document;
    without.erase(key);
    EXPECT_THROW((void)SyntheticQATurnResult::fromJson(without), json::JsonException) << key;
  }
  // One wrong value for each kind of member: text for a flag, null for a version, a negative
  // generation, and a number for a text.
  for (const auto& [key, value] : std::map<std::string, json::Value>{
           {"passed", "true"}, {"schema_version", nullptr}, {"policy_mode_generation", -1}, {"kind", 2}}) {
    json::Value wrong = document;
    wrong[key] = value;
    EXPECT_THROW((void)SyntheticQATurnResult::fromJson(wrong), json::JsonException) << key;
  }
}

TEST(SyntheticQATurnResultTest, TheResultIsWrittenOnceWholeWithinItsBound) {
  {
    SCOPED_TRACE("a second finish");
    SyntheticTurnRoad road;
    ASSERT_TRUE(road.load());
    ASSERT_TRUE(road.qa().finish("campaign_timeout").resultWritten);
    const std::string first = testing::readFile(resultPath(road));
    // The second call reports neither a write nor a pass, and the bytes of the first result stay
    // as they were.
    const SyntheticQACampaign::FinishReceipt again = road.qa().finish("");
    EXPECT_FALSE(again.resultWritten);
    EXPECT_FALSE(again.passed);
    EXPECT_EQ(testing::readFile(resultPath(road)), first);
  }
  {
    SCOPED_TRACE("a document past 65,536 bytes");
    SyntheticTurnRoad road;
    ASSERT_TRUE(road.load());
    road.run();
    // The transcript alone is one byte over the 65,536 limit, so a document that carries it can't
    // fit, however short its other members are.
    road.qa().noteAuthoritativeTranscript(std::string(65'537, 'a'));
    const SyntheticQACampaign::FinishReceipt receipt = road.qa().finish("");
    EXPECT_FALSE(receipt.resultWritten);
    EXPECT_FALSE(receipt.passed) << "the verdict is still reported: the atoms are gone";
    EXPECT_EQ(testing::readFile(resultPath(road)), "") << "refused whole: the claim stays empty";
  }
  {
    SCOPED_TRACE("the claim filled by another since the load");
    SyntheticTurnRoad road;
    ASSERT_TRUE(road.load());
    road.run();
    // Written after the load and the turn, so finish() meets content in a file it had claimed. The
    // verdict and the write are reported separately: the turn still passes while resultWritten is
    // false.
    testing::writeCampaignFile(resultPath(road), "someone else's");
    const SyntheticQACampaign::FinishReceipt receipt = road.qa().finish("");
    EXPECT_FALSE(receipt.resultWritten);
    EXPECT_TRUE(receipt.passed);
    EXPECT_EQ(testing::readFile(resultPath(road)), "someone else's") << "never replaced";
  }
}

}  // namespace
}  // namespace roridud::synthetic_qa_result_test
