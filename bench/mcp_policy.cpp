// The MCP connection policy's costs: loading a connections file of 32 stdio connections with every sink digest
// recomputed and every rule checked, against only parsing the same bytes; capturing the identity of a 50 MB
// server executable through its exact path (the full read and SHA-256), against `sha256sum` of the same file;
// the one-shot authorizations every context search and memory write goes through (issue, check, admit,
// finalize) on a registry over those 32 connections, alone and with 8 threads on one registry, against a bare
// mutex taken as often; and the start of a reviewed 50 MB stdio server from its admission to the proven running
// child, against only spawning the same program, and a whole check's launch (the admission's issue with it). A
// check reads each file once: the issue hashes the executable and the start's re-verification and the proof of the
// running child find it unchanged within the reuse window, so the start alone hashes nothing and the issue's share is
// one BM_RuntimeCodeIdentity50MB. Files live in a fresh temporary folder; after the first pass the 50 MB file is in
// the page cache, so the figures are the hashing's own speed, not the disk's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Json.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPChildLaunchVerifier.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/policy/MCPStdioChildLaunch.hpp"
#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
namespace fs = std::filesystem;

std::string digestOf(const std::string& label) { return std::string(64 - label.size() % 10, 'a') + std::string(label.size() % 10, 'b'); }

MCPConnectionRecord recordOf(int n) {
  MCPConnectionRecord record;
  record.connectionID = "connection-" + std::to_string(n);
  record.sourceID = "mcp.source-" + std::to_string(n);
  record.transport = PersonalContextTransport::stdio;
  record.serverIdentity = "Server " + std::to_string(n);
  record.executablePath = "/opt/server-" + std::to_string(n) + "/bin/server";
  record.executableDigest = digestOf("exe");
  record.executableIdentityDigest = digestOf("identity");
  record.launchArguments = std::vector<std::string>{"--stdio", "config.json", "--root=/srv/data"};
  record.launchArgumentDigests = std::vector<std::string>(3, digestOf("arg"));
  record.launchArgumentIdentityDigests = std::vector<std::string>(3, digestOf("argument"));
  record.launchCWD = "/opt/server-" + std::to_string(n);
  record.launchCWDIdentityDigest = digestOf("cwd");
  record.revocationGeneration = 4;
  MCPConnectionGrant search;
  search.grantID = "search";
  search.capabilityName = "search";
  search.inputSchemaDigest = digestOf("in");
  search.outputSchemaDigest = digestOf("out");
  search.namespaces = {"notes"};
  search.scopes = {MemoryScope::personal};
  search.revocationGeneration = 4;
  MCPConnectionGrant write = search;
  write.grantID = "write";
  write.role = MCPFrozenRole::memoryWriteV1;
  write.capabilityName = "upsert";
  write.effectClass = MCPEffectClass::write;
  write.companionCapabilities = std::vector<MCPConnectionCompanionCapability>{
      {"forget", digestOf("f-in"), digestOf("f-out"), MCPEffectClass::remove, true},
      {"reconcile", digestOf("r-in"), digestOf("r-out"), MCPEffectClass::read, false}};
  record.grants = {search, write};
  record.sinkIdentityDigest = *MCPConnectionSinkIdentity::sinkIdentityDigest(record.sinkBinding());
  return record;
}

struct ConnectionsFile {
  testing::TemporaryDirectory folder;
  fs::path path = folder.path() / "mcp-connections.json";
  ConnectionsFile() {
    MCPConnectionsDocument document;
    for (int n = 0; n < 32; ++n) document.connections.push_back(recordOf(n));
    std::ofstream(path) << json::write(document.toJson());
    ::chmod(path.c_str(), 0600);
  }
};

void BM_LoadConnectionsFile32(benchmark::State& state) {
  const ConnectionsFile file;
  for (auto _ : state) benchmark::DoNotOptimize(MCPConnectionManager::load(file.path));
  state.counters["bytes"] = static_cast<double>(fs::file_size(file.path));
}
BENCHMARK(BM_LoadConnectionsFile32)->Unit(benchmark::kMicrosecond);

void BM_ParseConnectionsFileAlone(benchmark::State& state) {
  const ConnectionsFile file;
  for (auto _ : state) {
    std::ifstream in(file.path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(json::parse(text));
  }
}
BENCHMARK(BM_ParseConnectionsFileAlone)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kExecutableBytes = 50 * 1000 * 1000;

struct LargeExecutable {
  testing::TemporaryDirectory folder;
  std::string path = (folder.path() / "server").string();
  LargeExecutable() {
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < kExecutableBytes; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kExecutableBytes - written)));
    }
    out.close();
    ::chmod(path.c_str(), 0755);
  }
};

