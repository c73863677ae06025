/*
 * Checks the shape of a launch configuration and gives out a launch permission at most once.
 * `consume` takes the material out under the mutex, compares configuration and age on its local
 * copy, and last asks the revocation authority for a lease, which is returned with the material.
 * Concurrent callers race only for the swap; the losers get admissionConsumed.
 */
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"

#include <time.h>

#include <algorithm>

#include "base/Text.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

namespace {

constexpr std::size_t kMaximumLaunchArguments = 16;
constexpr std::size_t kMaximumLaunchArgumentBytes = 1024;

// A std::string may hold a NUL, but C calls stop at it: "/bin/a\0b" would be compared whole and
// opened as "/bin/a".
bool absoluteWithoutNul(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

std::optional<MCPStdioConfiguration> MCPStdioConfiguration::make(std::string executable,
                                                                std::vector<std::string> arguments, std::string cwd) {
  const bool valid =
      absoluteWithoutNul(executable) && absoluteWithoutNul(cwd) && arguments.size() <= kMaximumLaunchArguments &&
      std::all_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return !argument.empty() && argument.size() <= kMaximumLaunchArgumentBytes && text::isValidUtf8(argument) &&
               argument.find('\0') == std::string::npos;
      });
  if (!valid) return std::nullopt;
  return MCPStdioConfiguration{std::move(executable), std::move(arguments), std::move(cwd)};
}

std::uint64_t MCPStdioLaunchAdmission::uptimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

MCPConsumedStdioLaunchAdmission MCPStdioLaunchAdmission::consume(const MCPStdioConfiguration& configuration,
                                                                 std::uint64_t now) {
  std::optional<MCPStdioLaunchAdmissionMaterial> material;
  {
    std::lock_guard lock(mutex_);
    if (!material_) throw MCPStdioLaunchIdentityFailure(MCPStdioLaunchIdentityError::admissionConsumed);
    material.swap(material_);  // spent before any comparison: a refused consumption spends it too
  }
  if (material->configuration != configuration) {
    throw MCPStdioLaunchIdentityFailure(MCPStdioLaunchIdentityError::launchBindingChanged);
  }
  // The first test keeps the unsigned subtraction from wrapping. Issued at 10'000'000'000, a `now`
  // of 15'000'000'000 is still accepted and 15'000'000'001 is refused.
  if (now < material->issuedAtUptimeNanoseconds || now - material->issuedAtUptimeNanoseconds > maximumAgeNanoseconds) {
    throw MCPStdioLaunchIdentityFailure(MCPStdioLaunchIdentityError::admissionExpired);
  }
  // Must come before the return, which moves the material and its authority pointer away.
  auto lease = material->revocationAuthority->acquireLaunchLease(material->connectionID, material->launchAuthorityEpoch);
  return {std::move(*material), std::move(lease)};
}

void MCPStdioLaunchAdmission::invalidate() {
  std::lock_guard lock(mutex_);
  material_.reset();
}

bool MCPStdioLaunchAdmission::armed() const {
  std::lock_guard lock(mutex_);
  return material_.has_value();
}

}  // namespace roridud
