#pragma once

// One of the node MCP servers of tools/mcp-test-server in its Streamable HTTP mode, for tests and benchmarks:
// on 127.0.0.1 at a port it chose and printed as "listening PORT", run in `cwd` (the folder its packages were
// installed into), its output kept in a file so that a chatty server never blocks on a full pipe. Its whole
// process group ends with the object.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

class NodeHTTPServer {
 public:
  // Throws std::runtime_error when the server has not said where it listens within the process budget.
  NodeHTTPServer(const std::string& script, const std::string& cwd, const std::vector<std::string>& arguments = {}) {
    output_ = folder_.path() / "output";
    std::vector<std::string> command = {"/usr/bin/node", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // Only the standard streams: a connection of the application under test must end when it closes it.
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::setpgid(pid_, pid_);
    // A bound only against a server that never starts.
    const auto deadline = std::chrono::steady_clock::now() + processBudget;
    while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = output();
      const auto at = text.find("listening ");
      const auto end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) {
        port_ = text.substr(at + 10, end - at - 10);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (port_.empty()) {
      stop();
      throw std::runtime_error("the MCP server did not start: " + output());
    }
  }
  NodeHTTPServer(const NodeHTTPServer&) = delete;
  NodeHTTPServer& operator=(const NodeHTTPServer&) = delete;
  ~NodeHTTPServer() { stop(); }

  // Its process, the leader of a group of its own.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT/mcp"
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + port_ + "/mcp"; }
  [[nodiscard]] std::string output() const {
    std::ifstream file(output_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TemporaryDirectory folder_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace roridud::testing
