#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "base/Bytes.hpp"
#include "base/Date.hpp"

namespace roridud {

// The reader of "sessions.json", the document in which other agent tools publish the sessions they run. The
// system never writes it. Each load reads the file anew, with bounded trust, and uses it whole or not at all.
// Threading: no state beyond its two settings; any thread.
class AgentSessionRegistry {
 public:
  static constexpr std::int64_t defaultMaximumBytes = 4'194'304;
  // How old a document may be, and how far ahead of this clock its writer's may run.
  static constexpr double defaultMaximumAgeSeconds = 60;
  static constexpr double allowedFutureSeconds = 5;

  // Why a load gave nothing. The cases carry no text: callers word their own lines.
  class ValidationError : public std::exception {
   public:
    enum class Case { unsupportedVersion, unavailable, insecureFile, oversized, changedDuringRead, stale, futureDated };

    explicit ValidationError(Case value, std::int64_t version = 0) : case_(value), version_(version) {}
    static ValidationError unsupportedVersion(std::int64_t version) {
      return ValidationError(Case::unsupportedVersion, version);
    }

    [[nodiscard]] Case value() const noexcept { return case_; }
    // The version found, for unsupportedVersion; 0 otherwise.
    [[nodiscard]] std::int64_t version() const noexcept { return version_; }
    [[nodiscard]] const char* what() const noexcept override;

    friend bool operator==(const ValidationError& a, const ValidationError& b) {
      return a.case_ == b.case_ && a.version_ == b.version_;
    }

   private:
    Case case_;
    std::int64_t version_;
  };

  AgentSessionRegistry(std::filesystem::path path, std::int64_t maximumBytes);
  // "sessions.json" in the shared agent state directory of the current home, bounded to 4 MiB.
  [[nodiscard]] static AgentSessionRegistry shared();

  [[nodiscard]] const std::filesystem::path& registryURL() const noexcept { return registryURL_; }
  [[nodiscard]] std::int64_t maximumBytes() const noexcept { return maximumBytes_; }

  // The sessions with a session identifier and a working directory, most recently active first (equal
  // activity keeps document order). Throws ValidationError.
  [[nodiscard]] std::vector<AgentSession> loadValidated(double maximumAge, Date now) const;

 private:
  // The file's bytes, read once and proven unchanged across the read. Throws ValidationError.
  [[nodiscard]] Bytes readSecureData() const;

  std::filesystem::path registryURL_;
  std::int64_t maximumBytes_;
};

}  // namespace roridud
