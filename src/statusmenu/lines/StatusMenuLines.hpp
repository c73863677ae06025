#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "foundation/ProviderKind.hpp"

namespace roridud {

class ResponseEnvelope;

// The values through which the application hands health, task and recent-result state to the status menu, and
// the only place where those sections' titles and the recent-result safety rules live. Pure values: no menu,
// no lock, no clock except the local time zone of a result's "HH:mm".

enum class StatusMenuHealthLevel { ready, attention, inactive };

[[nodiscard]] std::string_view statusMenuHealthSymbol(StatusMenuHealthLevel level);

struct StatusMenuHealthLine {
  std::string label;
  std::string detail;
  StatusMenuHealthLevel level = StatusMenuHealthLevel::inactive;

  friend bool operator==(const StatusMenuHealthLine&, const StatusMenuHealthLine&) = default;
};

struct StatusMenuHealthSnapshot {
  // The label of the exact-session line, whose states shape both titles.
  static constexpr std::string_view kExactSessionLabel = "精确会话";

  std::vector<StatusMenuHealthLine> lines;

  [[nodiscard]] std::size_t attentionCount() const;
  [[nodiscard]] bool exactSessionIsOnlyAttention() const;
  [[nodiscard]] bool exactSessionIsChecking() const;
  [[nodiscard]] std::string rootTitle() const;
  [[nodiscard]] std::string summaryTitle() const;
};

enum class StatusMenuTaskState { confirming, running, waiting };

[[nodiscard]] std::string_view statusMenuTaskStateWord(StatusMenuTaskState state);

struct StatusMenuTaskLine {
  std::string projectTitle;
  ProviderKind provider = ProviderKind::codex;
  StatusMenuTaskState state = StatusMenuTaskState::running;
  std::optional<int> ordinal;

  [[nodiscard]] std::string title() const;

  friend bool operator==(const StatusMenuTaskLine&, const StatusMenuTaskLine&) = default;
};

struct StatusMenuTaskSnapshot {
  std::vector<StatusMenuTaskLine> lines;

  [[nodiscard]] std::size_t waitingCount() const;
  [[nodiscard]] std::string rootTitle() const;
};

struct StatusMenuRecentResultEntry {
  std::string responseID;
  bool isArtifact = false;
  Date sealedAt;
  std::string summary;
  // Held in memory only: its file could not be written.
  bool inMemoryOnly = false;

  // "回应" or "写入产物", the local "HH:mm", then the summary when there is one; first what only memory holds.
  [[nodiscard]] std::string title() const;

  friend bool operator==(const StatusMenuRecentResultEntry&, const StatusMenuRecentResultEntry&) = default;
};

enum class StatusMenuRecentResultState { empty, expired, notRetained, sensitiveOnly, available };

// What the recent-result section shows. (The response surfaces' `StatusMenuRecentResultSnapshot` is what the
// application hands over: the kept envelopes themselves; this is the section made from them.)
struct StatusMenuRecentResultView {
  StatusMenuRecentResultState state = StatusMenuRecentResultState::empty;
  // The safe summary of the first kept result; only in the `available` state.
  std::string summary;
  std::vector<StatusMenuRecentResultEntry> entries;
  // How many of the kept results only memory holds.
  std::size_t inMemoryOnly = 0;

  [[nodiscard]] static StatusMenuRecentResultView withState(StatusMenuRecentResultState state);
  // One result, or none: the state only, never entries.
  [[nodiscard]] static StatusMenuRecentResultView envelope(const ResponseEnvelope* envelope);
  // The unexpired recent results, newest first: those that may be kept drive the state, and two or more of them
  // are listed one by one.
  // `inMemoryOnly` names those only memory holds.
  [[nodiscard]] static StatusMenuRecentResultView envelopes(const std::vector<ResponseEnvelope>& envelopes,
                                                            const std::vector<std::string>& inMemoryOnly = {});

  [[nodiscard]] std::string rootTitle() const;
  [[nodiscard]] std::string statusTitle() const;

  friend bool operator==(const StatusMenuRecentResultView&, const StatusMenuRecentResultView&) = default;
};

// The text a result may show in the menu: its spoken summary (else its text) when the speech gate finds nothing
// unsafe in it, else the fixed safety sentence (Chinese when the text holds a CJK ideograph); at most
// `maximumCharacters` characters, trimmed.
[[nodiscard]] std::string statusMenuSafeSummary(const ResponseEnvelope& envelope, std::size_t maximumCharacters);

}  // namespace roridud
