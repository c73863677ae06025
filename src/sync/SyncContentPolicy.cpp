#include "sync/SyncContentPolicy.hpp"

#include <cmath>
#include <optional>

#include "base/DevicePaths.hpp"
#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Text.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "sync/SyncEnvelope.hpp"

namespace roridud::sync::SyncContentPolicy {

namespace {

// The forms of a credential that may not travel even without a plausible value after them, which the detector
// wants before it speaks of a credential: a folder other programs copy around keeps what it was given, and a key
// left empty here may have its value in the next record.
const Regex& credentialFormPattern() {
  static const Regex pattern(R"((authorization\s*:|bearer\s+[a-z0-9._-]+|api[_ -]?key\s*[:=]|token\s*[:=]|)"
                             R"(password\s*(?:[:=]|\bis\b)|secret\s*[:=]|-----begin [a-z ]*private key-----|)"
                             R"(\bsk-[a-z0-9]{8,}))",
                             RegexOptions{.caseInsensitive = true});
  return pattern;
}

const Regex& languageTagPattern() {
  static const Regex pattern("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$");
  return pattern;
}

bool isLanguageTag(std::string_view text) { return languageTagPattern().matchesEntirely(text); }

// Every scalar alphanumeric (letter, mark, number) or one of `extra`; false for ill-formed UTF-8.
bool onlyAlphanumericOr(std::string_view text, std::u32string_view extra) {
  const auto scalars = text::decodeUtf8(text);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (!text::isAlphanumeric(c) && extra.find(c) == std::u32string_view::npos) return false;
  }
  return true;
}

[[noreturn]] void refuse(std::string reason) { throw SyncError::invalidPayload(std::move(reason)); }

constexpr std::string_view notAggregate = "correction is not a confirmed aggregate";

void validateCorrection(std::string_view recordID, const SyncCorrectionPayload& c) {
  validateText(c.memoryID, 128);
  validateText(c.scope.identifier, 160);
  validateText(c.cue, 160);
  validateText(c.preferredValue, 160);
  validateText(c.confirmationReceiptID, 128);
  const std::string cue = normalizeCorrectionText(c.cue);
  const std::string value = normalizeCorrectionText(c.preferredValue);
  const auto check = [](bool holds) {
    if (!holds) refuse(std::string(notAggregate));
  };
  check(recordID == "correction:" + c.memoryID);
  check(c.memoryID == syncMemoryID(c));
  check(c.schemaVersion == 2);
  check(c.kind == CorrectionMemoryKind::lexicon || c.kind == CorrectionMemoryKind::style);
  check(c.stage == CorrectionEvidenceStage::promoted);
  check(c.cue == cue && c.preferredValue == value);
  check(cue != value);
  check(c.confidence >= 0.9 && c.confidence <= 1.0);  // false for NaN
  check(c.version != 0);
  check(c.independentEvidenceCount >= 3 && c.independentEvidenceCount <= 1'000'000 &&
        c.independentEvidenceCount == std::min(c.distinctTurnCount, c.distinctAttributionReceiptCount));
  check(c.confirmedAtMillis >= 1 && c.sourceUpdatedAtMillis >= c.confirmedAtMillis);
  check(isValidOpaqueID(c.memoryID) && isValidOpaqueID(c.confirmationReceiptID) && isValidOpaqueID(c.scope.identifier));
  check(SensitiveDataFilter::classify(c.cue).empty() && SensitiveDataFilter::classify(c.preferredValue).empty());
  if (c.kind == CorrectionMemoryKind::style) {
    const bool fits = text::graphemeCount(c.cue) <= 120 && text::graphemeCount(c.preferredValue) <= 120 &&
                      c.cue.find('\n') == std::string::npos && c.preferredValue.find('\n') == std::string::npos;
    if (!fits) refuse("invalid correction style aggregate");
  }
}

}  // namespace

void rejectSecretsAndPaths(std::string_view text) {
  if (SensitiveDataFilter::containsCredential(text) || credentialFormPattern().matches(text) ||
      DevicePaths::mentionedIn(text)) {
    throw SyncError(SyncError::Case::prohibitedContent);
  }
}

