// What accepting a synthetic QA campaign costs at launch: the whole load of a 48 KiB manifest with its strict
// shape check, decode, rules, a 960,000-byte fixture read and digest, the directory listing and the two claims,
// with the executable binding over a small file (the digest of the real executable measured apart, over a
// 100 MB file); beside a plain parse of the same manifest and a plain SHA-256 of the same bytes in memory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SyntheticQACampaign.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
namespace fs = std::filesystem;

// Used both for the manifest's expiry, 600 seconds later, and as the `now` of each load, so the
// outcome does not depend on the day the benchmark runs.
const Date kNow = Date::fromUnixSeconds(1'800'000'000);

// Opening for output alone truncates an existing file. The stream is closed before the mode is
// set, so the content is complete by then.
void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Member order matters: `executable` is initialized from `programs.path()`, so `programs` has to
// be declared first. The program has a directory of its own, which leaves only the fixture and the
// manifest in `root` before a load.
struct Campaign {
  testing::TemporaryDirectory root;
  testing::TemporaryDirectory programs;
  fs::path executable = programs.path() / "roridud";
  // Kept in memory as well as on disk, so that the plain parse works on the same bytes without
  // reading a file.
  std::string manifest;

  Campaign() {
    writeFile(executable, std::string(4096, 'x'), 0755);
    const std::string fixture(960'000, '\x03');
    writeFile(root.path() / "fixture.pcm", fixture);
    json::Value expected = json::Value::array();
    // Counting from 100000 keeps the suffix at six digits, so each atom is 96 characters long and
    // distinct: 32 expected ones here and 16 forbidden ones below.
    for (int i = 0; i < 32; ++i) expected.push_back(std::string(90, 'a') + std::to_string(100000 + i));
    json::Value forbidden = json::Value::array();
    for (int i = 0; i < 16; ++i) forbidden.push_back(std::string(90, 'b') + std::to_string(100000 + i));
    // The executable and fixture digests are computed from what was just written, so changing
    // either file's content keeps the manifest consistent. The fixture's `bytes` is a literal and
    // must follow its size by hand.
    const json::Value document = {
        {"schema_version", 2}, {"kind", "roridud.qa.synthetic-voice-turn.v1.2"}, {"product_contract_version", "1.2"},
        {"campaign_id", "qa-0123abcd-" + std::string(27, 'e')},
        {"expires_at", qa::formatInternetDateTime(kNow.adding(600), qa::FractionalSeconds::refused)},
        {"app_binary_sha256", *qa::executableDigest(executable)}, {"release_binding_sha256", std::string(64, '1')},
        {"corpus_manifest_sha256", std::string(64, '2')},
        {"action_schema",
         {{"schema", "roridud.voice-turn.synthetic-action.v1.2"}, {"outcome", "answer"}, {"surface", "voice"},
          {"response_outcome", "answer"}, {"policy_speech", "summary"}, {"policy_text", "none"},
          {"policy_earcon", "none"}, {"policy_retention", "ephemeral"}, {"policy_mode_generation", 3},
          {"transcript_confidence", 0.95}, {"write_effect_ambiguous", false}, {"negative_case", "none"},
          {"session_action", "none"}, {"control_kind", "none"}, {"projection_must_cancel", false}}},
        {"start_delay_seconds", 1.5}, {"chunk_milliseconds", 20}, {"real_time_factor", 1.0}, {"barge_probe", false},
        {"isolated_fixed_speech_cache", true},
        {"fixture",
         {{"case_id", "case-one"}, {"file", "fixture.pcm"}, {"sha256", qa::digestHex(fixture)},
          {"wav_sha256", std::string(64, '3')}, {"bytes", 960'000}, {"reference_text_sha256", std::string(64, '4')},
          {"reference_normalized_sha256", std::string(64, '5')}, {"case_definition_sha256", std::string(64, '6')},
          {"expected_atoms", expected}, {"forbidden_atoms", forbidden}}},
        {"result_file", "app-result.json"}};
    manifest = json::write(document) + "\n";
    // Trailing spaces are legal JSON whitespace, so they bring the text to exactly 48 × 1,024 =
    // 49,152 bytes without changing its value. The document must stay below that size, because the
    // subtraction is unsigned and would wrap to a huge count.
    manifest += std::string(49'152 - manifest.size(), ' ');
    writeFile(root.path() / "manifest.json", manifest);
  }

  ProcessEnvironment environment() const {
    return {{"RORIDUD_SYNTHETIC_QA", "1"},
            {"RORIDUD_SYNTHETIC_QA_MANIFEST", (root.path() / "manifest.json").string()}};
  }
};

// One directory serves all iterations, so each has to hand it to the next as it found it.
void BM_LoadSyntheticCampaign48KiB(benchmark::State& state) {
  Campaign campaign;
  const ProcessEnvironment environment = campaign.environment();
  for (auto _ : state) {
    auto loaded = SyntheticQACampaign::load(environment, campaign.executable, kNow);
    if (!std::holds_alternative<std::unique_ptr<SyntheticQACampaign>>(loaded)) {
      state.SkipWithError("the campaign was refused");
      break;
    }
    state.PauseTiming();
    // Assigning the error alternative destroys the loaded campaign, here outside the measured time
    // and before its files are removed. The error value itself is not read.
    loaded = SyntheticQACampaign::LoadError::disabled;
    // Both names are removed so that the next load can claim them afresh. `fs::remove` merely
    // returns false when a file does not exist.
    fs::remove(campaign.root.path() / "app-result.json");
    fs::remove(campaign.root.path() / "played-samples.csv");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadSyntheticCampaign48KiB)->Unit(benchmark::kMillisecond);

void BM_PlainParseOfTheSameManifest(benchmark::State& state) {
  // Only the manifest string is used, padding included, so the parser also walks the trailing
  // spaces.
  const Campaign campaign;
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(campaign.manifest));
}
BENCHMARK(BM_PlainParseOfTheSameManifest)->Unit(benchmark::kMillisecond);

void BM_ExecutableDigest100MB(benchmark::State& state) {
  testing::TemporaryDirectory directory;
  const fs::path program = directory.path() / "large";
  {
    // The inner scope closes the stream, so all 100 blocks of 1 MiB, 104,857,600 bytes, are
    // written out before the first digest.
    std::ofstream out(program, std::ios::binary);
    const std::string block(1 << 20, '\x5a');
    for (int i = 0; i < 100; ++i) out << block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qa::executableDigest(program));
  // Evaluation runs from the left, starting with the 64-bit iteration count, so the total does not
  // overflow an int, which it would from the 21st iteration.
  state.SetBytesProcessed(state.iterations() * 100 * (1 << 20));
}
BENCHMARK(BM_ExecutableDigest100MB)->Unit(benchmark::kMillisecond);

void BM_InMemorySha256Of100MB(benchmark::State& state) {
  // Same length and same byte value as the file above, so the gap between the two results is the
  // cost of reading through the file.
  const Bytes data(100 * (1 << 20), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_InMemorySha256Of100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
