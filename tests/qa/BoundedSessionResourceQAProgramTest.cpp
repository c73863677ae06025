#include <gtest/gtest.h>

#include <filesystem>

#include "QARunnerProgramTest.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// The real program's resource campaign of the diagnostic tier under tools/qa-runner/resource_qa.py, which checks
// every status receipt as it is written and the result, samples the program's processor time and memory, and times
// its exit after the result. The campaign needs no display and no session bus: it runs without either.
class BoundedSessionResourceQAProgramTest : public QARunnerProgramTest {
 protected:
  json::Value runCampaign(std::vector<std::string> options) {
    options.insert(options.end(), {"--sample-seconds", "1"});
    return runRunner("resource_qa.py", "run", options, {{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  }
};

TEST_F(BoundedSessionResourceQAProgramTest, ADiagnosticCampaignRunsToAVerifiedResultAndTheProgramEndsAfterIt) {
  const json::Value report = runCampaign({"--duration", "8", "--conversation", "3", "--checkpoint", "2"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_EQ(report["faults"], json::Value::array()) << report.dump();
  EXPECT_EQ(errors.find("客户端启动"), std::string::npos) << "never the normal launch: " << errors;
  // The start receipt, the ready one, one a second of audio but the last, and the final one: every one seen.
  EXPECT_EQ(report["receipts"], 10) << report.dump();
  const json::Value& result = report["result"];
  ASSERT_TRUE(result.is_object()) << report.dump();
  EXPECT_EQ(result["failure_code"], "") << result.dump();
  EXPECT_EQ(result["audio_frame_count"], 400);
  EXPECT_EQ(result["recording_checkpoint_count"], 2);
  EXPECT_EQ(result["durable_ciphertext_count"], 3);
  EXPECT_TRUE(result["recording_archive_sealed"].get<bool>());
  EXPECT_EQ(result["queue_observed_high_water"], 8);
  EXPECT_EQ(report["entries"], json::Value({"encrypted-segments", "manifest.json", "result.json", "status.json"}));
  std::size_t segments = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(report["campaign_directory"].get<std::string>()) /
                                                  "encrypted-segments")) {
    segments += entry.path().extension() == ".vlmrec" ? 1 : 0;
  }
  EXPECT_EQ(segments, 3U) << "one sealed file per checkpoint and the last segment";
  // While the campaign ran, the result's name held the load's empty owner-only claim.
  const json::Value& claim = report["result_claim_seen"];
  ASSERT_TRUE(claim.is_object()) << report.dump();
  EXPECT_EQ(claim["size"], 0);
  EXPECT_EQ(claim["mode"], "0600");
  EXPECT_EQ(claim["links"], 1);
  for (const char* output : {"status.json", "result.json"}) {
    EXPECT_EQ(report["outputs"][output]["mode"], "0600") << output;
    EXPECT_EQ(report["outputs"][output]["links"], 1) << output;
  }
  // The program ends by its own 5 s timer after the result (the runner saw the result a moment after it was
  // written, never before), through the application's ordinary termination.
  EXPECT_EQ(report["exit_status"], 0) << errors;
  EXPECT_GE(report["exit_after_result_seconds"].get<double>(), 4.0) << report.dump();
  EXPECT_FALSE(report["samples"].empty()) << "the runner measured the program from outside";
}

TEST_F(BoundedSessionResourceQAProgramTest, AQuitDuringTheRecordingEndsTheCampaignAsTerminated) {
  // The seventh receipt is written 5 s into the audio, 2 s into the recording.
  const json::Value report = runCampaign({"--duration", "8", "--conversation", "3", "--checkpoint", "2",
                                          "--terminate-after-receipts", "7"});
  ASSERT_FALSE(report["timed_out"].get<bool>()) << report.dump();
  EXPECT_EQ(report["faults"], json::Value::array()) << report.dump();
  EXPECT_EQ(report["receipts"], 8) << report.dump();
  EXPECT_TRUE(report["last_receipt"]["completed"].get<bool>());
  ASSERT_TRUE(report["result"].is_object()) << report.dump();
  EXPECT_EQ(report["result"]["failure_code"], "terminated_before_completion");
  EXPECT_EQ(report["result"]["final_transient_pcm_bytes"], 0);
  EXPECT_EQ(report["exit_status"], 0);
}

TEST_F(BoundedSessionResourceQAProgramTest, ARefusedCampaignEndsTheProgramWithoutAStatusOrAResult) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--without-mode-variable"}, std::vector<std::string>{"--binary-digest",
                                                                                      std::string(64, 'a')},
        std::vector<std::string>{"--extra-entry", "leftover.json"}}) {
    const json::Value report = runCampaign(options);
    ASSERT_FALSE(report["timed_out"].get<bool>())
        << options.front() << "; the program wrote: " << report["stderr"].get<std::string>();
    EXPECT_EQ(report["receipts"], 0) << options.front();
    EXPECT_EQ(report["exit_status"], 0) << options.front();
    EXPECT_FALSE(report["outputs"].contains("status.json")) << options.front();
    EXPECT_FALSE(report["outputs"].contains("result.json")) << options.front();
    EXPECT_EQ(report["stderr"].get<std::string>().find("客户端启动"), std::string::npos) << options.front();
  }
}

}  // namespace
}  // namespace roridud
