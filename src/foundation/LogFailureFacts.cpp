#include "foundation/LogFailureFacts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "base/Regex.hpp"
#include "platform/AudioCaptureBackendStartError.hpp"

namespace roridud {
namespace {

// The case names of the program's error, failure and reason enumerations that read as names (camelCase); the
// one-word cases ("busy", "user") say nothing a line's own words do not.
constexpr std::array kErrorCaseNames = {
    "admissionFence", "alreadyFinished", "authenticationFailed", "badServerResponse", "badURL", "bargeIn",
    "boundsExceeded", "bufferLimitExceeded", "cannotConnect", "changedDuringCapture", "changedDuringRead",
    "clockRollback", "conflictingSession", "connectionLost", "corruptStorage", "deadlineExceeded", "decryptionFailed",
    "deliveryIntentExists", "deliveryIntentMissing", "detectorUnavailable", "dictationTextPayloadRequired",
    "displayUnavailable", "duplicateKey", "duplicateTrustAnchor", "duplicateValue", "emptyField", "encryptionFailed",
    "envelopeTooLarge", "exactMuteBeforeFirstAudible", "excessiveLifetime", "fieldTooLarge", "frameTooLarge",
    "freshnessConflict", "freshnessStateTooLarge", "futureAlreadyUsed", "generationExhausted", "headersTooLarge",
    "helperOutputExceeded", "helperProtocolInvalid", "helperResourceLimit", "helperTimedOut", "helperUnavailable",
    "identityCollision", "illegalEffectSequence", "insecureDirectory", "insecureFile", "invalidAudio",
    "invalidBase64", "invalidCatalog", "invalidCiphertext", "invalidClock", "invalidDeliveryIntentState",
    "invalidDictationTextPayload", "invalidEnvelope", "invalidEvidence", "invalidField", "invalidFreshness",
    "invalidFreshnessState", "invalidGeneration", "invalidInterval", "invalidKeyLength", "invalidKeySize",
    "invalidLanguage", "invalidMeta", "invalidNonceSize", "invalidOutputLength", "invalidPage", "invalidPath",
    "invalidPattern", "invalidPayload", "invalidPreference", "invalidProfile", "invalidQuestionAnswerPayload",
    "invalidRequest", "invalidResponse", "invalidSignature", "invalidStateTransition", "invalidTemplate",
    "invalidText", "invalidToken", "invalidTrustAnchor", "invalidTrustAnchorSchema", "invalidUtf8",
    "invalidValidationDate", "invalidValue", "itemAssemblyFailed", "keychainRead", "keychainWrite", "libraryFailure",
    "malformedKeychainItem", "malformedKeychainResult", "matchFailed", "microphonePermissionRevoked", "missingKey",
    "missingTrustAnchors", "muteUnproven", "noKey", "noPlayerAdmission", "nonContiguousPages", "nonFiniteNumber",
    "notFound", "notInteger", "notYetValid", "openFailed", "outOfRange", "ownershipMismatch", "payloadHashMismatch",
    "payloadTooLarge", "permissionRevoked", "persistenceFailed", "persistenceFailure", "playbackRenderStalled",
    "policyRevoked", "potentiallyUnboundedRepresentation", "promiseAbandoned", "promiseAlreadySettled",
    "providerOrPlaybackFailure", "questionAnswerPayloadRequired", "queueFull", "randomGeneration",
    "randomUnavailable", "recordNotFound", "representationTooLarge", "representationUnavailable", "requestFailed",
    "responseTooLarge", "restartRequired", "revokedKey", "routeChanged", "scopeMismatch", "scopeRequired",
    "screenLocked", "sealedBoxTooShort", "secureConnectionFailed", "secureInput", "segmentNotFound", "stateChanged",
    "storageUnavailable", "symbolicLink", "syncReentry", "systemSleep", "timedOut", "tooDeep", "tooLarge",
    "tooManyItems", "tooManyTypes", "tooManyValues", "totalSizeExceeded", "trailingBytes", "typeIdentifierTooLarge",
    "typeNameTooLarge", "unexpectedKey", "unknownKey", "unsupportedAlgorithm", "unsupportedVersion",
    "unwritableValue", "verificationFailed", "writeFailed", "wrongKeyPurpose", "wrongType",
};

// The enumerations themselves, for the "Kind.case" form.
constexpr std::array kErrorKindNames = {
    "AsyncError", "BoundedSessionPrivacyBoundaryReason", "CaptureStartFailure", "ClipboardSnapshotWireError",
    "CryptoError", "DictationCheckpointRecoveryError", "Failure", "GatewayErrorCode", "HttpTransportError",
    "JsonError", "LastResponseBufferError", "LastResponseBufferPersistenceError", "LocalStoreError",
    "LocalStoreKeyError", "ParseError", "PasteboardReadFailure", "PasteboardSnapshotCaptureFailure", "PrivacyReason",
    "ProviderEffectAuthorizationError", "RegexError", "ResponseEnvelopeValidationError", "ResponseModeStoreError",
    "RestoreFailure", "RuntimeIdentityError", "SecureLocalFileError", "SemanticEarlyNotPlayedReason",
    "SemanticEarlyPlaybackInterruptionReason", "SemanticSpeechClauseStreamError", "StreamError",
    "TextMutationAuthorityError", "TurnJournalPersistenceError", "VoiceCatalogRuntimeTrustError",
    "VoiceCatalogTrustError", "VoiceProfileError", "VoiceTurnGenerationError", "X11SelectionReadFailure",
};

// The registered HTTP status codes.
constexpr std::array kHttpStatuses = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307,
    308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422,
    423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};

bool isListedFact(const auto& value, const auto& list) { return std::ranges::find(list, value) != list.end(); }

const std::set<std::string, std::less<>>& errnoNamesForFacts() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> built;
    for (int number = 1; number < 256; ++number) {
      if (const char* name = ::strerrorname_np(number)) built.emplace(name);
    }
    return built;
  }();
  return names;
}

