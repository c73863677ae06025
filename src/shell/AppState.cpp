/*
 * Maps each interface state to a fixed status line; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "shell/AppState.hpp"

namespace roridud {

std::string_view defaultTitle(AppState state) {
  switch (state) {
    case AppState::idle:
      return "就绪";
    case AppState::preparing:
      return "正在准备麦克风…";
    case AppState::recording:
      return "听写录音中…";
    case AppState::conversing:
      return "对话录音中…";
    case AppState::processing:
      return "处理中…";
    case AppState::speaking:
      return "回答中…";
    case AppState::error:
      return "出错了";
  }
  return "出错了";
}

}  // namespace roridud
