#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Uuid.hpp"
#include "mcp/policy/MCPBoundLaunchDirectoryIdentity.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"
#include "mcp/policy/MCPStdioLaunchRevocationAuthority.hpp"

namespace roridud {

// The exact launch of one stdio MCP server: an absolute executable and working directory without NUL, and at
// most 16 arguments of 1 to 1,024 bytes of UTF-8 without NUL each.
// Threading: a plain value.
struct MCPStdioConfiguration {
  std::string executable;
  std::vector<std::string> arguments;
  std::string cwd;

  // Nothing when the values are not such a launch.
  [[nodiscard]] static std::optional<MCPStdioConfiguration> make(std::string executable,
                                                                std::vector<std::string> arguments, std::string cwd);
  friend bool operator==(const MCPStdioConfiguration&, const MCPStdioConfiguration&) = default;
};

// One configured argument as it was reviewed: a literal passed verbatim, or a regular file (the child gets a
// private snapshot of it, never its path).
struct MCPBoundLaunchLiteralArgument {
  std::string value;
  std::string digest;  // of {"literal_argument": value}
  friend bool operator==(const MCPBoundLaunchLiteralArgument&, const MCPBoundLaunchLiteralArgument&) = default;
};
struct MCPBoundLaunchFileArgument {
  std::string originalValue;
  MCPBoundLaunchFileIdentity identity;
  friend bool operator==(const MCPBoundLaunchFileArgument&, const MCPBoundLaunchFileArgument&) = default;
};
using MCPBoundLaunchArgument = std::variant<MCPBoundLaunchLiteralArgument, MCPBoundLaunchFileArgument>;

// What the configured executable is: a program of its own, or a script ("#!") whose interpreter runs, with at
// most one interpreter argument from the same line.
struct MCPNativeExecutable {
  MCPRuntimeCodeIdentity runtime;
  friend bool operator==(const MCPNativeExecutable&, const MCPNativeExecutable&) = default;
};
struct MCPScriptExecutable {
  MCPRuntimeCodeIdentity interpreter;
  std::optional<std::string> interpreterArgument;
  friend bool operator==(const MCPScriptExecutable&, const MCPScriptExecutable&) = default;
};
using MCPReviewedExecutableKind = std::variant<MCPNativeExecutable, MCPScriptExecutable>;

// Everything one launch admission binds, proven against the file system when it was issued.
// Threading: a plain value (the authority is shared).
struct MCPStdioLaunchAdmissionMaterial {
  Uuid admissionID{Uuid::ByteArray{}};
  std::string connectionID;
  std::string sourceID;
  std::uint64_t revocationGeneration = 0;
  std::string sinkIdentityDigest;
  MCPStdioConfiguration configuration;
  MCPBoundLaunchFileIdentity executable;
  std::string executableIdentityDigest;
  MCPReviewedExecutableKind executableKind;
  std::vector<MCPBoundLaunchArgument> arguments;
  std::vector<std::string> launchArgumentDigests;
  std::vector<std::string> launchArgumentIdentityDigests;
  MCPBoundLaunchDirectoryIdentity cwd;
  std::string launchCWDIdentityDigest;
  std::shared_ptr<MCPStdioLaunchRevocationAuthority> revocationAuthority;
  std::uint64_t launchAuthorityEpoch = 0;
  std::uint64_t issuedAtUptimeNanoseconds = 0;
};

// A consumed admission: its material and the revocation lease held while the child is prepared, started and
// verified (released by the launcher on every path, on the thread that consumed it).
struct MCPConsumedStdioLaunchAdmission {
  MCPStdioLaunchAdmissionMaterial material;
  std::unique_ptr<MCPStdioLaunchRevocationLease> revocationLease;
};

// The one-shot permission to start one reviewed stdio server: armed from issue until its first consumption
// (successful or not) or its invalidation, spent for good afterwards. Consumed only for exactly the admitted
// configuration, within 5 seconds of issue on the uptime clock, while the issuing manager's authority still
// holds the epoch it was issued under.
// Threading: any thread. `mutex_` guards only the material and is released before the authority's lock is
// taken, so the two are never held together.
class MCPStdioLaunchAdmission {
 public:
  static constexpr std::uint64_t maximumAgeNanoseconds = 5'000'000'000;

  explicit MCPStdioLaunchAdmission(MCPStdioLaunchAdmissionMaterial material) : material_(std::move(material)) {}

  // The uptime clock (CLOCK_MONOTONIC, stopped while the machine sleeps) in nanoseconds: issue and consumption
  // read the same one.
  [[nodiscard]] static std::uint64_t uptimeNanoseconds();

  // Spends the admission first, then: the configuration must be the admitted one (else launchBindingChanged),
  // `now` no earlier than issue and at most 5 s after it (else admissionExpired), and the authority's lease must
  // be granted (else admissionExpired). A spent admission throws admissionConsumed. Throws
  // MCPStdioLaunchIdentityFailure.
  [[nodiscard]] MCPConsumedStdioLaunchAdmission consume(const MCPStdioConfiguration& configuration,
                                                        std::uint64_t now);
  // Spends it unused.
  void invalidate();
  [[nodiscard]] bool armed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<MCPStdioLaunchAdmissionMaterial> material_;
};

}  // namespace roridud
