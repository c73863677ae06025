#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/ContextSourceManifest.hpp"

namespace roridud {

// The twelve values a connection is bound by: its transport, the server's identity and either the HTTP
// endpoint with its credential reference, or the exact launch (executable, arguments, working directory) with
// their digests. The one declaration of them: a reviewed record and a live observation are each one of these
// with their own fields beside, and the sink identity digest is taken over exactly these. In the digest absent
// values are written as null, absent lists as empty arrays.
// Threading: a plain value.
struct MCPSinkBinding {
  PersonalContextTransport transport = PersonalContextTransport::stdio;
  std::string serverIdentity;
  std::optional<std::string> endpoint;
  std::optional<std::string> authReference;  // the name the bearer credential is kept under, never the credential
  std::optional<std::string> executablePath;
  std::optional<std::string> executableDigest;
  std::optional<std::string> executableIdentityDigest;
  std::optional<std::vector<std::string>> launchArguments;
  std::optional<std::vector<std::string>> launchArgumentDigests;
  std::optional<std::vector<std::string>> launchArgumentIdentityDigests;
  std::optional<std::string> launchCWD;
  std::optional<std::string> launchCWDIdentityDigest;

  friend bool operator==(const MCPSinkBinding&, const MCPSinkBinding&) = default;
};

// The file, directory, argument and sink digests that bind a reviewed connection to what is on disk, each
// recomputed from the file system at every call and compared for equality with the review. Every path is
// opened exactly (MCPExactLaunchPath). On Linux "device" is the decimal of st_dev, an unsigned 64-bit number.
// No function throws: every failure is no digest, which callers treat as unequal to any reviewed one.
// Threading: stateless; any thread. Blocks on the file system.
class MCPConnectionSinkIdentity {
 public:
  MCPConnectionSinkIdentity() = delete;

  // The outcome of resolving a relative name under a directory.
  struct Absent {
    friend bool operator==(Absent, Absent) = default;
  };
  struct Unreadable {
    friend bool operator==(Unreadable, Unreadable) = default;
  };
  // A digest (the name was found and hashed), absent (some component does not exist), or unreadable.
  using RelativeFileDigestObservation = std::variant<std::string, Absent, Unreadable>;

  // SHA-256 of a regular file's content (1 byte to 512 MiB) from the descriptor's position.
  [[nodiscard]] static std::optional<std::string> regularFileSHA256(int descriptor);
  // The durable identity digest (MCPBoundLaunchFileIdentity::durableIdentitySHA256) of an open file.
  [[nodiscard]] static std::optional<std::string> durableRegularFileIdentitySHA256(int descriptor);
  // {"content_sha256", "device", "group", "inode", "mode" (permission bits only), "owner"}: what a file named by
  // an argument is bound by, so that touching it without changing it keeps the binding.
  [[nodiscard]] static std::optional<std::string> boundRegularFileIdentitySHA256(int descriptor);
  // {"path" (as given), "device", "inode"} of a directory opened exactly.
  [[nodiscard]] static std::optional<std::string> directoryIdentitySHA256(std::string_view path);

  // `name` is relative ("a/b", no empty, "." or ".." piece), resolved under `directory` without following links.
  [[nodiscard]] static RelativeFileDigestObservation relativeFileSHA256(std::string_view name,
                                                                        std::string_view directory);
  [[nodiscard]] static RelativeFileDigestObservation relativeFileIdentitySHA256(std::string_view name,
                                                                                std::string_view directory);

  // One digest per argument. An absolute argument is a file's: its content digest (first function) or durable
  // identity digest (second). A relative one is a file's under `cwd` when one exists there (bound identity, or
  // durable identity), else the digest of {"literal_argument": text}. An argument
  // reviewed as a literal stays one even when a file of that name appears later. Nothing when any argument
  // cannot be bound, or the reviewed list has another length.
  [[nodiscard]] static std::optional<std::vector<std::string>> launchArgumentDigests(
      const std::vector<std::string>& arguments, std::string_view cwd,
      const std::optional<std::vector<std::string>>& reviewedIdentityDigests);
  [[nodiscard]] static std::optional<std::vector<std::string>> launchArgumentIdentityDigests(
      const std::vector<std::string>& arguments, std::string_view cwd,
      const std::optional<std::vector<std::string>>& reviewedIdentityDigests);
  // The digest of {"literal_argument": argument}.
  [[nodiscard]] static std::optional<std::string> literalArgumentSHA256(std::string_view argument);

  // The schema digest of the twelve-member sink identity record.
  [[nodiscard]] static std::optional<std::string> sinkIdentityDigest(const MCPSinkBinding& binding);
};

}  // namespace roridud
