/*
 * Turns the bytes of a request into a DelegatedSpeech and back, and answers questions about the
 * result. Decoding checks keys, types and the scope's raw value only; the bounds and the speakable
 * project are separate tests that a caller must run on the decoded request. The fingerprint is
 * computed from the fields on each call and is not part of the JSON.
 */
#include "agentvoice/DelegatedSpeech.hpp"

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

constexpr std::size_t kSpeakableProjectCharacters = 48;

// Whitespace alone counts as missing.
bool blank(const std::optional<std::string>& value) { return !value || text::trimmed(*value).empty(); }

}  // namespace

std::optional<DelegatedSpeech> DelegatedSpeech::decode(ByteView bytes) {
  try {
    const json::Value value = json::parse(bytes);
    // Throws for valid JSON that is not an object, which the handler below turns into no request.
    json::asObject(value);
    DelegatedSpeech request;
    request.version = json::get<std::int64_t>(value, "version");
    request.id = json::get<std::string>(value, "id");
    request.kind = json::get<std::string>(value, "kind");
    request.source = json::get<std::string>(value, "source");
    request.project = json::get<std::string>(value, "project");
    request.text = json::get<std::string>(value, "text");
    if (const auto scope = json::getOptional<std::string>(value, "scope")) {
      request.scope = fromRawValue<DelegatedSpeechScope>(*scope);
      // A scope that is present but unknown refuses the request, so it never falls through to the
      // default in effectiveScope.
      if (!request.scope) return std::nullopt;
    }
    request.createdAtEpochSeconds = json::getOptional<double>(value, "created_at");
    request.sessionBindingID = json::getOptional<std::string>(value, "session_binding_id");
    request.runtimeEventID = json::getOptional<std::string>(value, "event_id");
    request.runtimeRunID = json::getOptional<std::string>(value, "run_id");
    return request;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string DelegatedSpeech::encode() const {
  json::Value value = json::Value::object();
  value["version"] = version;
  value["id"] = id;
  value["kind"] = kind;
  value["source"] = source;
  value["project"] = project;
  value["text"] = text;
  if (scope) value["scope"] = std::string(rawValue(*scope));
  if (createdAtEpochSeconds) value["created_at"] = *createdAtEpochSeconds;
  if (sessionBindingID) value["session_binding_id"] = *sessionBindingID;
  if (runtimeEventID) value["event_id"] = *runtimeEventID;
  if (runtimeRunID) value["run_id"] = *runtimeRunID;
  return json::write(value, {.escapeSlashes = false});
}

bool DelegatedSpeech::meetsVersionAndBounds() const {
  // Version 2 without a scope fails, and so does version 3 with one.
  if (version != 1 && !(version == 2 && scope)) return false;
  // Sizes are bytes, not characters: 256 bytes hold 85 characters of three bytes each. An empty
  // text passes.
  return !id.empty() && id.size() <= maximumIDBytes && !project.empty() && project.size() <= maximumProjectBytes &&
         text.size() <= maximumTextBytes;
}

bool DelegatedSpeech::hasSpeakableProject() const {
  // The speech gate's full test (NFC, normalized, compatibility and look-alike forms) covers the NFC form and
  // the normalized one.
  if (SafeSpeechPolicy::unsafeContent(project)) return false;
  // The cut comes before the trim, so a name whose first 48 characters are all whitespace counts
  // as blank even if letters follow.
  const std::string normalized = SafeSpeechPolicy::normalizedUnicode(project);
  return !text::trimmed(text::graphemePrefix(normalized, kSpeakableProjectCharacters)).empty();
}

DelegatedSpeechScope DelegatedSpeech::effectiveScope() const {
  if (scope) return *scope;
  // A version 2 request without a scope fails meetsVersionAndBounds, so the system default applies
  // only to requests that did not pass that test.
  return version == 1 ? DelegatedSpeechScope::rootSession : DelegatedSpeechScope::system;
}

std::string DelegatedSpeech::fingerprint() const {
  // The empty result makes DelegatedDeliveryStore match such a request by its event ID alone.
  if (blank(sessionBindingID) || blank(runtimeEventID) || blank(runtimeRunID)) return "";
  const std::string_view separator = "\x1f";
  // The separator keeps field borders apart: "ab" and "c" hash differently from "a" and "bc". The
  // request's id is left out, so one event under two ids gets one fingerprint. Field order and
  // separator must stay as they are, or fingerprints already stored on disk stop matching.
  const std::string joined = source + std::string(separator) + *sessionBindingID + std::string(separator) +
                             *runtimeEventID + std::string(separator) + *runtimeRunID + std::string(separator) +
                             std::string(scope ? rawValue(*scope) : std::string_view()) + std::string(separator) +
                             kind + std::string(separator) + project + std::string(separator) + text;
  return crypto::sha256Hex(joined);
}

}  // namespace roridud
