// The two operations of an MCP context source that never touch the server's data: the health probe (with the
// reviewed launch of a stdio server armed first) and the live connection observation the policy judges.
#include <algorithm>
#include <set>
#include <utility>

#include "base/async/AsyncError.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/source/MCPContextSource.hpp"

namespace roridud {

namespace {

// Only these fixed texts reach a health result's detail; what the caught error itself said is
// dropped by the handlers in probeHealth.
constexpr std::string_view kTransportProbeFailed = "MCP transport health probe failed.";
constexpr std::string_view kCapabilityProbeFailed = "MCP capability health probe failed.";
constexpr std::string_view kNotStartedAgain = "MCP stdio server ended; it is not started again before the next launch.";
// Never resolves (a reserved top-level name); used only when an HTTP transport reports no endpoint.
constexpr std::string_view kPlaceholderEndpoint = "https://unreported-endpoint.invalid/mcp/";

// Refusals raised by the observation itself all carry malformedResponse, so the code alone does
// not tell an over-long connection ID from a digest count that does not match.
[[noreturn]] void refuseObservation() { throw MCPTransportFailure(MCPTransportError::malformedResponse); }

// What the transport reports of itself, read at one moment; the server's own name stands in for the identity an
// HTTP transport names its endpoint by.
MCPSinkBinding readingOf(const MCPJSONRPCTransport& transport, const std::string& negotiatedIdentity) {
  // What the transport does not report stays an empty optional instead of becoming an empty text.
  // liveConnectionObservation depends on that difference to see which values it still has to fill
  // in.
  MCPSinkBinding reading;
  reading.transport = transport.kind();
  reading.serverIdentity = transport.observedServerIdentity().value_or(negotiatedIdentity);
  reading.endpoint = transport.observedEndpoint();
  reading.authReference = transport.observedAuthReference();
  reading.executablePath = transport.observedExecutablePath();
  reading.executableDigest = transport.observedExecutableDigest();
  reading.executableIdentityDigest = transport.observedExecutableIdentityDigest();
  reading.launchArguments = transport.observedLaunchArguments();
  reading.launchArgumentDigests = transport.observedLaunchArgumentDigests();
  reading.launchArgumentIdentityDigests = transport.observedLaunchArgumentIdentityDigests();
  reading.launchCWD = transport.observedLaunchCWD();
  reading.launchCWDIdentityDigest = transport.observedLaunchCWDIdentityDigest();
  return reading;
}

ContextSourceHealth unavailable(Date checkedAt, std::string_view detail) {
  return ContextSourceHealth{ContextSourceHealthState::unavailable, checkedAt, std::string(detail)};
}

// The file is identified through the open descriptor, not by looking the path up again, so a file
// swapped in at that path after the open is not the one measured. A path that cannot be opened
// gives nullopt.
std::optional<std::string> executableIdentityAt(const std::string& path) {
  const UniqueDescriptor descriptor = MCPExactLaunchPath::open(path, false);
  if (!descriptor.valid()) return std::nullopt;
  return MCPConnectionSinkIdentity::durableRegularFileIdentitySHA256(descriptor.get());
}

}  // namespace

// Takes the first tool name that is configured, in the order search, write, delete, reconcile.
// With only delete and reconcile set, the delete tool is the one checked; with none set, the probe
// does not look for a tool at all.
std::optional<std::string> MCPContextSource::probeTool() const {
  for (const auto* name : {&configuration_.searchToolName, &configuration_.writeToolName,
                           &configuration_.deleteToolName, &configuration_.reconcileToolName}) {
    if (*name) return **name;
  }
  return std::nullopt;
}

Task<ContextSourceHealth> MCPContextSource::probeHealth() { co_return co_await probeHealth(CancellationToken()); }

Task<ContextSourceHealth> MCPContextSource::probeHealth(CancellationToken cancellation) {
  const std::optional<std::string> tool = probeTool();
  // Empty means that nothing failed, so the two texts assigned below must never be empty.
  std::string_view failure;
  try {
    // On a connection that is already initialized this lists the tools again, so a healthy result
    // rests on an answer given now and not on the remembered handshake.
    const MCPNegotiatedCapabilities negotiated = co_await gate_.liveCapabilities(
        transport_, configuration_.protocolVersion, manifest_.timeoutMilliseconds, std::move(cancellation));
    if (tool && !negotiated.tools.contains(*tool)) failure = kCapabilityProbeFailed;
  } catch (const MCPTransportFailure&) {
    failure = kTransportProbeFailed;
  } catch (...) {
    // A cancellation that surfaces as an exception is caught in this try block too, so a cancelled
    // probe returns an unavailable result instead of throwing.
    failure = kCapabilityProbeFailed;
  }
  if (!failure.empty()) co_return unavailable(clock_.wallNow(), failure);
  co_return ContextSourceHealth{ContextSourceHealthState::healthy, clock_.wallNow(), ""};
}

// Answers false in one case only: a stdio transport has no running process, the manager's record
// holds grants, and none of them names the next launch generation. With grants for generation 3
// and a next launch of 4 the answer is false; a grant for 4 makes it true. True permits nothing by
// itself, it only lets probeHealth go on to ask for an admission.
bool MCPContextSource::launchCouldBeSearched(const MCPConnectionManager& manager) const {
  const auto* stdio = dynamic_cast<const MCPStdioJSONRPCTransport*>(transport_.get());
  if (stdio == nullptr || stdio->currentProcessID() != 0) return true;
  const MCPConnectionRecord* record = manager.recordForSource(manifest_.sourceID);
  // Without a record or a grant there is no generation to compare, so the decision is left to the
  // manager's evaluation.
  if (record == nullptr || record->grants.empty()) return true;
  const std::uint64_t next = stdio->nextLaunchGeneration();
  return std::ranges::any_of(record->grants,
                             [&](const MCPConnectionGrant& grant) { return grant.serverGeneration == next; });
}

Task<ContextSourceHealth> MCPContextSource::probeHealth(const MCPConnectionManager& manager,
                                                       CancellationToken cancellation) {
  // Other transports have no process to launch, so they need no admission and take the plain
  // probe.
  if (transport_->kind() != PersonalContextTransport::stdio) co_return co_await probeHealth(std::move(cancellation));
  if (!launchCouldBeSearched(manager)) co_return unavailable(clock_.wallNow(), kNotStartedAgain);
  const auto executable = transport_->observedExecutablePath();
  const auto arguments = transport_->observedLaunchArguments();
  const auto cwd = transport_->observedLaunchCWD();
  // All three are dereferenced for the launch coordinates below, and an admission can only be
  // asked for a launch that is fully described.
  if (!executable || !arguments || !cwd) {
    co_return unavailable(clock_.wallNow(), "MCP reviewed launch identity is unavailable.");
  }
  MCPStdioLaunchAdmissionIssue issue =
      manager.issueStdioLaunchAdmission(manifest_.sourceID, MCPStdioLaunchCoordinates{*executable, *arguments, *cwd});
  auto* accepting = dynamic_cast<MCPStdioLaunchAdmissionAccepting*>(transport_.get());
  // Three things must hold together: the manager judges the connection ready, it hands out an
  // admission, and this transport is able to take one.
  if (issue.evaluation.disposition != MCPConnectionDisposition::ready || !issue.admission || accepting == nullptr) {
    // An admission may have been issued even though another condition failed. It is spent before
    // returning, so it does not stay usable.
    if (issue.admission) issue.admission->invalidate();
    co_return unavailable(clock_.wallNow(), "MCP reviewed launch identity requires review.");
  }
  bool armed = true;
  try {
    accepting->armLaunchAdmission(issue.admission);
  } catch (...) {
    armed = false;
  }
  if (!armed) {
    // Spent here, so that it can never start a process later.
    issue.admission->invalidate();
    co_return unavailable(clock_.wallNow(), "MCP reviewed launch admission is unavailable.");
  }
  // Arming has to come before this call, because the first request to the transport is made in
  // here.
  co_return co_await probeHealth(std::move(cancellation));
}

Task<MCPConnectionObservation> MCPContextSource::liveConnectionObservation(std::string connectionID,
                                                                           CancellationToken cancellation) {
  // The length is counted in bytes: 128 is accepted and 129 is refused. The check stands before
  // the first await, so a bad ID costs no request.
  if (connectionID.empty() || connectionID.size() > 128) refuseObservation();
  const MCPNegotiatedCapabilities negotiated = co_await gate_.liveCapabilities(
      transport_, configuration_.protocolVersion, manifest_.timeoutMilliseconds, std::move(cancellation));
  // The gate only checks that the server echoed the configured version. The observation is
  // labelled with one fixed adapter further down, so any version but the stable one is refused
  // here, and so is a server without a usable identity, which is dereferenced next.
  if (negotiated.protocolVersion != MCPContextConfiguration::stableProtocolVersion || !negotiated.serverIdentity) {
    refuseObservation();
  }

  // The sink digest is computed from this reading, before any fallback is filled in, so the
  // default path, directory and endpoint set below are not part of it.
  const MCPSinkBinding sink = readingOf(*transport_, *negotiated.serverIdentity);
  const bool stdio = sink.transport == PersonalContextTransport::stdio;
  const std::vector<std::string> none;
  const std::size_t arguments = sink.launchArguments.value_or(none).size();
  // Each argument needs its digest, and under stdio an identity digest as well. A missing list
  // counts as empty: three arguments without digests are refused, while a transport that reports
  // none of the lists passes with 0 and 0.
  if (arguments != sink.launchArgumentDigests.value_or(none).size() ||
      (stdio && arguments != sink.launchArgumentIdentityDigests.value_or(none).size())) {
    refuseObservation();
  }
  std::optional<std::string> sinkDigest = MCPConnectionSinkIdentity::sinkIdentityDigest(sink);
  if (!sinkDigest) refuseObservation();

  struct Role {
    const std::optional<std::string>* tool;
    MCPEffectClass effectClass;
    // Used only when capabilityEgress has no entry for the tool.
    bool egressWhenUnlisted;
  };
  // An unlisted write or delete tool counts as egress, an unlisted search or reconcile tool does
  // not. Reconcile is classed as a read because it asks about an earlier effect.
  const Role roles[] = {{&configuration_.searchToolName, MCPEffectClass::read, false},
                        {&configuration_.writeToolName, MCPEffectClass::write, true},
                        {&configuration_.deleteToolName, MCPEffectClass::remove, true},
                        {&configuration_.reconcileToolName, MCPEffectClass::read, false}};
  // Kept apart from the capabilities, so that a name used twice is caught even when the server
  // does not list that tool and it is skipped below.
  std::set<std::string> names;
  std::map<std::string, MCPObservedCapability> capabilities;
  for (const Role& role : roles) {
    if (!*role.tool) continue;
    const std::string& name = **role.tool;
    // One tool serving two roles would let a read grant reach a write.
    if (!names.insert(name).second) refuseObservation();
    const auto listed = negotiated.tools.find(name);
    // A tool that is not listed, or lacks a schema digest, is left out and the observation goes
    // on. The gate insists on an input schema but not on an output schema, so a tool can be listed
    // and still be dropped here.
    if (listed == negotiated.tools.end() || !listed->second.inputSchemaDigest || !listed->second.outputSchemaDigest) {
      continue;
    }
    const auto egress = configuration_.capabilityEgress.find(name);
    capabilities.emplace(name, MCPObservedCapability{*listed->second.inputSchemaDigest,
                                                     *listed->second.outputSchemaDigest, role.effectClass,
                                                     egress != configuration_.capabilityEgress.end()
                                                         ? egress->second
                                                         : role.egressWhenUnlisted});
  }

  const std::uint64_t generation = transport_->connectionGeneration();
  // Generation 0 is never taken as an initialized connection by the gate either, so an observation
  // cannot be tied to it.
  if (generation == 0) refuseObservation();

  MCPConnectionObservation observation;
  // The cast assigns only the binding part of the observation; the fields that belong to the
  // observation itself follow one by one.
  static_cast<MCPSinkBinding&>(observation) = readingOf(*transport_, *negotiated.serverIdentity);
  observation.connectionID = connectionID;
  observation.adapter = MCPStableProtocolAdapter::stable2025_11_25;
  observation.sinkIdentityDigest = std::move(*sinkDigest);
  observation.serverGeneration = generation;
  observation.capabilities = std::move(capabilities);
  if (observation.transport == PersonalContextTransport::stdio) {
    // A stdio server is named by what it says of itself; what the launch did not report is measured on disk.
    observation.serverIdentity = *negotiated.serverIdentity;
    // The order of these fallbacks matters: the path must be set before its identity is measured,
    // and the arguments and the directory before the argument identities are computed from them. A
    // value the transport did report is kept.
    if (!observation.executablePath) observation.executablePath = "/usr/bin/true";
    if (!observation.executableIdentityDigest) {
      observation.executableIdentityDigest = executableIdentityAt(*observation.executablePath);
    }
    if (!observation.launchArguments) observation.launchArguments = none;
    if (!observation.launchArgumentDigests) observation.launchArgumentDigests = none;
    if (!observation.launchCWD) observation.launchCWD = "/";
    if (!observation.launchArgumentIdentityDigests) {
      observation.launchArgumentIdentityDigests = MCPConnectionSinkIdentity::launchArgumentIdentityDigests(
          *observation.launchArguments, *observation.launchCWD, std::nullopt);
    }
    if (!observation.launchCWDIdentityDigest) {
      observation.launchCWDIdentityDigest = MCPConnectionSinkIdentity::directoryIdentitySHA256(*observation.launchCWD);
    }
  } else if (!observation.endpoint) {
    // The connection ID is appended so that two connections without a reported endpoint do not
    // show the same one.
    observation.endpoint = std::string(kPlaceholderEndpoint) + connectionID;
  }
  co_return observation;
}

}  // namespace roridud
