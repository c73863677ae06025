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

  friend bool operator==(const ContextCapsuleSnapshot&, const ContextCapsuleSnapshot&) = default;
};

}  // namespace roridud