bool isFailureFact(std::string_view word) {
  if (word.empty()) return false;
  if (word.front() >= '0' && word.front() <= '9') {
    const int status = (word[0] - '0') * 100 + (word[1] - '0') * 10 + (word[2] - '0');
    return isListedFact(status, kHttpStatuses);
  }
  if (word.find('_') != std::string_view::npos) return isListedFact(word, kCaptureStartFailureCodes);
  if (const auto dot = word.find('.'); dot != std::string_view::npos) {
    return isListedFact(word.substr(0, dot), kErrorKindNames) && isListedFact(word.substr(dot + 1), kErrorCaseNames);
  }
  return isListedFact(word, kErrorCaseNames) || errnoNamesForFacts().contains(word);
}

}  // namespace

std::string logFailureFacts(std::string_view detail) {
  // Whole words only: a listed name glued to more letters, digits or a dot is some other word. A status is
  // three digits that no unit follows ("500 ms" is a duration). Words joined by underscores are the microphone
  // start's step codes.
  static const Regex candidates(
      R"re((?<![\w.])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w]|\.\w)|(?<![\w.])[A-Za-z][A-Za-z0-9]*(?:\.[a-z][A-Za-z0-9]*)?(?![\w]|\.\w)|(?<![\w.%-])[1-5][0-9]{2}(?![\w.%]|[\s]?(?:ms|s|sec|seconds|min|us|µs|ns|B|KB|KiB|MB|MiB|GB|GiB|bytes|Hz|kHz)\b))re");
  std::vector<std::string> kept;
  for (const RegexMatch& match : candidates.findAll(detail)) {
    const std::string& word = match.whole().text;
    if (isFailureFact(word) && std::ranges::find(kept, word) == kept.end()) kept.push_back(word);
  }
  std::string joined;
  for (const std::string& fact : kept) {
    if (!joined.empty()) joined += ", ";
    joined += fact;
  }
  return joined;
}

}  // namespace roridud
