#pragma once

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// One mode of tools/model-double (a loopback model API, or the proxy that refuses everything), running until it
// is destroyed; `script` is its JSON list of turns.
class ModelDouble {
 public:
  ModelDouble(const std::string& program, const std::filesystem::path& folder, const std::string& mode,
              const std::string& script = "") {
    ChildPipe output = ChildPipe::make();
    std::vector<std::string> arguments = {program, mode, "--log", (folder / (mode + ".log")).string()};
    if (!script.empty()) {
      const std::filesystem::path path = folder / (mode + ".json");
      std::ofstream(path) << script;
      arguments.insert(arguments.end(), {"--script", path.string()});
    }
    process_ = ChildProcess::launch({.executable = "/usr/bin/python3",
                                     .arguments = arguments,
                                     .workingDirectory = folder.string(),
                                     .standardOutput = output.write.get()});
    output.write.reset();
    std::string seen;
    char chunk[256];
    pollfd readable{output.read.get(), POLLIN, 0};
    while (seen.find('\n') == std::string::npos && ::poll(&readable, 1, 30'000) == 1) {
      const ssize_t count = ::read(output.read.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(count));
    }
    if (seen.starts_with("listening ")) port_ = std::stoi(seen.substr(10));
  }
  ~ModelDouble() {
    ::kill(process_->pid(), SIGTERM);
    (void)process_->waitForExitStatus();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

 private:
  std::shared_ptr<ChildProcess> process_;
  int port_ = 0;
};

// Points Claude Code started from now on at the loopback model, and every other connection at the refusing proxy
// (the model is reached directly, not through the proxy), with its non-essential traffic off.
inline void pointClaudeCodeAt(ScopedEnvironment& environment, const ModelDouble& model, const ModelDouble& proxy) {
  environment.set("ANTHROPIC_BASE_URL", model.url());
  environment.set("ANTHROPIC_API_KEY", "sk-loopback-double");
  environment.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  environment.set("HTTPS_PROXY", proxy.url());
  environment.set("HTTP_PROXY", proxy.url());
  environment.set("NO_PROXY", "127.0.0.1");
}

}  // namespace roridud::testing
