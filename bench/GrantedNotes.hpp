/*
 * Builds a benchmark fixture whose constructor does all the work in a fixed order. It writes a
 * runnable copy of the server script, names it in a sources file and loads the source from there.
 * A first connection manager without grants lets the server start and be observed. The digests and
 * generation from that observation go into a second manager with one grant, from which the
 * registry is made. The same observation is then recorded, and any disposition but ready throws.
 */
#pragma once

// Our own MCP server on the official SDK (tools/mcp-test-server, installed with scripts/install-agents) reviewed and
// named in a sources file under a home of its own, started, observed and granted its search in a live registry of
// the benchmark's own: what a benchmark measures the server's own answer against.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::bench {

inline const std::string kSDKFolder = std::string(RORIDUD_AGENTS_DIR) + "/mcp-sdk-1.32.2";
inline const std::string kServer = std::string(RORIDUD_MCP_TEST_SERVERS) + "/server.cjs";
// canonical throws when the path does not exist, and here that happens during static
// initialization, before main could catch it.
inline const std::string kNode = std::filesystem::canonical("/usr/bin/node").string();

template <class T>
inline T wait(SerialQueue& executor, Task<T> task) {
  std::promise<Outcome<T>> done;
  // `done` is captured by reference, so this frame has to last until the outcome arrives; the
  // blocking get() below sees to that. Call this from a thread other than the one running
  // `executor`, which would otherwise wait for itself.
  spawn<T>(executor, std::move(task), [&](Outcome<T> outcome) { done.set_value(std::move(outcome)); });
  return done.get_future().get().value();
}

// The server reviewed and named in a sources file under a home of its own, started, observed and granted its
// search in the live registry.
struct GrantedNotes {
  testing::TemporaryDirectory home;
  // Declared before `program`, whose initializer reads its path. Members are destroyed in reverse
  // order, so the registry and sources go before the executor and both directories.
  testing::TemporaryDirectory folder;
  std::string program = std::filesystem::canonical(folder.path()).string() + "/server";
  SerialQueue executor{"bench-mcp-source"};
  std::vector<std::shared_ptr<PersonalContextSource>> sources;
  std::shared_ptr<MCPContextSource> source;
  std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry;

  GrantedNotes() {
    std::ifstream text(kServer);
    std::string script((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    // Only the first line is replaced: find gives the position of the newline, and substr keeps it
    // and all after it, so "#!x\nrest" becomes "#!", kNode, the option and "\nrest". An unreadable
    // or one-line script makes substr throw std::out_of_range. The temporary stream closes at the
    // end of this statement, before the file is made executable and run.
    std::ofstream(program) << "#!" << kNode << " --preserve-symlinks-main" << script.substr(script.find('\n'));
    ::chmod(program.c_str(), 0755);
    const auto file = PersonalContextSourceLoader::defaultPath(home.path());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << nlohmann::json{
        {"version", 1},
        {"sources",
         {{{"source_id", "mcp.notes"}, {"display_name", "Notes"}, {"transport", "stdio"},
           {"read_capabilities", {"keyword_search"}}, {"trust_zone", "external_personal"},
           {"data_classes", {"notes"}}, {"retention_policy", "kept"}, {"search_tool", "context.search.v1"},
           {"timeout_ms", 5000}, {"executable", program}, {"cwd", kSDKFolder}}}}}.dump();
    ::chmod(file.c_str(), 0600);
    sources = PersonalContextSourceLoader::load(OwnerID("owner"), file, SystemClock::shared());
    source = std::dynamic_pointer_cast<MCPContextSource>(sources.front());

    // No grants yet: a grant needs the schema digests and server generation, which are known only
    // once the server has been observed.
    const auto reviewed = manager(nlohmann::json::array());
    auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get());
    stdio->armLaunchAdmission(reviewed->issueStdioLaunchAdmission("mcp.notes", {program, {}, kSDKFolder}).admission);
    (void)wait(executor, stdio->request("ping", JSONValue::object({}), 30'000));  // node's own start, once
    const ContextSourceHealth health = wait(executor, source->probeHealth(*reviewed));
    if (health.state != ContextSourceHealthState::healthy) throw std::runtime_error(health.detail);
    const MCPConnectionObservation observation = wait(executor, source->liveConnectionObservation("notes"));
    // at() throws if the server did not offer the search tool. The reference points into
    // `observation`, which must outlive its uses below.
    const MCPObservedCapability& search = observation.capabilities.at("context.search.v1");
    registry = MCPLiveCapabilityGrantRegistry::make(manager(nlohmann::json::array(
        {{{"grant_id", "notes-search"}, {"role", "context.search.v1"}, {"primitive", "tool"},
          {"capability_name", "context.search.v1"}, {"input_schema_digest", search.inputSchemaDigest},
          {"output_schema_digest", search.outputSchemaDigest}, {"effect_class", "read"}, {"namespaces", {"notes"}},
          {"scopes", {"personal"}}, {"permits_remote_egress", false}, {"revocation_generation", 1},
          {"server_generation", observation.serverGeneration}}})));
    if (registry->record(observation).disposition != MCPConnectionDisposition::ready) {
      throw std::runtime_error("the observed connection is not ready");
    }
  }

  // Each call runs the digest command again and completes the JSON it prints, so both managers
  // differ only in `grants`. The constructor calls it only after the script is written.
  [[nodiscard]] std::shared_ptr<const MCPConnectionManager> manager(nlohmann::json grants) const {
    std::string printed, error;
    if (MCPReviewDigestCommand::run({"--server-identity", "roridud-test-server:1.0.0", "--cwd", kSDKFolder, program},
                                    printed, error) != 0) {
      throw std::runtime_error(error);
    }
    auto record = nlohmann::json::parse(printed);
    record.update({{"connection_id", "notes"}, {"source_id", "mcp.notes"}, {"adapter", "2025-11-25"},
                   {"trust_basis", "user_installed"}, {"enabled", true}, {"revocation_generation", 1},
                   {"grants", std::move(grants)}});
    return std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
  }
};

}  // namespace roridud::bench
