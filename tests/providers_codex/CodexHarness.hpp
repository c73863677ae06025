#pragma once

// What the Codex provider's tests run against: a temporary home with its own CODEX_HOME, the loopback model double
// and the refusing proxy (so the real app server stays on this machine), and wrappers that put the scripted
// fixture where a program is expected.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"
#include "base/Json.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

inline std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeWhole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roridud-codex-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A python helper that prints "listening PORT" once it accepts connections; stopped with its handle.
class LoopbackHelper {
 public:
  explicit LoopbackHelper(std::vector<std::string> arguments) {
    ChildPipe output = ChildPipe::make();
    process_ = ChildProcess::launch({.executable = "/usr/bin/python3",
                                     .arguments = std::move(arguments),
                                     .workingDirectory = {},
                                     .standardInput = -1,
                                     .standardOutput = output.write.get(),
                                     .standardError = -1});
    output.write.reset();
    std::string line;
    pollfd descriptor{.fd = output.read.get(), .events = POLLIN, .revents = 0};
    const auto end = std::chrono::steady_clock::now() + processBudget;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (::poll(&descriptor, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t count = ::read(output.read.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      line.append(chunk, static_cast<std::size_t>(count));
    }
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("the loopback helper did not start: " + line);
    port_ = std::stoi(line.substr(10));
    output_ = std::move(output);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  std::shared_ptr<ChildProcess> process_;
  ChildPipe output_;
  int port_ = 0;
};

// The real app server's surroundings: HOME, CODEX_HOME and TMPDIR (outside CODEX_HOME, where its sandbox works)
// in a temporary folder, its model provider pointed at the model double, and every other host behind a proxy that
// refuses and logs.
class CodexAppServerSurroundings {
 public:
  // `extraConfig` is appended to the top of config.toml (for example an approval policy).
  explicit CodexAppServerSurroundings(const std::string& turnsJson, const std::string& extraConfig = "")
      : project_(folder_.path() / "project"),
        model_({RORIDUD_MODEL_DOUBLE, "responses", "--script", writeScript(turnsJson), "--log",
                (folder_.path() / "requests.jsonl").string()}),
        proxy_({RORIDUD_MODEL_DOUBLE, "proxy", "--log", (folder_.path() / "proxy.log").string()}) {
    for (const char* name : {"home", "codex-home", "tmp", "project"}) std::filesystem::create_directories(folder_.path() / name);
    writeWhole(folder_.path() / "codex-home" / "config.toml",
               extraConfig + "model = \"double-model\"\nmodel_provider = \"double\"\n\n[model_providers.double]\nname = \"double\"\n"
               "base_url = \"http://127.0.0.1:" + std::to_string(model_.port()) + "/v1\"\nwire_api = \"responses\"\n"
               "request_max_retries = 0\nstream_max_retries = 0\n\n[features]\nplugins = false\n");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
    environment_.set("HOME", (folder_.path() / "home").string());
    environment_.set("CODEX_HOME", (folder_.path() / "codex-home").string());
    environment_.set("TMPDIR", (folder_.path() / "tmp").string());
    environment_.set("HTTPS_PROXY", proxy);
    environment_.set("HTTP_PROXY", proxy);
    environment_.set("NO_PROXY", "127.0.0.1");
  }

  // The pinned program in the set-up folder; a test that needs it fails when it is not installed.
  static std::string executable() {
    const char* folder = std::getenv("RORIDUD_AGENTS_DIR");
    return (std::filesystem::path(folder != nullptr ? folder : "") / "codex-0.169.0" / "node_modules" / ".bin" / "codex")
        .string();
  }
  static bool installed() { return ::access(executable().c_str(), X_OK) == 0; }

  [[nodiscard]] std::string project() const { return project_.string(); }
  [[nodiscard]] std::filesystem::path folder() const { return folder_.path(); }
  // Every request body the model double received.
  [[nodiscard]] std::vector<std::string> modelRequests() const { return linesOf(folder_.path() / "requests.jsonl"); }
  [[nodiscard]] std::string proxyAttempts() const { return readWhole(folder_.path() / "proxy.log"); }

 private:
  std::string writeScript(const std::string& turnsJson) {
    const std::filesystem::path path = folder_.path() / "turns.json";
    writeWhole(path, turnsJson);
    return path.string();
  }

  TemporaryFolder folder_;
  std::filesystem::path project_;
  LoopbackHelper model_;
  LoopbackHelper proxy_;
  ScopedEnvironment environment_;
};

// The scripted fixture in the app server's place: an executable wrapper that acts out `script`.
class CodexFixtureProgram {
 public:
  explicit CodexFixtureProgram(const std::string& script) {
    const std::filesystem::path scriptPath = folder_.path() / "codex.script";
    writeWhole(scriptPath, script);
    writeWhole(folder_.path() / "codex", "#!/bin/sh\nexec /usr/bin/python3 " + std::string(RORIDUD_PROVIDER_FIXTURE) +
                                             " codex " + scriptPath.string() + " \"$@\"\n");
    ::chmod((folder_.path() / "codex").c_str(), 0700);
  }
  [[nodiscard]] std::string executable() const { return (folder_.path() / "codex").string(); }
  // The lines the fixture read, in order.
  [[nodiscard]] std::vector<std::string> received() const { return linesOf(folder_.path() / "codex.script.log"); }

 private:
  TemporaryFolder folder_;
};

// Collects what a transport hands its observers, for a test to wait on.
template <class T>
class Collected {
 public:
  void add(T value) {
    const std::lock_guard guard(lock_);
    values_.push_back(std::move(value));
  }
  [[nodiscard]] std::vector<T> values() const {
    const std::lock_guard guard(lock_);
    return values_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<T> values_;
};

}  // namespace roridud::testing
