/*
 * Loads the session registry in stages: a guarded file read, JSON decoding, a version check, an
 * age check, then filtering and sorting. A failure of the file layer or the decoder is translated
 * into a ValidationError, so callers deal with one error type for these. Each load works on its
 * own local document, whose sessions are moved into the result.
 */
#include "agents/sessions/AgentSessionRegistry.hpp"

#include <algorithm>
#include <utility>

#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud {

namespace {

using Case = AgentSessionRegistry::ValidationError::Case;

// The owner-only file layer already reads exactly as the document demands (no link followed, owner-only
// singly linked regular file, bounded, one more byte must be the end, the status read twice); only its
// words for the refusals differ.
Case validationCase(SecureLocalFileError error) {
  switch (error) {
    case SecureLocalFileError::insecureFile: return Case::insecureFile;
    case SecureLocalFileError::tooLarge: return Case::oversized;
    case SecureLocalFileError::changedDuringRead: return Case::changedDuringRead;
    // Every other refusal of the file layer is folded into this one case.
    default: return Case::unavailable;
  }
}

}  // namespace

const char* AgentSessionRegistry::ValidationError::what() const noexcept {
  switch (case_) {
    case Case::unsupportedVersion: return "AgentSessionRegistry.ValidationError.unsupportedVersion";
    case Case::unavailable: return "AgentSessionRegistry.ValidationError.unavailable";
    case Case::insecureFile: return "AgentSessionRegistry.ValidationError.insecureFile";
    case Case::oversized: return "AgentSessionRegistry.ValidationError.oversized";
    case Case::changedDuringRead: return "AgentSessionRegistry.ValidationError.changedDuringRead";
    case Case::stale: return "AgentSessionRegistry.ValidationError.stale";
    case Case::futureDated: return "AgentSessionRegistry.ValidationError.futureDated";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new case lacks its text.
  return "AgentSessionRegistry.ValidationError";
}

AgentSessionRegistry::AgentSessionRegistry(std::filesystem::path path, std::int64_t maximumBytes)
    : registryURL_(std::move(path)), maximumBytes_(maximumBytes) {}

AgentSessionRegistry AgentSessionRegistry::shared() {
  return AgentSessionRegistry(AppPaths::agentVoiceState() / "sessions.json", defaultMaximumBytes);
}

Bytes AgentSessionRegistry::readSecureData() const {
  try {
    return SecureLocalFile::read(registryURL_, maximumBytes_);
  } catch (const SecureLocalFileFailure& failure) {
    throw ValidationError(validationCase(failure.code()));
  }
}

std::vector<AgentSession> AgentSessionRegistry::loadValidated(double maximumAge, Date now) const {
  const Bytes data = readSecureData();
  AgentSessionRegistryDocument document;
  try {
    document = AgentSessionRegistryDocument::fromJson(json::parse(data, {.mode = json::ParseMode::lenient}));
  } catch (const json::JsonException&) {
    throw ValidationError(Case::unavailable);
  }
  // Checked after decoding, so a document of another version whose shape also differs is reported
  // as unavailable instead.
  if (document.version != 1) throw ValidationError::unsupportedVersion(document.version);

  // Positive for a document from the past, negative for one ahead of this clock. Both limits are
  // inclusive: generated at 1000 with a maximum age of 60, it is accepted from 995 through 1060,
  // future-dated at 994 and stale at 1061.
  const double age = now.unixSeconds() - document.generatedAt;
  if (age < -allowedFutureSeconds) throw ValidationError(Case::futureDated);
  if (age > maximumAge) throw ValidationError(Case::stale);

  std::vector<AgentSession> sessions;
  sessions.reserve(document.sessions.size());
  for (AgentSession& session : document.sessions) {
    // An entry lacking either value is left out without failing the load.
    if (!session.sessionID.empty() && !session.cwd.empty()) sessions.push_back(std::move(session));
  }
  // The comparison must stay strict: with >=, equal activities would each sort before the other,
  // which the sort does not allow.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActivity > b.lastActivity; });
  return sessions;
}

}  // namespace roridud
