#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/AgentSource.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "gateway/PromptDraft.hpp"

namespace roridud {

// A new agent session the user asked for by voice: which provider, in which project, with what prompt.
struct VoiceSessionCreationIntent {
  AgentSource provider = AgentSource::codex;
  SessionProjectReference project;
  std::string prompt;

  friend bool operator==(const VoiceSessionCreationIntent&, const VoiceSessionCreationIntent&) = default;
};

// How a reviewed prompt draft reads: a valid creation request, no creation request at all, or one that asks
// for a session but yields no acceptable intent.
struct VoiceSessionCreationReviewDisposition {
  enum class Kind { valid, notRequested, invalidRequest };

  Kind kind = Kind::notRequested;
  // Present for valid only.
  std::optional<VoiceSessionCreationIntent> intent;

  static VoiceSessionCreationReviewDisposition valid(VoiceSessionCreationIntent intent) {
    return {Kind::valid, std::move(intent)};
  }
  static VoiceSessionCreationReviewDisposition notRequested() { return {Kind::notRequested, std::nullopt}; }
  static VoiceSessionCreationReviewDisposition invalidRequest() { return {Kind::invalidRequest, std::nullopt}; }

  friend bool operator==(const VoiceSessionCreationReviewDisposition&,
                         const VoiceSessionCreationReviewDisposition&) = default;
};

// When a spoken request may create a coding-agent session: it must ask explicitly, not be negated, name
// exactly one provider, and name a project that exactly one working directory of the current sessions serves.
// The directory always comes from the sessions document, never from the words. Pure but for the directory
// check; any thread.
class VoiceSessionCreationPolicy {
 public:
  VoiceSessionCreationPolicy() = delete;

  // Takes a path; true when it may become a session's directory.
  using DirectoryValidator = std::function<bool(const std::string& path)>;
  // An absolute path at which the file system reports a directory (a symbolic link to one included).
  [[nodiscard]] static bool existingAbsoluteDirectory(const std::string& path);

  // "registry_" and the first 12 bytes of the SHA-256 of the path, in lowercase hex.
  [[nodiscard]] static std::string projectID(std::string_view directory);

  // The intent resolved again from its own prompt still equals it in every field.
  [[nodiscard]] static bool revalidate(const VoiceSessionCreationIntent& intent,
                                       const std::vector<AgentSession>& sessions,
                                       const DirectoryValidator& directoryValidator = existingAbsoluteDirectory);
  // An authoritative, complete, unflagged draft whose compiled and suggested texts say what was spoken (case,
  // spacing and punctuation apart), resolved from what was spoken.
  [[nodiscard]] static std::optional<VoiceSessionCreationIntent> reviewProposal(
      const PromptDraft& draft, const std::vector<AgentSession>& sessions,
      const DirectoryValidator& directoryValidator = existingAbsoluteDirectory);
  [[nodiscard]] static VoiceSessionCreationReviewDisposition reviewDisposition(
      const PromptDraft& draft, const std::vector<AgentSession>& sessions,
      const DirectoryValidator& directoryValidator = existingAbsoluteDirectory);
  // The intent for the text finally sent, when it still names the reviewed intent's provider and project.
  [[nodiscard]] static std::optional<VoiceSessionCreationIntent> rebindReviewedText(
      std::string_view text, const VoiceSessionCreationIntent& reviewed, const std::vector<AgentSession>& sessions,
      const DirectoryValidator& directoryValidator = existingAbsoluteDirectory);

 private:
  [[nodiscard]] static std::optional<VoiceSessionCreationIntent> resolveTrustedProject(
      std::string_view prompt, const std::vector<AgentSession>& sessions, const DirectoryValidator& directoryValidator);
};

}  // namespace roridud
