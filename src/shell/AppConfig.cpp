/*
 * Reads the gateway configuration and either accepts it whole or names the first rule it breaks.
 * Both load() and read() go through examine(), which gets the bytes from SecureLocalFile and hands
 * them to decode(). There the JSON is taken apart by shape first, then the values are checked in a
 * fixed order, so a file with several faults reports the earliest one. load() drops the reason,
 * while read() turns it into a line of text. The URL and token checks are static and can be used
 * without a configuration.
 */
#include "shell/AppConfig.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cmath>
#include <exception>

#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "gateway/GatewayURLPolicy.hpp"

namespace roridud {

namespace {

// The size limits count bytes, not characters. describe() repeats these numbers as literal text,
// so a change here needs the same change there.
constexpr std::size_t kConfigLanguageMaximumBytes = 32;
constexpr std::size_t kConfigDictionaryMaximumEntries = 512;
constexpr std::size_t kConfigDictionaryEntryMaximumBytes = 256;
constexpr std::size_t kConfigDictationKeyMaximumBytes = 64;
constexpr std::size_t kTokenMinimumBytes = 16;
constexpr std::size_t kTokenMaximumBytes = 512;
constexpr double kTokenMinimumBits = 60.0;

// Tells whether the token is a shorter block repeated a whole number of times: "abcabc" is caught
// at period 3. A period must divide the length, and one above n / 2 would leave room for a single
// block. With fewer than two bytes the loop does not run and the answer is false.
bool tokenIsPeriodic(std::string_view token) {
  const std::size_t n = token.size();
  for (std::size_t period = 1; period <= n / 2; ++period) {
    if (n % period != 0) continue;
    bool repeats = true;
    // Compares each byte with its place in the first block; `repeats` in the condition ends the
    // scan at the first mismatch.
    for (std::size_t i = period; i < n && repeats; ++i) repeats = token[i] == token[i % period];
    if (repeats) return true;
  }
  return false;
}

// Keysym names ("Control_R", "F13", "XF86AudioMic", "U20AC", "0x1008ff13") are identifiers; anything else
// cannot name a key and is refused here rather than when the key is looked up.
bool plausibleKeysymName(std::string_view name) {
  if (name.empty() || name.size() > kConfigDictationKeyMaximumBytes) return false;
  for (const char c : name) {
    // Explicit ranges keep the test independent of the locale, unlike std::isalnum. Only the shape
    // counts: "Foo_1" passes, "Control-R" fails on its hyphen.
    const bool identifier = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!identifier) return false;
  }
  return true;
}

// Keyed decoding: required keys present with their types, optional keys absent or null, other keys ignored.
AppConfig decodeConfigShape(ByteView document) {
  const json::Value root = json::parse(document, {.mode = json::ParseMode::lenient});
  // Called for its check alone: a root that is not an object ends the decoding, which decode()
  // reports as `malformed`.
  json::asObject(root);
  AppConfig config;
  config.gatewayURL = json::get<std::string>(root, "gateway_url");
  config.token = SecretString::adopt(json::get<std::string>(root, "token"));
  config.language = json::getOptional<std::string>(root, "language");
  if (const json::Value* entries = json::optionalMember(root, "dictionary")) {
    std::vector<std::string> words;
    for (const json::Value& entry : json::asArray(*entries)) words.push_back(json::as<std::string>(entry));
    // An absent key leaves the member unset, while an empty array gives a list with no entries.
    config.dictionary = std::move(words);
  }
  config.allowRemotePersonalContextEgress = json::getOptional<bool>(root, "allow_remote_personal_context_egress");
  config.dictationKey = json::getOptional<std::string>(root, "dictation_key");
  config.ttsURL = json::getOptional<std::string>(root, "tts_url");
  config.codexPath = json::getOptional<std::string>(root, "codex_path");
  return config;
}

// The one rule the file broke, looked at again where the reader only says the file is unfit.
AppConfigRefusal refusalOf(SecureLocalFileError error, const std::filesystem::path& url) {
  switch (error) {
    case SecureLocalFileError::notFound: return AppConfigRefusal::missing;
    case SecureLocalFileError::tooLarge: return AppConfigRefusal::tooLarge;
    case SecureLocalFileError::symbolicLink: return AppConfigRefusal::symbolicLink;
    case SecureLocalFileError::insecureFile: break;
    default: return AppConfigRefusal::unreadable;
  }
  struct stat status{};
  // lstat rather than stat: stat would follow a link at the end of the path, and the link test
  // below could never succeed.
  if (::lstat(url.c_str(), &status) != 0) return AppConfigRefusal::unreadable;
  if (S_ISLNK(status.st_mode)) return AppConfigRefusal::symbolicLink;
  if (!S_ISREG(status.st_mode)) return AppConfigRefusal::notRegularFile;
  // The order decides what is reported: another user's file with mode 0644 gives `notOwned`, not
  // `notPrivate`.
  if (status.st_uid != ::geteuid()) return AppConfigRefusal::notOwned;
  if (status.st_nlink != 1) return AppConfigRefusal::linked;
  // The mode must match exactly, so 0400 is refused as well as 0644. The mask leaves out the
  // set-user-ID, set-group-ID and sticky bits.
  if ((status.st_mode & 0777) != 0600) return AppConfigRefusal::notPrivate;
  // Fit now: it changed between the reader's look and this one.
  return AppConfigRefusal::unreadable;
}

}  // namespace

