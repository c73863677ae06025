/*
 * Builds a campaign that loads as it stands, so that a test can break one thing and watch the load
 * answer to it. The constructor writes an executable and a fixture and fills a manifest in memory
 * that agrees with both. The manifest reaches the disk only when load writes it, and
 * SyntheticQACampaign::load then finds it through the two environment variables. Both temporary
 * directories belong to the struct and are separate, because the load looks at what else lies
 * beside the manifest.
 */
#pragma once

// One synthetic campaign directory as a runner prepares it, for the tests of the campaign's load, hooks and finish.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/Json.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

namespace fs = std::filesystem;

// 2027-01-15T08:00:00Z, handed to the load as its clock, so the expiry tests do not depend on the
// day they run.
inline const Date kNow = Date::fromUnixSeconds(1'800'000'000);

// The stream is a temporary, so the content is flushed and closed before chmod runs. The chmod
// gives the exact mode, which the umask at creation, or a file that already exists, would not.
inline void writeCampaignFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads raw bytes without skipping whitespace; a file that does not open gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline json::Value validAction() {
  return {{"schema", "roridud.voice-turn.synthetic-action.v1.2"},
          {"outcome", "answer"},
          {"surface", "voice"},
          {"response_outcome", "answer"},
          {"policy_speech", "summary"},
          {"policy_text", "none"},
          {"policy_earcon", "none"},
          {"policy_retention", "ephemeral"},
          {"policy_mode_generation", 3},
          {"transcript_confidence", 0.95},
          {"write_effect_ambiguous", false},
          {"negative_case", "none"},
          {"session_action", "none"},
          {"control_kind", "none"},
          {"projection_must_cancel", false}};
}

// One campaign directory as a runner prepares it: the manifest, the fixture, nothing else; and an
// "executable" of its own whose digest the manifest names.
struct CampaignDirectory {
  // Both directories are declared before the two paths below, which are initialised from them.
  testing::TemporaryDirectory root;
  testing::TemporaryDirectory programs;
  fs::path directory = root.path();
  // Kept out of the campaign directory, where an entry beside the manifest and the fixture gets
  // the load refused.
  fs::path executable = programs.path() / "roridud";
  // The manifest states its length and its digest, so a test that changes these bytes must change
  // both there.
  std::string fixture = std::string(16'802, '\x01');
  json::Value manifest;

  CampaignDirectory() {
    // Written before the manifest is filled, which takes the digest of this file.
    writeCampaignFile(executable, "the build under test", 0755);
    writeCampaignFile(directory / "fixture.pcm", fixture);
    manifest = {{"schema_version", 2},
                {"kind", "roridud.qa.synthetic-voice-turn.v1.2"},
                {"product_contract_version", "1.2"},
                {"campaign_id", "qa-0123abcd-" + std::string(27, 'e')},
                {"expires_at", qa::formatInternetDateTime(kNow.adding(600), qa::FractionalSeconds::refused)},
                {"app_binary_sha256", *qa::executableDigest(executable)},
                {"release_binding_sha256", std::string(64, '1')},
                {"corpus_manifest_sha256", std::string(64, '2')},
                {"action_schema", validAction()},
                {"start_delay_seconds", 1.5},
                {"chunk_milliseconds", 20},
                {"real_time_factor", 1.0},
                {"barge_probe", false},
                {"isolated_fixed_speech_cache", true},
                {"fixture",
                 {{"case_id", "case-one"},
                  {"file", "fixture.pcm"},
                  {"sha256", qa::digestHex(fixture)},
                  {"wav_sha256", std::string(64, '3')},
                  {"bytes", 16'802},
                  {"reference_text_sha256", std::string(64, '4')},
                  {"reference_normalized_sha256", std::string(64, '5')},
                  {"case_definition_sha256", std::string(64, '6')},
                  {"expected_atoms", {"hello", "天气"}},
                  {"forbidden_atoms", {"goodbye"}}}},
                {"result_file", "app-result.json"}};
  }

  ProcessEnvironment environment(const std::string& name = "manifest.json") const {
    return {{"RORIDUD_SYNTHETIC_QA", "1"}, {"RORIDUD_SYNTHETIC_QA_MANIFEST", (directory / name).string()}};
  }

  // Overwrites the named file and loads at kNow. A successful load leaves its output files behind,
  // so a second call on the same directory is refused.
  SyntheticQACampaign::LoadResult load(const std::string& text, const std::string& name = "manifest.json") {
    writeCampaignFile(directory / name, text);
    return SyntheticQACampaign::load(environment(name), executable, kNow);
  }

  // The campaign of `manifest` as it stands; null when the load refused it.
  std::unique_ptr<SyntheticQACampaign> loaded() {
    auto result = load(json::write(manifest));
    auto* campaign = std::get_if<std::unique_ptr<SyntheticQACampaign>>(&result);
    return campaign != nullptr ? std::move(*campaign) : nullptr;
  }
};

}  // namespace roridud::testing
