#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPStdioLaunchRevocationAuthority.hpp"

namespace roridud {

// The user's reviewed MCP connections, "~/.config/roridud/mcp-connections.json", loaded once when the
// application is composed and immutable afterwards (a changed file takes effect at the next launch; the
// application never writes it). Loading checks shape and self-consistency only: the live files of a stdio
// server are compared with their review when it is evaluated and launched. One invalid record refuses the whole
// file. The manager owns the revocation authority of its stdio launches and disables it when destroyed, which
// ends every launch admission it issued (and waits for a launch in flight).
// Every evaluation is a function of the configuration, its arguments and (for a launch) the file system now:
// nothing is cached, nothing is written or logged, and every refusal is a disposition with a reason code.
// Threading: immutable; any thread. The authority has its own lock.
class MCPConnectionManager {
 public:
  // The size bound of the file.
  static constexpr std::int64_t maximumFileBytes = 262'144;

  // Reads, checks, decodes and validates the file. A missing file is a manager with no connections. Throws
  // MCPConnectionConfigurationFailure.
  [[nodiscard]] static std::shared_ptr<const MCPConnectionManager> load(const std::filesystem::path& file);
  // Validates a decoded document. Throws MCPConnectionConfigurationFailure.
  explicit MCPConnectionManager(const MCPConnectionsDocument& document);
  ~MCPConnectionManager();
  MCPConnectionManager(const MCPConnectionManager&) = delete;
  MCPConnectionManager& operator=(const MCPConnectionManager&) = delete;

  [[nodiscard]] const std::map<std::string, MCPConnectionRecord>& recordsByID() const { return recordsByID_; }
  [[nodiscard]] const std::shared_ptr<MCPStdioLaunchRevocationAuthority>& stdioLaunchRevocationAuthority() const {
    return stdioLaunchRevocationAuthority_;
  }

  // The connection of the one record serving `sourceID`, or nothing.
  [[nodiscard]] std::optional<std::string> connectionID(std::string_view sourceID) const;
  [[nodiscard]] const MCPConnectionRecord* recordForSource(std::string_view sourceID) const;

  // The reviewed record under `connectionID` against a live observation (none: not observed yet).
  [[nodiscard]] MCPConnectionEvaluation evaluate(const std::string& connectionID,
                                                 const MCPConnectionObservation* observation) const;
  // The same comparison for any record, also one no file could hold (a grant of another revocation generation
  // than its record is refused at load, and here as "grant_revocation_generation_mismatch").
  [[nodiscard]] static MCPConnectionEvaluation evaluate(const MCPConnectionRecord& record,
                                                        const MCPConnectionObservation* observation);
  // The ready grants of every record with its observation (by connection ID), keyed by source ID; records that
  // are not ready, or have not exactly one grant of the role, are left out. A memory write grant none of whose
  // write or delete tools may receive personal data has no binding.
  [[nodiscard]] std::map<std::string, MCPContextSearchGrant> readyContextSearchGrants(
      const std::map<std::string, MCPConnectionObservation>& observations) const;
  [[nodiscard]] std::map<std::string, MCPMemoryWriteBinding> readyMemoryWriteBindings(
      const std::map<std::string, MCPConnectionObservation>& observations) const;
  // The record's one grant of `role` when the record is ready under `observation`, or none. The manager is
  // immutable, so the same grant object answers for as long as the record stays ready: the live grant
  // registry's authorizations stay current exactly while it does.
  [[nodiscard]] static const MCPConnectionGrant* readyGrant(const MCPConnectionRecord& record,
                                                            const MCPConnectionObservation* observation,
                                                            MCPFrozenRole role);
  // The same for one record, as the live grant registry asks.
  [[nodiscard]] std::optional<MCPContextSearchGrant> readyContextSearchGrant(
      const MCPConnectionRecord& record, const MCPConnectionObservation* observation) const;
  [[nodiscard]] std::optional<MCPMemoryWriteBinding> readyMemoryWriteBinding(
      const MCPConnectionRecord& record, const MCPConnectionObservation* observation) const;

  // Whether the launch about to be performed for `sourceID` is exactly the reviewed one, measured on the file
  // system now; a file that cannot be opened exactly or digested is drift. Never any ready grant.
  [[nodiscard]] MCPConnectionEvaluation evaluateStdioLaunchPreflight(const std::string& sourceID,
                                                                     const MCPStdioLaunchCoordinates& coordinates) const;
  // The preflight and, when it is ready, the one-shot launch admission of the admission factory; a ready
  // preflight the factory cannot prove is "stdio_launch_runtime_identity_unproven".
  [[nodiscard]] MCPStdioLaunchAdmissionIssue issueStdioLaunchAdmission(
      const std::string& sourceID, const MCPStdioLaunchCoordinates& coordinates) const;

 private:
  std::map<std::string, MCPConnectionRecord> recordsByID_;
  std::shared_ptr<MCPStdioLaunchRevocationAuthority> stdioLaunchRevocationAuthority_;
};

}  // namespace roridud
