#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/Clock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/OwnerID.hpp"
#include "mcp/policy/MemoryWriteGrant.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace roridud {

class HttpClient;
class SecretStore;

// The counts of the healths, one per source.
[[nodiscard]] PersonalMCPHealthSummary aggregatePersonalMCPHealth(const std::vector<ContextSourceHealth>& healths,
                                                                  Date at);

// The owner's personal MCP servers as context sources of the hub: the servers named in the context sources file
// and the connections reviewed in the MCP connections file, both read once, as the program composes its context
// at launch, and only when the owner allowed personal context to leave the device (a search sends the query to
// the server). A file that cannot be read or is refused means no MCP sources at all, with a line saying why.
//
// Every search of one goes through the hub's route, which asks the live grant registry for the search's one-shot
// authority: none is issued until the launch's health check has probed the server (a stdio server is started
// there, under the reviewed launch admission), observed it live and recorded the observation as ready against the
// review. A privacy boundary revokes every connection's authority (no search authority survives it, and a check
// under way records nothing); as the boundary lifts the servers are observed again, so a server still the
// reviewed one, on the same connection, is searched again. Once checked the servers are checked again every
// `kRecheckInterval`, and at once when one says its tools changed ("notifications/tools/list_changed", read from
// a stdio server), whose search ends the moment it says so: a tool is never searched on a listing older than the
// server's last word about it. `stop` cancels the check's requests and ends every server child.
//
// Threading: construction, `checkHealth`, `revokeForBoundary` and `stop` on one thread (main); the health check
// runs on a queue of its own. `sources` and `route` are fixed at construction.
class AppPersonalMCPSources {
 public:
  // How long the check waits for a stdio server's first answer (a ping, which MCP allows before the handshake)
  // before its handshake: the handshake's first attempt lasts at most 750 ms, which a server's own start (node
  // under load) outlasts, and a stdio request that times out ends the child.
  static constexpr std::int64_t kColdStartMilliseconds = 10'000;
  // How long after a check the servers are checked again unasked: what an HTTP server changed (its notices come
  // on a stream this client does not open) is found within it.
  static constexpr std::chrono::seconds kRecheckInterval{60};

  struct Dependencies {
    OwnerID ownerID;
    // The owner's home: the files are under ".config/roridud" there.
    std::filesystem::path home;
    // The configuration says "allow_remote_personal_context_egress": true.
    bool egressAllowed = false;
    // The sources' clock; must outlive them.
    Clock& clock;
    // The keyring the bearer tokens of HTTP sources are read from; absent: an HTTP source sends none.
    std::shared_ptr<SecretStore> secrets;
    // The client of every Streamable HTTP source; absent: an HTTP entry refuses the file.
    std::shared_ptr<HttpClient> http;
    std::function<void(std::string_view)> log;
  };

  explicit AppPersonalMCPSources(Dependencies dependencies);

  // `roridud --mcp-digest ARGUMENTS`: reviews one server as it is (MCPReviewEntryCommand), reaching an HTTP
  // server through the program's own client and keyring. The exit status; the entries on `output`.
  [[nodiscard]] static int review(const std::vector<std::string>& arguments, std::string& output, std::string& error);
  // Stops, as `stop` does.
  ~AppPersonalMCPSources();
  AppPersonalMCPSources(const AppPersonalMCPSources&) = delete;
  AppPersonalMCPSources& operator=(const AppPersonalMCPSources&) = delete;

  // The MCP sources in file order; empty without consent, without a file, or when a file was refused.
  [[nodiscard]] const std::vector<std::shared_ptr<PersonalContextSource>>& sources() const { return sources_; }
  // How many sources were loaded; nothing when a file was refused (none is then loaded).
  [[nodiscard]] std::optional<int> sourceCount() const { return sourceCount_; }
  // The hub's route to them; null when there are none.
  [[nodiscard]] std::shared_ptr<ContextSearchRoute> route() const { return route_; }

  // The sources whose search the connection policy would authorize now.
  [[nodiscard]] std::vector<std::string> searchableSources() const;
  // The memory write grants of the connections observed ready now, by source, read afresh at every call from any
  // thread (the memory coordinator's grant lookups); none without sources.
  [[nodiscard]] std::function<std::map<std::string, MemoryWriteGrant>()> memoryWriteGrants() const;

  // Called once, off this thread, with the health of every source as the next check that ran to its end found it;
  // nothing when the checks ended without one (a boundary or the stop cut the last one short).
  using HealthAnswer = std::function<void(std::optional<PersonalMCPHealthSummary>)>;

  // Probes, observes and records every source, off this thread; a check asked while one runs runs again after it,
  // an answer asked for while one runs comes from it. A source counts as healthy only when it answered and its
  // reviewed connection was observed ready. Without sources the answer comes at once, on this thread.
  void checkHealth(HealthAnswer answer);
  // The privacy boundary: every connection's authority ends, and no check runs or records (neither the timer's
  // nor a notice's) until `checkHealth` again.
  void revokeForBoundary();
  // Ends the check (its requests cancelled, then waited for) and every stdio server's process group; nothing is
  // checked afterwards.
  void stop();

 private:
  struct Shared;

  // The checks from the first `checkHealth` to the stop: a pass, then a wait for the next reason to check.
  static Task<void> runChecks(std::shared_ptr<Shared> shared);
  // Nothing when a boundary or the stop came meanwhile; a source whose check threw is unavailable, said why.
  static Task<std::optional<ContextSourceHealth>> checkGuarded(std::shared_ptr<Shared> shared, std::size_t index,
                                                               std::uint64_t epoch);
  static Task<std::optional<ContextSourceHealth>> checkOne(std::shared_ptr<Shared> shared, std::size_t index,
                                                           std::uint64_t epoch);

  std::vector<std::shared_ptr<PersonalContextSource>> sources_;
  std::shared_ptr<ContextSearchRoute> route_;
  std::optional<int> sourceCount_ = 0;
  std::shared_ptr<Shared> shared_;
  // Declared last: it is joined first, once `stop` waited for the check.
  SerialQueue checks_{"com.internal.roridud.mcp-health"};
};

}  // namespace roridud
