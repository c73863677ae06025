#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/JsonFwd.hpp"
#include "base/SecretString.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"
#include "gateway/GatewayError.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "platform/HttpClient.hpp"

namespace roridud {

// The configuration values the gateway HTTP client reads.
struct GatewayClientConfig {
  std::string gatewayURL;  // "gateway_url" as configured
  SecretString token;      // the bearer token
  std::optional<std::vector<std::string>> dictionary;

  // The configuration as loaded from the settings: none when the token holds a control character (a CR or LF
  // would write request header fields of its own).
  [[nodiscard]] static std::optional<GatewayClientConfig> load(std::string gatewayURL, SecretString token,
                                                               std::optional<std::vector<std::string>> dictionary);

  // The configured URL when it parses, carries no user, password, query or fragment, and the gateway URL policy
  // permits it (https anywhere, http to loopback only); otherwise nothing.
  [[nodiscard]] std::optional<std::string> gatewayBaseURL() const;
};

// The gateway's plain HTTPS endpoints: a warm-up ping, whole-utterance dictation, prompt enrichment and text
// analysis. Every answer must come from exactly the requested URL, with at most 64 small printable header
// fields, and a body within the operation's limit.
// Threading: immutable; its operations may run concurrently, from any thread.
class GatewayClient {
 public:
  static constexpr std::size_t maximumResponseBytes = 2'097'152;
  static constexpr std::size_t maximumWarmupResponseBytes = 65'536;
  static constexpr long long maximumHeaderFields = 64;
  static constexpr long long maximumHeaderBytes = 65'536;
  // An enrichment sends at most this many context strings; callers that compose more cut their list to it
  // themselves, choosing what to leave out, instead of losing the last ones here.
  static constexpr std::size_t maximumContextStrings = 12;

  // The JSON body of a dictation answer. Only "text" is required; null counts as missing; unknown keys are
  // ignored. A value of the wrong type, a generation outside 32 bits or an unknown "transcript_source" fails.
  struct DictateResponse {
    std::string text;
    std::optional<std::string> raw;
    std::optional<std::string> finalText;
    std::optional<std::string> rawText;
    std::optional<std::string> turnID;
    std::optional<std::uint32_t> generation;
    std::optional<std::string> resultID;
    std::optional<bool> authoritative;
    std::optional<bool> complete;
    std::optional<bool> degraded;
    std::optional<bool> requiresConfirmation;
    std::optional<bool> retryable;
    std::optional<std::string> reason;
    std::optional<std::vector<std::string>> riskFlags;
    std::optional<AgentLoopTranscriptSource> transcriptSource;
    std::optional<double> transcriptConfidence;

    [[nodiscard]] static DictateResponse decode(const json::Value& body);
  };

  GatewayClient(GatewayClientConfig config, std::shared_ptr<HttpClient> session);

  // Pings "v1/warmup" and returns at once; the answer, its status and any error are discarded. Does nothing
  // without a base URL.
  void warmup() const;

  // Uploads a whole utterance as multipart form data to "v1/dictate" and returns the validated final result.
  // Without `dictionary` the configured hot words are sent, joined with "、"; an empty `contextTail` is not sent.
  // Cancelling any operation drops its connection and ends its task with Error<AsyncError>(cancelled).
  [[nodiscard]] Task<TurnFinalResult> dictate(Bytes audioData, std::string filename, std::string mimeType,
                                              std::string appName, TurnReference turn,
                                              std::optional<std::string> dictionary, std::string contextTail,
                                              CancellationToken cancellation = {}) const;

  // Posts a prompt for enrichment to "v1/enrich" and returns the "enriched" text.
  [[nodiscard]] Task<std::string> enrich(std::string prompt, std::vector<std::string> context, bool structured,
                                         std::string mode, CancellationToken cancellation = {}) const;

  // Posts a text for analysis to "v1/analyze" and returns the "markdown" text.
  [[nodiscard]] Task<std::string> analyze(std::string kind, std::string text, std::string title,
                                          CancellationToken cancellation = {}) const;

  // The multipart body of a dictation upload, byte for byte (see dictate).
  struct FormField {
    std::string name;
    std::string value;
  };
  [[nodiscard]] static Bytes multipartBody(std::string_view boundary, const std::vector<FormField>& fields,
                                           std::string_view filename, std::string_view mimeType, ByteView audio);

  // A request with the authorization header, or the configuration error that prevents one.
  struct PreparedRequest {
    std::optional<HttpRequest> request;
    GatewayErrorCode refusal = GatewayErrorCode::badURL;
  };

 private:
  [[nodiscard]] PreparedRequest makeRequest(std::string_view path, std::string method,
                                            std::chrono::milliseconds timeout) const;

  GatewayClientConfig config_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace roridud
