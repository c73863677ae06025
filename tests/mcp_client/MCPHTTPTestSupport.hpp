#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/ProcessBudget.hpp"
#include "MCPClientTestSupport.hpp"

namespace roridud::testing {

// The HTTP client the composition gives an MCP source: the whole exchange within the transport's 5 seconds.
inline std::shared_ptr<HttpClient> mcpHttpClient(TlsTrust trust = TlsTrust::system()) {
  return std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{std::move(trust), MCPStreamableHTTPTransport::sessionResourceTimeout});
}

// A token provider of the tests: a fixed answer, or a failure.
class FixedTokenProvider final : public MCPAuthorizationProviding {
 public:
  explicit FixedTokenProvider(std::optional<std::string> token, bool fails = false)
      : token_(std::move(token)), fails_(fails) {}
  std::optional<SecretBytes> bearerToken(std::string_view) const override {
    if (fails_) throw MCPTransportFailure(MCPTransportError::unavailable, "MCP credential reference is unavailable.");
    if (!token_) return std::nullopt;
    return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(token_->data()), token_->size()));
  }

 private:
  std::optional<std::string> token_;
  bool fails_;
};

// One of the node MCP servers in its Streamable HTTP mode, on 127.0.0.1 at a port it chose and printed as
// "listening PORT"; run in `cwd` (the folder its packages were installed into), its output kept in a file so
// that a chatty server never blocks on a full pipe. Its whole process group ends with the object.
class NodeHTTPServer {
 public:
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
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::setpgid(pid_, pid_);
    // A bound only against a server that never starts.
    const auto deadline = std::chrono::steady_clock::now() + processBudget;
    while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = readWhole(output_.string());
      const auto at = text.find("listening ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = text.substr(at + 10, text.find('\n', at) - at - 10);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_FALSE(port_.empty()) << readWhole(output_.string());
  }
  NodeHTTPServer(const NodeHTTPServer&) = delete;
  NodeHTTPServer& operator=(const NodeHTTPServer&) = delete;
  ~NodeHTTPServer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + port_ + "/mcp"; }
  [[nodiscard]] std::string output() const { return readWhole(output_.string()); }

 private:
  TemporaryDirectory folder_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace roridud::testing
