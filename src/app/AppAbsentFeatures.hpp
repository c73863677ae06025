#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dictation/NoQACampaign.hpp"

namespace roridud {

// The features of later subsystems that this program does not contain yet, in one place: the signed-application
// observer campaign (its product events) and the campaigns' question-answer turns. Every port that asks one of them
// is answered here with "none active", so the composition passes this object by name where such a neighbour
// belongs, and says once at the launch which features are absent. A feature that lands replaces its answers here
// with its own object and leaves this list: the synthetic voice-turn campaign has (AppSyntheticQA, in its mode;
// `qaCampaign` then stands only where no campaign runs, and for the observer's events).
// Threading: main executor only.
class AppAbsentFeatures {
 public:
  static constexpr std::string_view absenceLine =
      "此程序尚不含以下功能（隐私边界与退出时无需处理）：签名应用观察 QA";

  // Once, at the launch.
  void logAbsence(const std::function<void(std::string_view)>& log) {
    if (logged_) return;
    logged_ = true;
    log(absenceLine);
  }

  NoQACampaign qaCampaign;

  // The QA campaigns' question-answer turns: none runs.
  [[nodiscard]] bool hasPendingQuestionAnswerTurn() const { return false; }
  void cancelPendingQuestionAnswer() {}

 private:
  bool logged_ = false;
};

}  // namespace roridud