// The views point at string literals and stay valid for the whole run. Without a default case, a
// compiler can warn when a new refusal has no text.
std::string_view describe(AppConfigRefusal refusal) {
  switch (refusal) {
    case AppConfigRefusal::missing:
      return "The configuration file is missing.";
    case AppConfigRefusal::tooLarge:
      return "The configuration file is larger than 65536 bytes.";
    case AppConfigRefusal::notRegularFile:
      return "The configuration file is not a regular file.";
    case AppConfigRefusal::symbolicLink:
      return "The configuration file, or a folder on its path, is a symbolic link.";
    case AppConfigRefusal::notOwned:
      return "The configuration file belongs to another user.";
    case AppConfigRefusal::linked:
      return "The configuration file has more than one hard link.";
    case AppConfigRefusal::notPrivate:
      return "The configuration file's mode must be 0600 (chmod 600 it).";
    case AppConfigRefusal::unreadable:
      return "The configuration file cannot be read: a folder on its path is closed to this user, or it changed "
             "while it was read.";
    case AppConfigRefusal::malformed:
      return "The configuration file is not a JSON object with the string keys \"gateway_url\" and \"token\", or "
             "a value has the wrong type.";
    case AppConfigRefusal::gatewayURL:
      return "The gateway URL must be https (or http to localhost, 127.0.0.1 or ::1) without user, password, "
             "query or fragment.";
    case AppConfigRefusal::token:
      return "The token must be 16 to 512 printable ASCII characters without space, ':' or ',', not one block "
             "repeated, and carry at least 60 bits (log2 of its distinct characters times its length).";
    case AppConfigRefusal::language:
      return "The language must be at most 32 bytes.";
    case AppConfigRefusal::dictionary:
      return "The dictionary must have at most 512 entries of 1 to 256 bytes each.";
    case AppConfigRefusal::dictationKey:
      return "The dictation key must be an X keysym name (letters, digits and '_', at most 64).";
    case AppConfigRefusal::ttsURL:
      return "The text-to-speech URL must be https://host or https://host:port, without user, password, path, "
             "query or fragment.";
  }
  return "The configuration file was refused.";
}

std::filesystem::path AppConfig::defaultFileURL() { return AppPaths::configuration() / kFileName; }

std::optional<AppConfig> AppConfig::load(const std::filesystem::path& url, std::int64_t maximumBytes) {
  auto outcome = examine(url, maximumBytes);
  // The move is required: the token makes AppConfig a move-only type.
  if (auto* config = std::get_if<AppConfig>(&outcome)) return std::move(*config);
  return std::nullopt;
}

AppConfigReading AppConfig::read(const std::filesystem::path& url, std::int64_t maximumBytes) {
  auto outcome = examine(url, maximumBytes);
  AppConfigReading reading;
  if (auto* config = std::get_if<AppConfig>(&outcome)) {
    reading.config = std::move(*config);
    return reading;
  }
  // One that cannot even be looked at (its folder closed to this user) is there as far as the user knows:
  // refused, with the rule it must keep.
  std::error_code ignored;
  // symlink_status does not follow a final link, so a dangling link counts as present and is
  // refused. The error_code overload reports a failed look through the type instead of throwing.
  if (std::filesystem::symlink_status(url, ignored).type() != std::filesystem::file_type::not_found) {
    // std::get cannot throw here, since the other alternative has already returned above.
    reading.refusal = std::string(describe(std::get<AppConfigRefusal>(outcome)));
  }
  return reading;
}