void BM_RuntimeCodeIdentity50MB(benchmark::State& state) {
  const LargeExecutable executable;
  for (auto _ : state) {
    // The hashing itself, as a check that comes after the reuse window pays it.
    state.PauseTiming();
    mcp_file::forgetRememberedDigests();
    state.ResumeTiming();
    const auto identity = MCPRuntimeCodeIdentity::capture(executable.path);
    if (!identity) state.SkipWithError("no identity");
    benchmark::DoNotOptimize(identity);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExecutableBytes));
}
BENCHMARK(BM_RuntimeCodeIdentity50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum50MB(benchmark::State& state) {
  const LargeExecutable executable;
  const std::string command = "sha256sum " + executable.path;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[256];
    benchmark::DoNotOptimize(pipe && fgets(line, sizeof line, pipe.get()) != nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExecutableBytes));
}
BENCHMARK(BM_Sha256sum50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a live server that is exactly its review reports.
MCPConnectionObservation observationOf(const MCPConnectionRecord& record) {
  MCPConnectionObservation observation;
  observation.connectionID = record.connectionID;
  observation.transport = record.transport;
  observation.serverIdentity = record.serverIdentity;
  observation.executablePath = record.executablePath;
  observation.executableDigest = record.executableDigest;
  observation.executableIdentityDigest = record.executableIdentityDigest;
  observation.launchArguments = record.launchArguments;
  observation.launchArgumentDigests = record.launchArgumentDigests;
  observation.launchArgumentIdentityDigests = record.launchArgumentIdentityDigests;
  observation.launchCWD = record.launchCWD;
  observation.launchCWDIdentityDigest = record.launchCWDIdentityDigest;
  observation.sinkIdentityDigest = record.sinkIdentityDigest;
  observation.serverGeneration = record.grants.front().serverGeneration;
  for (const auto& grant : record.grants) {
    for (const auto& capability : grant.capabilities()) {
      observation.capabilities[capability.capabilityName] = {capability.inputSchemaDigest, capability.outputSchemaDigest,
                                                             capability.effectClass, capability.permitsRemoteEgress};
    }
  }
  return observation;
}

// A registry over 32 connections, every one observed ready; the measured source is the last one looked up.
std::shared_ptr<MCPLiveCapabilityGrantRegistry> readyRegistry() {
  MCPConnectionsDocument document;
  for (int n = 0; n < 32; ++n) document.connections.push_back(recordOf(n));
  auto registry = MCPLiveCapabilityGrantRegistry::make(std::make_shared<const MCPConnectionManager>(document));
  for (const auto& record : document.connections) registry->record(observationOf(record));
  return registry;
}

const std::string kSource = "mcp.source-9";

void searchOnce(MCPLiveCapabilityGrantRegistry& registry, std::int64_t& sent) {
  const auto search = registry.contextSearchAuthorization(kSource);
  search->check(kSource, "search", 0, {});
  search->admitWhileCurrent([&] { ++sent; }, {});
}

void BM_SearchIssueCheckAdmit(benchmark::State& state) {
  const auto registry = readyRegistry();
  std::int64_t sent = 0;
  for (auto _ : state) searchOnce(*registry, sent);
  if (sent != state.iterations()) state.SkipWithError("a search was not admitted");
}
BENCHMARK(BM_SearchIssueCheckAdmit)->Unit(benchmark::kMicrosecond);

void BM_WriteIssueAdmitFinalize(benchmark::State& state) {
  const auto registry = readyRegistry();
  // The delete tool is the one of these connections that may receive personal data.
  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-1:forget";
  mutation.kind = ContextMutationKind::forget;
  mutation.recordID = "rec-7";
  mutation.exactDigest = std::string(64, 'a');
  mutation.namespaceName = "notes";
  mutation.memoryScope = "personal";
  mutation.remoteEgress = "remote_write";
  if (!registry->memoryWriteAuthorization(kSource, mutation)) state.SkipWithError("no write authorization");
  std::int64_t receipts = 0;
  for (auto _ : state) {
    const auto write = registry->memoryWriteAuthorization(kSource, mutation);
    write->admitWhileCurrent([] {}, {});
    write->finalizeWhileCurrent([&] { ++receipts; }, {});
  }
  if (receipts != state.iterations()) state.SkipWithError("a write was not finalized");
}
BENCHMARK(BM_WriteIssueAdmitFinalize)->Unit(benchmark::kMicrosecond);

// Threads issue and admit searches of one source on one registry: every issue takes the registry lock once and
// every admission once more, with the currency recomputed under it.
void BM_ContendedSearchAdmissions(benchmark::State& state) {
  static std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry;
  if (state.thread_index() == 0) registry = readyRegistry();
  std::int64_t sent = 0;
  for (auto _ : state) searchOnce(*registry, sent);
  if (sent != state.iterations()) state.SkipWithError("a search was not admitted");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContendedSearchAdmissions)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: the same number of acquisitions of one bare mutex (two per admission) around nothing.
void BM_ContendedBareMutex(benchmark::State& state) {
  static std::mutex mutex;
  std::int64_t counted = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      std::lock_guard lock(mutex);
      benchmark::DoNotOptimize(++counted);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContendedBareMutex)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A native 50 MB server: cat with the rest of the size appended (the loader ignores what follows the program).
struct LargeServer {
  testing::TemporaryDirectory folder;
  std::string cwd = fs::canonical(folder.path()).string();
  std::string path = cwd + "/server";
  std::shared_ptr<const MCPConnectionManager> manager;
  MCPStdioConfiguration configuration = *MCPStdioConfiguration::make(path, {"-u"}, cwd);

  LargeServer() {
    fs::copy_file("/usr/bin/cat", path);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string chunk(1 << 20, '\x5a');
    for (std::size_t size = fs::file_size(path); size < kExecutableBytes; size += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kExecutableBytes - size)));
    }
    out.close();
    ::chmod(path.c_str(), 0755);
    std::string printed, error;
    if (MCPReviewDigestCommand::run({"--server-identity", "Large", "--cwd", cwd, path, "-u"}, printed, error) != 0) {
      return;
    }
    auto record = json::parse(printed);
    record["connection_id"] = "large";
    record["source_id"] = "mcp.large";
    record["adapter"] = "2025-11-25";
    record["trust_basis"] = "user_installed";
    record["enabled"] = true;
    record["revocation_generation"] = 1;
    record["grants"] = json::Value::array();
    manager = std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
  }
};

