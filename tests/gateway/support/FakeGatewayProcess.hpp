#pragma once

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ExecImage.hpp"
#include "support/ProcessBudget.hpp"
#include "base/Json.hpp"
#include "gateway/TurnAudioFrame.hpp"

namespace roridud::fixtures {

// The loopback gateway of tools/fake-gateway as a child process on 127.0.0.1 with an ephemeral port, driven
// by a scenario and recording what it receives in a file of JSON lines.
class FakeGatewayProcess {
 public:
  struct Tls {
    std::string certificateChain;
    std::string privateKey;
  };

  // `extraArguments` go to the program as they are (e.g. "--oracle" and its path).
  FakeGatewayProcess(const std::string& program, const std::filesystem::path& directory, const json::Value& scenario,
                     const std::optional<Tls>& tls = std::nullopt, const std::vector<std::string>& extraArguments = {})
      : records_(directory / "records.jsonl") {
    const auto scenarioPath = directory / "scenario.json";
    std::ofstream(scenarioPath) << json::write(scenario, {.escapeSlashes = false});
    std::vector<std::string> arguments{program, "--scenario", scenarioPath.string(), "--record", records_.string()};
    if (tls) {
      arguments.insert(arguments.end(), {"--tls-cert", tls->certificateChain, "--tls-key", tls->privateKey});
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    start(arguments);
  }

  // The gateway as `command` starts it (a shell line that execs the program, as a user types it), recording into
  // `records`; the command's own process must become the program, which is what the destructor ends.
  FakeGatewayProcess(const std::vector<std::string>& command, std::filesystem::path records)
      : records_(std::move(records)) {
    start(command);
  }

 private:
  void start(const std::vector<std::string>& arguments) {
    const std::string& program = arguments.front();
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = testing::startTiedChild(testing::ExecImage(arguments), pipeEnds[1]);
    ::close(pipeEnds[1]);
    if (pid_ < 0) {
      ::close(pipeEnds[0]);
      throw std::runtime_error("cannot start " + program);
    }
    port_ = readPort(pipeEnds[0]);
    ::close(pipeEnds[0]);
  }

 public:
  ~FakeGatewayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  FakeGatewayProcess(const FakeGatewayProcess&) = delete;
  FakeGatewayProcess& operator=(const FakeGatewayProcess&) = delete;

  // One connection that welcomes, acknowledges every "turn.start" with the given window and frame bound, and
  // returns the credit of every audio frame.
  [[nodiscard]] static json::Value creditingScenario(std::int64_t windowBytes, std::int64_t maximumFrameBytes) {
    const json::Value welcome{{"type", "protocol.welcome"}, {"selected", 2}};
    const json::Value ack{{"type", "turn.ack"},
                          {"protocol", 2},
                          {"turn_id", "$turn_id"},
                          {"generation", "$generation"},
                          {"audio_window_bytes", windowBytes},
                          {"max_audio_frame_bytes", maximumFrameBytes},
                          {"credit_bytes", windowBytes}};
    const json::Value credit{{"type", "audio.ack"},    {"protocol", 2},
                             {"turn_id", "$turn_id"}, {"generation", "$generation"},
                             {"credit_bytes", "$audio_bytes"}};
    const auto rule = [](const char* on, const json::Value& message) {
      return json::Value{{"on", on}, {"do", json::Value::array({json::Value{{"send", message}}})}};
    };
    return json::Value{{"connections", json::Value::array({json::Value{
                                           {"rules", json::Value::array({rule("protocol.hello", welcome),
                                                                         rule("turn.start", ack), rule("audio", credit)})}}})}};
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string httpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every record written whole so far. A record larger than the writer's buffer reaches the file in pieces: a last
  // line without its newline is still being written, and is read next time.
  // The file the double appends its records to, one JSON object a line.
  [[nodiscard]] const std::filesystem::path& recordsPath() const { return records_; }

  // Each line is parsed once, read on from where the last look stopped: the records grow with every audio frame,
  // and read whole at every look of a wait they took a loaded road's processors from the program it waited for.
  [[nodiscard]] std::vector<json::Value> records() const {
    std::lock_guard guard(recordsLock_);
    return refreshedRecordsLocked();
  }
  // Every record so far, without a copy; `visit` may look at the records again (through count helpers) meanwhile.
  template <class Visit>
  void forEachRecord(Visit&& visit) const {
    std::lock_guard guard(recordsLock_);
    const Looking looking(*this);
    for (const json::Value& record : looking.records) visit(record);
  }

  // The audio received so far (the frames' payloads, their headers left out) and how many records of `kind` carry
  // a text frame of `type`: tallied as the records are read, so that a wait's every look costs nothing however
  // many dictations came before.
  [[nodiscard]] std::size_t audioPayloadBytes() const {
    std::lock_guard guard(recordsLock_);
    (void)refreshedRecordsLocked();
    return audioPayloadBytes_;
  }
  [[nodiscard]] std::size_t textFrames(const std::string& kind, const std::string& type) const {
    std::lock_guard guard(recordsLock_);
    (void)refreshedRecordsLocked();
    const auto found = textFrames_.find({kind, type});
    return found == textFrames_.end() ? 0 : found->second;
  }

  // Waits, with a bound, until the records satisfy `done`; returns whether they did.
  bool waitForRecords(const std::function<bool(const std::vector<json::Value>&)>& done,
                      std::chrono::milliseconds bound = testing::processBudget) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      {
        std::lock_guard guard(recordsLock_);
        const Looking looking(*this);
        if (done(looking.records)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::uint16_t readPort(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd descriptor{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("fake gateway did not report its port");
      }
      char buffer[64];
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("fake gateway ended before listening");
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  }

  std::filesystem::path records_;
  // The records parsed so far and how many bytes of the file they took. While a look holds them (a wait's
  // condition, a visit) nested looks read nothing new, so the vector it walks never moves.
  mutable std::recursive_mutex recordsLock_;
  mutable std::vector<json::Value> parsed_;
  mutable std::size_t parsedBytes_ = 0;
  mutable int looks_ = 0;
  const std::vector<json::Value>& refreshedRecordsLocked() const {
    if (looks_ > 0) return parsed_;
    std::ifstream in(records_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(parsedBytes_));
    std::string line;
    // A last line without its newline is still being written, and is read next time.
    while (std::getline(in, line) && !in.eof()) {
      parsedBytes_ += line.size() + 1;
      if (line.empty()) continue;
      const json::Value& record = parsed_.emplace_back(json::parse(line));
      const std::string kind = record.value("kind", "");
      if (kind == "binary") {
        const auto size = record.value("size", std::size_t{0});
        audioPayloadBytes_ += size - std::min(size, TurnAudioFrame::headerBytes);
      } else if (record.contains("text") && record["text"].is_string()) {
        // A raw text frame the double was told to send is no JSON: it has no type to count.
        try {
          const json::Value frame = json::parse(record["text"].get<std::string>());
          if (frame.is_object()) ++textFrames_[{kind, frame.value("type", "")}];
        } catch (const std::exception&) {
        }
      }
    }
    return parsed_;
  }
  mutable std::size_t audioPayloadBytes_ = 0;
  mutable std::map<std::pair<std::string, std::string>, std::size_t> textFrames_;
  struct Looking {
    explicit Looking(const FakeGatewayProcess& gateway)
        : gateway(gateway), records(gateway.refreshedRecordsLocked()) {
      ++gateway.looks_;
    }
    ~Looking() { --gateway.looks_; }
    Looking(const Looking&) = delete;
    Looking& operator=(const Looking&) = delete;
    const FakeGatewayProcess& gateway;
    const std::vector<json::Value>& records;
  };
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace roridud::fixtures
