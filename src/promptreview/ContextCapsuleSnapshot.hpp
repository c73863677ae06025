#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/Date.hpp"

namespace roridud {

// Where a prompt's screen capture came from. The bundle identifier is compared, never shown.
struct ContextCapsuleSource {
  std::string applicationName;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> windowTitle;
  std::optional<std::string> domain;
  friend bool operator==(const ContextCapsuleSource&, const ContextCapsuleSource&) = default;
};

// The state of the local capture.
struct ContextCapsuleStatus {
  struct Blocked {
    std::string reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Revoked {
    std::optional<std::string> reason;
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  struct Resolving {
    friend bool operator==(const Resolving&, const Resolving&) = default;
  };
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  std::variant<Blocked, Failed, Revoked, Resolving, Ready> value;

  static ContextCapsuleStatus blocked(std::string reason) { return {Blocked{std::move(reason)}}; }
  static ContextCapsuleStatus failed(std::string reason) { return {Failed{std::move(reason)}}; }
  static ContextCapsuleStatus revoked(std::optional<std::string> reason = std::nullopt) {
    return {Revoked{std::move(reason)}};
  }
  static ContextCapsuleStatus resolving() { return {Resolving{}}; }
  static ContextCapsuleStatus ready() { return {Ready{}}; }

  friend bool operator==(const ContextCapsuleStatus&, const ContextCapsuleStatus&) = default;
};

// Where a selected copy of the screen context would go: a named remote party, or nowhere.
struct ContextCapsuleDestination {
  std::optional<std::string> remoteName;

  static ContextCapsuleDestination remote(std::string name) { return {std::move(name)}; }
  static ContextCapsuleDestination localOnly() { return {std::nullopt}; }

  friend bool operator==(const ContextCapsuleDestination&, const ContextCapsuleDestination&) = default;
};

// What the prompt review knows about one prompt's screen context. It carries no captured text: the capture side
// replaces whole snapshots, the review only reads them.
struct ContextCapsuleSnapshot {
  std::optional<ContextCapsuleSource> source;
  ContextCapsuleStatus status = ContextCapsuleStatus::resolving();
  std::optional<Date> capturedAt;
  std::optional<Date> expiresAt;
  std::int64_t characterCount = 0;
  ContextCapsuleDestination destination = ContextCapsuleDestination::localOnly();

  // Screen context is included by default only while it is ready, holds text and has not yet expired.
  [[nodiscard]] bool defaultsToIncluded(Date now) const;
  // The state line of the review's screen-context card.
  [[nodiscard]] std::string metadataLine(Date now) const;
  // The sentence saying where a selected copy goes.
  [[nodiscard]] std::string destinationLine() const;

  // The application, domain and window title, or a line that says what is known without a source.
  [[nodiscard]] static std::string sourceLine(const std::optional<ContextCapsuleSource>& source,
                                              const ContextCapsuleStatus& status);
  // The prefix, then " · " and the reason on one line when there is one.
  [[nodiscard]] static std::string detail(const std::string& prefix, const std::optional<std::string>& reason);
  // Whole seconds as "59s", "1m 15s", "1h 1m"; minutes drop their seconds from an hour on.
  [[nodiscard]] static std::string compactDuration(double seconds);
  // "1,234".
  [[nodiscard]] static std::string formattedCount(std::int64_t count);

  friend bool operator==(const ContextCapsuleSnapshot&, const ContextCapsuleSnapshot&) = default;
};

}  // namespace roridud