void validateRecordID(std::string_view recordID) {
  // The byte bound first keeps the character count cheap for any input.
  if (recordID.empty() || recordID.size() > 128 * 4 || !onlyAlphanumericOr(recordID, U"-.:_") ||
      text::graphemeCount(recordID) > 128) {
    throw SyncError(SyncError::Case::invalidRecordID);
  }
  rejectSecretsAndPaths(recordID);
}

void validateDeviceID(std::string_view deviceID) {
  if (deviceID.size() > 64 * 4 || !onlyAlphanumericOr(deviceID, U"-._")) {
    throw SyncError(SyncError::Case::invalidDeviceID);
  }
  const std::size_t characters = text::graphemeCount(deviceID);
  if (characters < 3 || characters > 64) throw SyncError(SyncError::Case::invalidDeviceID);
}

void validateText(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum || text.find('\0') != std::string_view::npos) {
    refuse("invalid text length");
  }
  rejectSecretsAndPaths(text);
}

std::string normalizeCorrectionText(std::string_view input) {
  return CorrectionLearningEngine::normalizedForMigration(input);
}

void validate(const SyncSettingPayload& setting) {
  const auto* number = std::get_if<double>(&setting.value.value);
  const auto* choice = std::get_if<std::string>(&setting.value.value);
  switch (setting.key) {
    case SyncSettingKey::speechRate:
      if (number == nullptr || !(*number >= 0.5 && *number <= 2.0)) refuse("setting type mismatch");
      return;
    case SyncSettingKey::preferredProvider:
      if (choice == nullptr || (*choice != "codex" && *choice != "claude")) refuse("setting type mismatch");
      return;
    case SyncSettingKey::preferredLanguage:
      if (choice == nullptr) refuse("setting type mismatch");
      if (!isLanguageTag(*choice)) refuse("invalid language");
      return;
  }
}

void validate(std::string_view recordID, const SyncPayload& payload) {
  validateRecordID(recordID);
  if (const auto* setting = std::get_if<SyncSettingPayload>(&payload.value)) {
    if (recordID != "setting:" + std::string(rawValue(setting->key))) refuse("setting identity mismatch");
    validate(*setting);
  } else if (const auto* lexicon = std::get_if<SyncLexiconPayload>(&payload.value)) {
    validateText(lexicon->term, 128);
    validateText(lexicon->replacement, 128);
    if (!isLanguageTag(lexicon->locale)) refuse("invalid locale");
  } else if (const auto* fact = std::get_if<SyncFactPayload>(&payload.value)) {
    validateText(fact->factKey, 128);
    validateText(fact->content, 4096);
    validateText(fact->provenance, 512);
  } else if (const auto* event = std::get_if<SyncEventPayload>(&payload.value)) {
    validateText(event->safeSummary, 1024);
    if (event->occurredAtMillis <= 0) refuse("invalid event timestamp");
  } else {
    validateCorrection(recordID, std::get<SyncCorrectionPayload>(payload.value));
  }
  std::size_t size = 0;
  try {
    size = writeSyncJson(toJson(payload)).size();
  } catch (const std::exception&) {
    refuse("payload too large");  // a payload that cannot be written cannot travel either
  }
  if (size > maximumPayloadBytes) refuse("payload too large");
}

void validate(const SyncCorrectionTombstoneMetadata& t) {
  const bool valid = isValidOpaqueID(t.tombstoneID) && isValidOpaqueID(t.operationID) && isValidOpaqueID(t.targetID) &&
                     (!t.syncTargetID || isValidOpaqueID(*t.syncTargetID)) && t.correctionLogicalClock != 0 &&
                     t.createdAtMillis >= 1 && (!t.deletedThroughMillis || *t.deletedThroughMillis >= 1);
  if (!valid) refuse("invalid correction tombstone");
}

std::string syncMemoryID(const SyncCorrectionPayload& c) {
  return CorrectionLearningEngine::syncMemoryID(c.kind, c.scope, c.cue, c.preferredValue);
}

bool isValidOpaqueID(std::string_view text) { return CorrectionOpaqueID::isValid(text); }

}  // namespace roridud::sync::SyncContentPolicy
