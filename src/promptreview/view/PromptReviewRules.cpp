/*
 * Decides what a review offers, how each choice is worded and whether Send may go ahead, using
 * nothing but its arguments. A creation disposition and a route become destinations, which then
 * yield pop-up labels, a default index and the Send title. A context capsule is judged separately,
 * against a time the caller passes in, both for Send and for the card's text.
 */
#include "promptreview/view/PromptReviewRules.hpp"

#include <map>

#include "base/Text.hpp"

namespace roridud {

namespace {

// Joins label parts and also splits the capsule's metadata line, so changing it affects both; the
// surrounding spaces are part of the match.
constexpr std::string_view kSeparator = " \u00b7 ";

// Returns at least one piece, and an empty one between adjacent separators. The separator must not
// be empty, or the search would never advance.
std::vector<std::string> split(const std::string& text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const AgentSession* PromptReviewRules::session(const PromptReviewDestination& destination) {
  const auto* existing = std::get_if<PromptReviewDestination::ExistingSession>(&destination.value);
  // The pointer leads into the destination passed in, so it is valid only as long as that object
  // lives and is unchanged.
  return existing != nullptr ? &existing->session : nullptr;
}

const VoiceSessionCreationIntent* PromptReviewRules::creation(const PromptReviewDestination& destination) {
  const auto* create = std::get_if<PromptReviewDestination::CreateSession>(&destination.value);
  return create != nullptr ? &create->intent : nullptr;
}

AgentSource PromptReviewRules::provider(const PromptReviewDestination& destination) {
  if (const auto* existing = session(destination)) return existing->source;
  // Relies on a destination without an existing session being a creation. A third kind would need
  // its own branch here and in reviewLabel.
  return creation(destination)->provider;
}

std::string PromptReviewRules::providerName(const PromptReviewDestination& destination) {
  // Any source other than codex gets the second name, so a new AgentSource value needs a case
  // here.
  return provider(destination) == AgentSource::codex ? "Codex" : "Claude Code";
}

std::string PromptReviewRules::reviewLabel(const PromptReviewDestination& destination) {
  const AgentSession* existing = session(destination);
  const std::string& title = existing != nullptr ? existing->projectTitle : creation(destination)->project.projectTitle;
  // Shortening can make two long titles identical; popupLabels then numbers them.
  const std::string project(text::graphemePrefix(title, 22));
  if (existing != nullptr) return providerName(destination) + std::string(kSeparator) + project;
  return "Create new " + providerName(destination) + " session" + std::string(kSeparator) + project;
}

std::vector<PromptReviewDestination> PromptReviewRules::destinations(
    const VoiceSessionCreationReviewDisposition& disposition, const SessionRoute& route) {
  using D = VoiceSessionCreationReviewDisposition::Kind;
  std::vector<PromptReviewDestination> result;
  // Nothing is offered, even if the route has sessions, so a rejected creation request cannot turn
  // into a send to an existing one.
  if (disposition.kind == D::invalidRequest) return result;
  if (disposition.kind == D::valid) {
    if (disposition.intent) result.push_back(PromptReviewDestination::createSession(*disposition.intent));
    return result;
  }
  if (route.kind == SessionRoute::Kind::unavailable) return result;
  for (const auto& session : route.sessions) result.push_back(PromptReviewDestination::existingSession(session));
  return result;
}

std::vector<std::string> PromptReviewRules::popupLabels(const std::vector<PromptReviewDestination>& destinations) {
  std::vector<std::string> labels;
  // Counting must finish before any label is changed, since the first of a pair has to be numbered
  // too. Labels A, B, A become "A · 1", B, "A · 2", in the same order as the destinations, so a
  // pop-up index is also a destination index.
  std::map<std::string, int> total;
  for (const auto& destination : destinations) {
    labels.push_back(reviewLabel(destination));
    ++total[labels.back()];
  }
  std::map<std::string, int> seen;
  for (auto& label : labels) {
    if (total[label] < 2) continue;
    const int occurrence = ++seen[label];
    label += std::string(kSeparator) + std::to_string(occurrence);
  }
  return labels;
}

std::optional<std::size_t> PromptReviewRules::defaultSelection(
    const std::vector<PromptReviewDestination>& destinations) {
  if (destinations.empty()) return std::nullopt;
  // For Claude Code, Claude Code, Codex this picks 2; with no Codex the first entry wins.
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    if (provider(destinations[i]) == AgentSource::codex) return i;
  }
  return 0;
}

std::string PromptReviewRules::sendTitle(const VoiceSessionCreationReviewDisposition& disposition,
                                         const PromptReviewDestination* selected) {
  if (disposition.kind == VoiceSessionCreationReviewDisposition::Kind::invalidRequest) return "Create blocked";
  if (selected != nullptr && creation(*selected) != nullptr) return "Create " + providerName(*selected) + " session";
  return "Send to " + (selected != nullptr ? providerName(*selected) : std::string("Agent"));
}

bool PromptReviewRules::contextAllowsSend(const std::optional<ContextCapsuleSnapshot>& capsule, bool included,
                                          Date now) {
  if (!capsule) return true;
  const auto& status = capsule->status.value;
  // These pass whatever the toggle says, because no screen content goes along in either state.
  if (std::holds_alternative<ContextCapsuleStatus::Failed>(status) ||
      std::holds_alternative<ContextCapsuleStatus::Revoked>(status)) {
    return true;
  }
  // Blocks even with screen context turned off, until the capsule leaves this state.
  if (std::holds_alternative<ContextCapsuleStatus::Resolving>(status)) return false;
  // A missing expiry counts as expired, and a capsule that expires exactly now no longer passes.
  if (std::holds_alternative<ContextCapsuleStatus::Ready>(status) && capsule->characterCount > 0 &&
      capsule->expiresAt && *capsule->expiresAt > now) {
    return true;
  }
  // What remains, such as blocked, empty or expired, passes only as a prompt without screen
  // context.
  return !included;
}

std::string PromptReviewRules::compactContextMetadata(const ContextCapsuleSnapshot& capsule, Date now) {
  const auto& status = capsule.status.value;
  if (std::holds_alternative<ContextCapsuleStatus::Blocked>(status)) {
    return "BLOCKED \u00b7 Turn off Screen Context to send prompt only";
  }
  if (std::holds_alternative<ContextCapsuleStatus::Failed>(status)) return "UNAVAILABLE \u00b7 no screen content will be sent";
  if (std::holds_alternative<ContextCapsuleStatus::Revoked>(status)) return "REVOKED \u00b7 no screen content will be sent";
  if (std::holds_alternative<ContextCapsuleStatus::Resolving>(status)) return "CHECKING LOCALLY\u2026";
  const std::string line = capsule.metadataLine(now);
  // Checked on the whole line before filtering, so an expired capsule shows the way forward
  // instead of its age.
  if (line.find("Expired") != std::string::npos) return "EXPIRED \u00b7 Turn off Screen Context to send prompt only";
  std::string kept;
  for (const auto& piece : split(line, kSeparator)) {
    // A line such as "Notes · Ready · 5s old · TTL 60s" keeps all but "Notes"; pieces that match
    // no pattern are dropped.
    if (piece == "Ready" || piece.starts_with("Expired") || endsWith(piece, " old") || piece.starts_with("TTL ")) {
      if (!kept.empty()) kept += kSeparator;
      kept += piece;
    }
  }
  // Keeps the card from showing a blank line when no piece matched.
  return kept.empty() ? "SCREEN CONTEXT READY" : kept;
}

}  // namespace roridud