void BM_StdioStartProven50MB(benchmark::State& state) {
  const LargeServer server;
  if (!server.manager) return state.SkipWithError("no review");
  for (auto _ : state) {
    state.PauseTiming();
    auto issue = server.manager->issueStdioLaunchAdmission("mcp.large", {server.path, {"-u"}, server.cwd});
    if (!issue.admission) return state.SkipWithError("no admission");
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
    state.ResumeTiming();
    const auto child = MCPStdioChildLaunch::start(*issue.admission, server.configuration, 1, input[0], -1,
                                                  MCPChildLaunchVerifier::verify);
    state.PauseTiming();
    ::close(input[0]);
    ::close(input[1]);  // its input ends: so does it
    (void)child.process->waitForExitStatus();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StdioStartProven50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A check's whole launch, as one after the reuse window makes it: the issue (which reads the executable) and the
// start to the proven running child.
void BM_StdioIssueAndStartProven50MB(benchmark::State& state) {
  const LargeServer server;
  if (!server.manager) return state.SkipWithError("no review");
  for (auto _ : state) {
    state.PauseTiming();
    mcp_file::forgetRememberedDigests();
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
    state.ResumeTiming();
    auto issue = server.manager->issueStdioLaunchAdmission("mcp.large", {server.path, {"-u"}, server.cwd});
    if (!issue.admission) return state.SkipWithError("no admission");
    const auto child = MCPStdioChildLaunch::start(*issue.admission, server.configuration, 1, input[0], -1,
                                                  MCPChildLaunchVerifier::verify);
    state.PauseTiming();
    ::close(input[0]);
    ::close(input[1]);
    (void)child.process->waitForExitStatus();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StdioIssueAndStartProven50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnOnly50MB(benchmark::State& state) {
  const LargeServer server;
  for (auto _ : state) {
    const auto child = ChildProcess::launch({server.path, {"-u"}, server.cwd, -1, -1, -1, true, {}});
    state.PauseTiming();
    (void)child->waitForExitStatus();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnOnly50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
