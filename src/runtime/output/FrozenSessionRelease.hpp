#pragma once

#include <string_view>

namespace roridud {

// What releases a session frozen by an uncertain outcome, said after the report of that outcome and of a task the
// frozen session refused: Chinese for a Chinese report, English otherwise.
[[nodiscard]] constexpr std::string_view frozenSessionReleaseSentence(std::string_view language) {
  return language.starts_with("zh") ? std::string_view("这个会话在它停止前不接新任务，请在 Agent Island 上点 Stop run 释放。")
                                    : std::string_view("This session takes no new task until the run is stopped: press "
                                                       "Stop run on the Agent Island to release it.");
}

}  // namespace roridud