std::variant<AppConfig, AppConfigRefusal> AppConfig::examine(const std::filesystem::path& url,
                                                             std::int64_t maximumBytes) {
  // Declared outside the try block because decode() works on a view into these bytes.
  SecretBytes document;
  try {
    document = SecretBytes::adopt(SecureLocalFile::read(url, maximumBytes));
  } catch (const SecureLocalFileFailure& failure) {
    return refusalOf(failure.code(), url);
  } catch (const std::exception&) {
    return AppConfigRefusal::unreadable;
  }
  return decode(document.view());
}

std::variant<AppConfig, AppConfigRefusal> AppConfig::decode(ByteView document) {
  AppConfig config;
  try {
    config = decodeConfigShape(document);
  } catch (const std::exception&) {
    return AppConfigRefusal::malformed;
  }
  // Asks for the value and drops it, so the file is held to the same rule that callers of
  // gatewayBaseURL() meet later.
  if (!config.gatewayBaseURL()) return AppConfigRefusal::gatewayURL;
  if (!validBearerToken(config.token.view())) return AppConfigRefusal::token;
  if (config.language && config.language->size() > kConfigLanguageMaximumBytes) return AppConfigRefusal::language;
  if (config.dictionary) {
    if (config.dictionary->size() > kConfigDictionaryMaximumEntries) return AppConfigRefusal::dictionary;
    for (const std::string& word : *config.dictionary) {
      // Bytes again: 85 three-byte UTF-8 characters make 255 and pass, 86 make 258 and are
      // refused. One bad entry refuses the whole file.
      if (word.empty() || word.size() > kConfigDictionaryEntryMaximumBytes) return AppConfigRefusal::dictionary;
    }
  }
  if (config.dictationKey && !plausibleKeysymName(*config.dictationKey)) return AppConfigRefusal::dictationKey;
  // `ttsURL` is tested first because speechServiceHost() gives nullopt both for an absent address
  // and for an unacceptable one.
  if (config.ttsURL && !config.speechServiceHost()) return AppConfigRefusal::ttsURL;
  return config;
}

std::optional<std::string> AppConfig::gatewayBaseURL() const { return acceptableGatewayURL(gatewayURL); }

std::optional<std::string> AppConfig::acceptableGatewayURL(std::string_view text) {
  // parse_uri requires a scheme, so a bare "host/path" already fails here.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // Credentials in the address would travel outside the bearer header; a query or fragment would be carried
  // into every endpoint built from the base.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  if (!GatewayURLPolicy::permitsHTTP(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> AppConfig::speechServiceHost() const {
  if (!ttsURL) return std::nullopt;
  return acceptableSpeechServiceHost(*ttsURL);
}

std::optional<std::string> AppConfig::acceptableSpeechServiceHost(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // The service's key travels in the request; it must never go out in plain, not even to this machine, whose
  // other users could listen on the port.
  if (parsed->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  // The client names its one endpoint itself; a path here would be silently dropped.
  const auto path = parsed->encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  if (parsed->encoded_host().empty() || (parsed->has_port() && parsed->port().empty())) return std::nullopt;
  std::string host(parsed->encoded_host_and_port());
  // A name, an IPv4 address or a bracketed IPv6 one, and the port: nothing percent-encoded or otherwise odd
  // reaches the request line.
  const bool plain = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  // The 255 bytes include the port and any brackets.
  if (!plain || host.size() > 255) return std::nullopt;
  return host;
}

bool AppConfig::validBearerToken(std::string_view token) {
  const std::size_t n = token.size();
  if (n < kTokenMinimumBytes || n > kTokenMaximumBytes) return false;
  bool seen[256] = {};
  std::size_t distinct = 0;
  for (const char c : token) {
    // char may be signed, and a negative value would index outside `seen`.
    const auto byte = static_cast<unsigned char>(c);
    // 33 to 126 is printable ASCII without the space (32); DEL (127) falls outside.
    if (byte < 33 || byte > 126 || byte == ':' || byte == ',') return false;
    if (!seen[byte]) {
      seen[byte] = true;
      ++distinct;
    }
  }
  if (distinct < 2) return false;
  // The estimate below ignores order, so it cannot catch this: "abcdefgh" three times has 8
  // distinct bytes and scores 3 x 24 = 72 bits.
  if (tokenIsPeriodic(token)) return false;
  // At the minimum of 16 bytes, 13 distinct ones give about 3.70 x 16 = 59.2 and fail, while 14
  // give about 3.81 x 16 = 60.9 and pass.
  return std::log2(static_cast<double>(distinct)) * static_cast<double>(n) >= kTokenMinimumBits;
}

}  // namespace roridud
