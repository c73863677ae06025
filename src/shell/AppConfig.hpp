#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"
#include "base/SecretString.hpp"

namespace roridud {

// Why a configuration file gave no configuration: the installer's check prints it, and the application says it on
// its status line and in its log.
enum class AppConfigRefusal {
  missing,         // no file at the path
  tooLarge,        // larger than the bound
  notRegularFile,  // a folder, a FIFO or a device
  symbolicLink,    // the file, or a folder on its path, is a symbolic link
  notOwned,        // another user's
  linked,          // more than one hard link
  notPrivate,      // a mode other than 0600
  unreadable,      // could not be read: a folder on its path closed to this user, or the file changed meanwhile
  malformed,     // not JSON, not an object, a required key missing, a value of the wrong type
  gatewayURL,    // not an acceptable gateway address
  token,         // not an acceptable bearer token
  language,      // longer than 32 bytes
  dictionary,    // more than 512 entries, or an entry that is empty or longer than 256 bytes
  dictationKey,  // not shaped like an X keysym name
  ttsURL,        // not an acceptable text-to-speech service address
};

[[nodiscard]] std::string_view describe(AppConfigRefusal refusal);

// The gateway configuration that the installer writes to ".config/roridud/config.json" and the application
// only reads. A file that breaks any rule gives no configuration at all, never a partly used one.
//
// `token` is a secret: it never prints and is wiped with the value; the file's bytes are wiped once decoded.
// Threading: a plain value (moved, not copied, because of the token).
struct AppConfigReading;

struct AppConfig {
  static constexpr std::int64_t kMaximumBytes = 65'536;
  static constexpr const char* kFileName = "config.json";

  std::string gatewayURL;                                // "gateway_url"
  SecretString token;                                     // "token"
  std::optional<std::string> language;                   // "language"
  std::optional<std::vector<std::string>> dictionary;    // "dictionary"
  std::optional<bool> allowRemotePersonalContextEgress;  // "allow_remote_personal_context_egress"
  // "dictation_key": the X keysym of the key that stands in for fn, which Linux keyboards do not report.
  std::optional<std::string> dictationKey;
  // "tts_url": the text-to-speech service's address. Absent: nothing is spoken.
  std::optional<std::string> ttsURL;
  // "codex_path": where the Codex program is, looked at before its usual places; used only when absolute.
  std::optional<std::string> codexPath;

  // ".config/roridud/config.json" under the user's home folder.
  [[nodiscard]] static std::filesystem::path defaultFileURL();

  // The configuration, or nullopt when the file is missing, unsafe, too large, malformed or breaks a rule.
  // Never throws and writes nothing.
  [[nodiscard]] static std::optional<AppConfig> load(const std::filesystem::path& url, std::int64_t maximumBytes);
  // As load(), telling why there is none (AppConfigReading).
  [[nodiscard]] static AppConfigReading read(const std::filesystem::path& url, std::int64_t maximumBytes);
  // As load(), telling why a file was refused.
  [[nodiscard]] static std::variant<AppConfig, AppConfigRefusal> examine(const std::filesystem::path& url,
                                                                        std::int64_t maximumBytes);
  // The rules applied to a document already read.
  [[nodiscard]] static std::variant<AppConfig, AppConfigRefusal> decode(ByteView document);

  // The gateway's base address, unchanged, when it is acceptable: no user, password, query or fragment;
  // "https", or "http" to a loopback host.
  [[nodiscard]] std::optional<std::string> gatewayBaseURL() const;
  [[nodiscard]] static std::optional<std::string> acceptableGatewayURL(std::string_view text);

  // The "host[:port]" the text-to-speech client speaks to, when `ttsURL` is acceptable: "https" only (the client
  // speaks TLS and nothing else), a host, and no user, password, path, query or fragment.
  [[nodiscard]] std::optional<std::string> speechServiceHost() const;
  [[nodiscard]] static std::optional<std::string> acceptableSpeechServiceHost(std::string_view url);

  // 16 to 512 bytes of printable ASCII without space, ":" or ","; at least two distinct bytes; not one block
  // repeated; at least 60 bits by the estimate log2(distinct bytes) x length.
  [[nodiscard]] static bool validBearerToken(std::string_view token);
};

// The configuration file as the program reads it at launch and at a reload: the configuration, or why there is
// none. `refusal` stays empty when no file is there at all (nothing was refused), and is otherwise the one line
// the check prints (it never holds the token).
struct AppConfigReading {
  std::optional<AppConfig> config;
  std::optional<std::string> refusal;
};

}  // namespace roridud
