#pragma once

namespace roridud {

// Process entry of the one executable: the clipboard snapshot helper, the installer's configuration check, the
// Agent Island visual QA application, the resource QA campaign (on a loop without display or bus) or the tray
// application, decided in that order before anything else is built. Returns the process's exit status.
class RoridudApp {
 public:
  RoridudApp() = delete;

  static int main(int argc, char** argv);

  // What the loop logs once the launch is done, at its first turn to wait for events (Qt announces each such
  // turn, also one with events still queued): start-up measurements wait for it.
  static constexpr const char* kReadyLine = "启动完成，主循环空闲";
  // The session bus has not answered this long after the start: said once, and what waits for it.
  static constexpr int kSessionBusPatienceMilliseconds = 2000;
  static constexpr const char* kSilentSessionBusLine =
      "会话总线无应答：托盘菜单、密钥环与辅助功能暂不可用，总线应答后自动启用";
  static constexpr const char* kSessionBusAnsweredLine = "会话总线已应答：托盘菜单、密钥环与辅助功能已启用";
  static constexpr const char* kNoSessionBusLine = "没有会话总线：托盘菜单、密钥环与辅助功能不可用";
  // The accessibility bus (AT-SPI's own) has not answered this long after the session bus did: said once.
  static constexpr const char* kSilentAccessibilityBusLine =
      "辅助功能总线无应答：听写结果暂不写入其他应用，保留到“最近结果”；总线应答后自动启用";
  static constexpr const char* kAccessibilityBusAnsweredLine = "辅助功能总线已应答：听写结果可写入其他应用";
  // Without DISPLAY the tray application cannot start (the configuration check and the digests need none).
  static constexpr const char* kNoDisplayLine = "需要 X 会话（DISPLAY 未设置）才能运行，本实例退出";
};

}  // namespace roridud
