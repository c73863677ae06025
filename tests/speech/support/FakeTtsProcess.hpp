#pragma once

// tools/fake-tts as a child process on 127.0.0.1, with a server certificate signed by a CA made for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "support/ExecImage.hpp"
#include "support/ProcessBudget.hpp"
#include "support/TestCertificates.hpp"

namespace roridud::fixtures {

namespace fs = std::filesystem;

// Serves one fault on every connection until it is destroyed.
class FakeTtsProcess {
 public:
  // With a CA of its own, written with the server's chain and key into `directory`.
  FakeTtsProcess(const std::string& program, const fs::path& directory, const std::string& fault, double seconds = 1)
      : FakeTtsProcess(program, directory, fault, seconds, makeCertificates(directory)) {}

  // With the chain, key and authority another double of the same run wrote into `certificates`, so that a client
  // trusting that authority trusts this one too; the records go into `directory`.
  FakeTtsProcess(const std::string& program, const fs::path& directory, const std::string& fault, double seconds,
                 const fs::path& certificates)
      : records_(directory / ("records-" + fault + ".jsonl")), authority_(certificates / "authority.pem") {
    std::vector<std::string> arguments{program,          "--tls-cert", (certificates / "chain.pem").string(),
                                       "--tls-key",               (certificates / "key.pem").string(),
                                       "--record",                records_.string(),
                                       "--fault",                 fault,
                                       "--seconds",               std::to_string(seconds)};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = testing::startTiedChild(testing::ExecImage(arguments), ends[1]);
    ::close(ends[1]);
    if (pid_ < 0) {
      ::close(ends[0]);
      throw std::runtime_error("cannot start fake-tts");
    }
    std::string line;
    pollfd descriptor{ends[0], POLLIN, 0};
    const auto bound = static_cast<int>(std::chrono::milliseconds(testing::processBudget).count());
    while (line.find('\n') == std::string::npos && ::poll(&descriptor, 1, bound) > 0) {
      char buffer[64];
      const auto got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (line.find(' ') == std::string::npos) throw std::runtime_error("fake-tts did not report its port");
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  ~FakeTtsProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const fs::path& authority() const { return authority_; }
  [[nodiscard]] std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    std::ifstream in(records_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  fs::path records_;
  fs::path authority_;
  pid_t pid_ = -1;
  int port_ = 0;

  static const fs::path& makeCertificates(const fs::path& directory) {
    const auto certificates = testing::TestCertificates::make("IP:127.0.0.1");
    std::ofstream(directory / "chain.pem") << certificates.serverChainPem;
    std::ofstream(directory / "key.pem") << certificates.serverKeyPem;
    std::ofstream(directory / "authority.pem") << certificates.authorityPem;
    return directory;
  }
};

}  // namespace roridud::fixtures
