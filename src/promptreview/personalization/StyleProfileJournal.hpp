#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/TurnJournal.hpp"
#include "platform/HttpClient.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// The profile window as the journal describes it: a title, a text and its buttons, Close first.
struct StyleProfileAlert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  friend bool operator==(const StyleProfileAlert&, const StyleProfileAlert&) = default;
};

// Runs the profile window modally; returns the index of the chosen button (0, Close, also when the window was
// closed otherwise).
class StyleProfilePresenting {
 public:
  virtual ~StyleProfilePresenting() = default;
  virtual std::size_t runModal(const StyleProfileAlert& alert) = 0;
};

// The application side of the turn journal: one entry per delivered dictation and per sent Agent Prompt, the
// distillation of a writing-style profile through the gateway once enough new turns gathered (or when the user
// asks), the profile window, and the profile's bullet lines as context for prompt enrichment. Journal entries
// leave the machine only as a distillation's sample, and only while personal context may leave it.
// Threading: main executor; the distillation task runs there too and holds this object weakly. The journal
// guards its own state.
class StyleProfileJournal : public std::enable_shared_from_this<StyleProfileJournal> {
 public:
  static constexpr std::int64_t automaticMinimumNewEntries = 25;
  static constexpr std::size_t automaticMinimumSampleCharacters = 600;
  static constexpr std::size_t manualMinimumSampleCharacters = 200;
  static constexpr std::int64_t sampleBudgetCharacters = 12'000;
  static constexpr std::size_t entryTextCharacters = 4000;
  static constexpr std::size_t entryAppNameCharacters = 64;
  static constexpr std::size_t windowMarkdownCharacters = 1500;
  static constexpr std::size_t profileLineCharacters = 380;
  static constexpr std::string_view profileHeader = "用户风格画像（组织结构参考）: ";

  struct Dependencies {
    Executor& main;
    Clock& clock;
    std::function<bool()> syntheticQAActive;
    // The journal of the runtime's owner over its encrypted store; null while there is no runtime.
    std::function<std::shared_ptr<TurnJournal>()> openJournal;
    // The gateway settings of the loaded configuration; none while no configuration is loaded.
    std::function<std::optional<GatewayClientConfig>()> gatewayConfig;
    // `allow_remote_personal_context_egress` of the loaded configuration; false without one.
    std::function<bool()> allowsRemotePersonalContextEgress;
    std::shared_ptr<HttpClient> http;
    // The frontmost application's name when the turn began.
    std::function<std::string()> appNameAtStart;
    std::function<void(AppState, const std::string&)> setState;
    std::function<void(std::string_view)> log;
  };

  [[nodiscard]] static std::shared_ptr<StyleProfileJournal> make(Dependencies dependencies);

  // The journal, opened on first use and kept; null while there is no runtime.
  [[nodiscard]] std::shared_ptr<TurnJournal> journal();

  // `mode` is "dictation" or "agent".
  void journalTurn(const std::string& mode, const std::string& raw, const std::string& final);
  void maybeDistillStyleProfile(const std::shared_ptr<TurnJournal>& journal);
  void forceStyleDistill(const std::shared_ptr<TurnJournal>& journal);
  // The status menu's profile item.
  void showStyleProfile(StyleProfilePresenting& presenter);

  // The header and the profile's first `limit` bullet lines, each cut to 380 characters; empty when there is no
  // profile or no bullet line.
  [[nodiscard]] std::vector<std::string> styleProfileContextLines(std::size_t limit);

  [[nodiscard]] bool styleDistillInFlight() const { return inFlight_; }

  // The window for a profile (or none); dates in local time.
  [[nodiscard]] static StyleProfileAlert alertFor(const std::optional<StyleProfilePayload>& profile);
  [[nodiscard]] static std::vector<std::string> contextLines(const std::string& markdown, std::size_t limit);

 private:
  enum class Trigger { automatic, manual };

  explicit StyleProfileJournal(Dependencies dependencies) : d_(std::move(dependencies)) {}

  void startDistillation(Trigger trigger, GatewayClientConfig config, TurnJournalDistillationBatch batch,
                         std::shared_ptr<TurnJournal> journal);
  static Task<void> distillation(std::weak_ptr<StyleProfileJournal> weak, Trigger trigger, GatewayClient client,
                                 TurnJournalDistillationBatch batch, std::shared_ptr<TurnJournal> journal);

  Dependencies d_;
  std::shared_ptr<TurnJournal> journal_;
  bool inFlight_ = false;
};

}  // namespace roridud
