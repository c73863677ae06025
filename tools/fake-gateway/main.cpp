// A loopback speech gateway for tests: speaks Turn Protocol v2 as a scenario file tells it, and records every
// frame it receives.
//
//   fake-gateway --scenario FILE --record FILE [--port PORT] [--tls-cert PEM --tls-key PEM] [--oracle oracle.py]
//
// It listens on 127.0.0.1, on PORT or else on a port the kernel chooses, prints "listening PORT" on standard
// output, and serves the scenario's connections one after another. The scenario is JSON:
//
//   {"connections": [
//      {"upgrade": "accept" | "redirect",       // answer to the upgrade request (default "accept")
//       "on_open": [ACTION...],                  // run right after the upgrade
//       "rules": [{"on": TYPE | "audio", "times": N, "record": true, "do": [ACTION...]}, ...]}
//   ]}
//
// Each received text frame is matched by its "type", each binary frame by "audio"; the first rule that matches
// and has firings left runs ("times" absent: always). A rule with "record" records each text frame it sends as
// {"kind": "sent", "text", "sent_ns"} (CLOCK_MONOTONIC, just before the write), so that a measurement can start
// at the gateway's own moment. Actions:
//   {"send": OBJECT}      a JSON text frame; string values "$turn_id", "$generation" and "$audio_bytes" are
//                         replaced by the last "turn.start"'s turn and generation and the last audio payload size,
//                         and a string "$file:PATH" by that file's text at the moment of sending (what the test
//                         learns only while the run goes on, such as an approval's token)
//   {"send_text": TEXT}   a raw text frame          {"send_padded": N}  a valid JSON text frame of N bytes
//   {"send_binary": HEX}  a binary frame            {"close": CODE}     a close frame, then the next connection
//   {"drop": true}        drops the TCP connection without a close frame
// A connection without rules stays silent. Records are JSON lines: {"connection", "kind": "upgrade" | "text" |
// "binary" | "closed", ...}; text records carry "text" and "receipt_ns", binary records "size", "turn_id",
// "generation", "sequence", "crc_ok" and "receipt_ns" (CLOCK_MONOTONIC, as the frame was read).
//
// A request that is not a WebSocket upgrade (the HTTP endpoints "v1/warmup", "v1/dictate", "v1/enrich",
// "v1/analyze") is recorded as {"kind": "http", "method", "target", "authorization", "content_type",
// "body_base64"} with the request body byte for byte, and answered from the connection's "http" object:
//   {"status": 200, "reason": "OK", "headers": [[NAME, VALUE], ...],
//    "body": TEXT | "json": OBJECT | "body_bytes": N,   // the body; N bytes of "a"; JSON values "$turn_id" and
//                                                      // "$generation" take the uploaded form's fields
//    "content_length": N | "none",                     // announce another length, or none (body ends at close)
//    "pieces": K, "pause_ms": M,                       // send the body in K pieces, M ms apart (a slow body)
//    "after_file": PATH,                               // answer only once PATH exists (at most three minutes)
//    "raw": TEXT}                                      // or send exactly these bytes and nothing else
//
// With "concurrent": true every connection is served on a thread of its own as it arrives (a warm-up, a dictation
// upload and agent-loop POSTs while the WebSocket is open): upgrades take the "connections" entries in the order
// they arrive, and plain requests are answered from "http_routes": {TARGET: HTTP-OBJECT}.
//
// The agent loop ("agent": {"scripts": {TRANSCRIPT | "*": SCRIPT}}, with --oracle PATH): an "agent.request" frame
// and a POST to ".../v1/agent/loop" are answered (an "agent.shadow.request" by the script's "shadow" object, chosen
// by the speculative transcript) with the events the python3 oracle (oracle.py answer) computes
// for the request it received, chosen by the request's transcript text (see gateway_answer there). A round runs
// once per attempt id: a rerun of the same attempt (the HTTP fallback after a lost WebSocket) is answered with the
// events already computed, and recorded as {"kind": "agent_round", "attempt_id", "transport", "ran": false}. A
// script's "ws" and "http" objects add transport faults: "delay_ms" before the first event, "drop_before_first",
// for the WebSocket "drop_after" (events sent before the drop), "pause_ms" between events and "final_after_file"
// (the last event waits until that file exists, at most three minutes; its sending is recorded as
// {"kind": "agent_final_sent", "sent_ns"} on CLOCK_MONOTONIC), and for HTTP "status", "no_store": false (no
// Cache-Control), "content_type".

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnAudioFrame.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using roridud::Bytes;
namespace json = roridud::json;

namespace {

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint32_t bigEndian(const Bytes& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

class Recorder {
 public:
  explicit Recorder(const std::string& path) : out_(path, std::ios::trunc) {}
  void write(json::Value record) {
    std::lock_guard lock(mutex_);
    out_ << json::write(record, {.escapeSlashes = false}) << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// The agent loop's answers: the python3 oracle runs beside this process and computes the events of each request
// it is handed; a round runs once per attempt id and a rerun gets the events already computed.
class AgentAnswers {
 public:
  // The oracle reads the scripts from a file beside the record, in the folder the test owns and removes, so that
  // nothing is left behind when this process is killed.
  AgentAnswers(const std::string& oracle, const json::Value& agent, Recorder& recorder, const std::string& recordPath)
      : scripts_(agent.value("scripts", json::Value::object())), recorder_(recorder) {
    const std::filesystem::path folder = std::filesystem::path(recordPath).parent_path();
    scriptsPath_ = ((folder.empty() ? std::filesystem::path(".") : folder) / "agent-scripts.json").string();
    std::ofstream file(scriptsPath_, std::ios::trunc);
    file << json::write(scripts_, {.escapeSlashes = false});
    file.close();
    if (!file) throw std::runtime_error("cannot write the scripts");
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string python = "/usr/bin/python3";
    std::string mode = "answer";
    std::string oraclePath = oracle;
    char* argv[] = {python.data(), oraclePath.data(), mode.data(), scriptsPath_.data(), nullptr};
    if (::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start the oracle");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toOracle_ = ::fdopen(toChild[1], "w");
    fromOracle_ = ::fdopen(fromChild[0], "r");
  }
  ~AgentAnswers() {
    if (toOracle_ != nullptr) std::fclose(toOracle_);
    if (fromOracle_ != nullptr) std::fclose(fromOracle_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The script a request's transcript chooses.
  json::Value scriptFor(const json::Value& request) const {
    const bool shadow = request.value("type", "") == "agent.shadow.request";
    const std::string text =
        request.at(shadow ? "speculative_transcript" : "authoritative_transcript").at("text").get<std::string>();
    if (const auto found = scripts_.find(text); found != scripts_.end()) return *found;
    return scripts_.value("*", json::Value::object());
  }

  // The event lines that answer `request`.
  std::vector<std::string> answer(const json::Value& request, const std::string& transport) {
    std::string attempt = request.at("identity").at("attempt_id").get<std::string>();
    if (request.value("type", "") == "agent.shadow.request") {
      attempt += "/shadow/" + std::to_string(request.value("speculation_attempt", 0));
    }
    std::lock_guard lock(mutex_);
    const auto cached = answered_.find(attempt);
    recorder_.write({{"kind", "agent_round"}, {"attempt_id", attempt}, {"transport", transport},
                     {"ran", cached == answered_.end()}});
    if (cached != answered_.end()) return cached->second;
    const std::string line = json::write(request, {.escapeSlashes = false}) + "\n";
    std::fwrite(line.data(), 1, line.size(), toOracle_);
    std::fflush(toOracle_);
    std::string reply;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, fromOracle_) != nullptr) {
      reply += buffer;
      if (!reply.empty() && reply.back() == '\n') break;
    }
    auto lines = json::parse(reply).at("lines").get<std::vector<std::string>>();
    answered_.emplace(attempt, lines);
    return lines;
  }

 private:
  json::Value scripts_;
  Recorder& recorder_;
  std::string scriptsPath_;
  pid_t pid_ = -1;
  FILE* toOracle_ = nullptr;
  FILE* fromOracle_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answered_;
};

// Set in main when the scenario has an "agent" object.
AgentAnswers* agentAnswers = nullptr;

struct TurnState {
  std::string turnID;
  std::int64_t generation = 0;
  std::int64_t audioBytes = 0;
};

// Every string of `value`, at any depth, that `replacement` maps to a value is replaced by it.
json::Value replaceStrings(const json::Value& value,
                           const std::function<std::optional<json::Value>(const std::string&)>& replacement) {
  if (value.is_string()) return replacement(value.get_ref<const std::string&>()).value_or(value);
  if (value.is_object() || value.is_array()) {
    json::Value out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = replaceStrings(*it, replacement);
    return out;
  }
  return value;
}

json::Value substitute(const json::Value& value, const TurnState& state) {
  return replaceStrings(value, [&](const std::string& text) -> std::optional<json::Value> {
    if (text == "$turn_id") return state.turnID;
    if (text == "$generation") return state.generation;
    if (text == "$audio_bytes") return state.audioBytes;
    if (text.starts_with("$file:")) {
      std::ifstream file(text.substr(6));
      std::stringstream contents;
      contents << file.rdbuf();
      return contents.str();
    }
    return std::nullopt;
  });
}

enum class Outcome { carryOn, closed, dropped };

// Waits until `path` exists, at most three minutes; an empty path does not wait.
void awaitFile(const std::string& path) {
  if (path.empty()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

template <class Socket>
class Session {
 public:
  Session(Socket& ws, const json::Value& scenario, int index, Recorder& recorder)
      : ws_(ws), scenario_(scenario), index_(index), recorder_(recorder) {
    if (const auto rules = scenario.find("rules"); rules != scenario.end()) {
      for (const auto& rule : *rules) remaining_.push_back(rule.value("times", -1));
    }
  }

  void run() {
    if (const auto onOpen = scenario_.find("on_open"); onOpen != scenario_.end()) {
      if (perform(*onOpen) != Outcome::carryOn) return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec == websocket::error::closed) {
        record({{"kind", "closed"}, {"code", ws_.reason().code}});
        return;
      }
      if (ec) {
        record({{"kind", "closed"}, {"error", ec.message()}});
        return;
      }
      const auto data = buffer.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      Bytes bytes(begin, begin + data.size());
      buffer.consume(buffer.size());
      std::string type = "audio";
      if (ws_.got_text()) {
        const std::string text(bytes.begin(), bytes.end());
        record({{"kind", "text"}, {"text", text}, {"receipt_ns", monotonicNanoseconds()}});
        type = noteText(text);
        if ((type == "agent.request" || type == "agent.shadow.request") && agentAnswers != nullptr &&
            answerAgent(text) != Outcome::carryOn) {
          return;
        }
      } else {
        noteAudio(bytes);
      }
      if (respond(type) != Outcome::carryOn) return;
    }
  }

 private:
  void record(json::Value entry) {
    entry["connection"] = index_;
    recorder_.write(std::move(entry));
  }

  std::string noteText(const std::string& text) {
    try {
      const auto message = json::parse(text);
      const std::string type = message.value("type", "");
      if (type == "turn.start") {
        state_.turnID = message.value("turn_id", "");
        state_.generation = message.value("generation", std::int64_t{0});
      }
      return type;
    } catch (const std::exception&) {
      return "";
    }
  }

  void noteAudio(const Bytes& frame) {
    const std::uint64_t receipt = monotonicNanoseconds();
    json::Value entry{{"kind", "binary"}, {"size", frame.size()}, {"receipt_ns", receipt}};
    if (frame.size() >= roridud::TurnAudioFrame::headerBytes) {
      roridud::Uuid::ByteArray id{};
      std::copy(frame.begin() + 8, frame.begin() + 24, id.begin());
      const std::uint32_t length = bigEndian(frame, 32);
      const roridud::ByteView payload(frame.data() + 40, frame.size() - 40);
      entry["magic_ok"] = std::equal(roridud::TurnAudioFrame::magic.begin(), roridud::TurnAudioFrame::magic.end(),
                                     frame.begin());
      entry["mode"] = frame[6];
      entry["turn_id"] = roridud::Uuid(id).lowercaseString();
      entry["generation"] = bigEndian(frame, 24);
      entry["sequence"] = bigEndian(frame, 28);
      entry["crc_ok"] = length == payload.size() && roridud::TurnAudioFrame::crc32(payload) == bigEndian(frame, 36);
      state_.audioBytes = static_cast<std::int64_t>(payload.size());
    }
    record(std::move(entry));
  }

  Outcome answerAgent(const std::string& text) {
    const json::Value request = json::parse(text);
    const json::Value faults = agentAnswers->scriptFor(request).value("ws", json::Value::object());
    const auto lines = agentAnswers->answer(request, "ws");
    if (faults.value("drop_before_first", false)) return perform(json::Value::array({json::Value{{"drop", true}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(faults.value("delay_ms", 0)));
    const auto dropAfter = faults.value("drop_after", std::size_t{0});
    const auto pause = std::chrono::milliseconds(faults.value("pause_ms", 0));
    const std::string finalAfter = faults.value("final_after_file", std::string());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (dropAfter > 0 && i == dropAfter) return perform(json::Value::array({json::Value{{"drop", true}}}));
      if (i > 0) std::this_thread::sleep_for(pause);
      const bool final = i + 1 == lines.size();
      // The test lets the final go: what early speech does before it is then no race against the clock.
      if (final) awaitFile(finalAfter);
      if (final) record({{"kind", "agent_final_sent"}, {"sent_ns", monotonicNanoseconds()}});
      writeText(lines[i]);
    }
    return Outcome::carryOn;
  }

  Outcome respond(const std::string& type) {
    const auto rules = scenario_.find("rules");
    if (rules == scenario_.end()) return Outcome::carryOn;
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const auto& rule = (*rules)[i];
      if (rule.value("on", "") != type || remaining_[i] == 0) continue;
      if (remaining_[i] > 0) --remaining_[i];
      return perform(rule.at("do"), rule.value("record", false));
    }
    return Outcome::carryOn;
  }

  Outcome perform(const json::Value& actions, bool recordSends = false) {
    for (const auto& action : actions) {
      if (const auto send = action.find("send"); send != action.end()) {
        const std::string text = json::write(substitute(*send, state_), {.escapeSlashes = false});
        if (recordSends) record({{"kind", "sent"}, {"text", text}, {"sent_ns", monotonicNanoseconds()}});
        writeText(text);
      } else if (const auto text = action.find("send_text"); text != action.end()) {
        writeText(text->get<std::string>());
      } else if (const auto padded = action.find("send_padded"); padded != action.end()) {
        const auto size = padded->get<std::size_t>();
        const std::string head = R"({"type":"padding","pad":")";
        writeText(head + std::string(size - head.size() - 2, 'a') + "\"}");
      } else if (const auto binary = action.find("send_binary"); binary != action.end()) {
        const auto bytes = roridud::hex::decode(binary->get<std::string>()).value_or(Bytes{});
        ws_.binary(true);
        ws_.write(asio::buffer(bytes));
      } else if (const auto close = action.find("close"); close != action.end()) {
        beast::error_code ignored;
        ws_.close(websocket::close_reason(close->get<std::uint16_t>()), ignored);
        record({{"kind", "closed"}, {"sent_code", close->get<int>()}});
        return Outcome::closed;
      } else if (action.contains("drop")) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
        record({{"kind", "closed"}, {"dropped", true}});
        return Outcome::dropped;
      }
    }
    return Outcome::carryOn;
  }

  void writeText(const std::string& text) {
    ws_.text(true);
    beast::error_code ignored;
    ws_.write(asio::buffer(text), ignored);
  }

  Socket& ws_;
  const json::Value& scenario_;
  const int index_;
  Recorder& recorder_;
  TurnState state_;
  std::vector<std::int64_t> remaining_;
};

// The value of a multipart form field of the uploaded body, or "".
std::string formField(const std::string& body, const std::string& name) {
  const std::string marker = "name=\"" + name + "\"\r\n\r\n";
  const auto start = body.find(marker);
  if (start == std::string::npos) return "";
  const auto valueStart = start + marker.size();
  return body.substr(valueStart, body.find("\r\n", valueStart) - valueStart);
}

json::Value substituteForm(const json::Value& value, const std::string& body) {
  return replaceStrings(value, [&](const std::string& text) -> std::optional<json::Value> {
    if (text == "$turn_id") return formField(body, "turn_id");
    if (text == "$generation") {
      const std::string generation = formField(body, "generation");
      return generation.empty() ? json::Value(0) : json::Value(std::stoll(generation));
    }
    return std::nullopt;
  });
}

// An agent-loop POST: the oracle's events as NDJSON, with the script's HTTP faults.
template <class Stream>
void answerAgentHttp(Stream& stream, const http::request<http::string_body>& request) {
  beast::error_code ignored;
  json::Value body;
  try {
    body = json::parse(request.body());
  } catch (const std::exception&) {
    asio::write(stream, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")), ignored);
    return;
  }
  const json::Value faults = agentAnswers->scriptFor(body).value("http", json::Value::object());
  const auto lines = agentAnswers->answer(body, "http");
  if (faults.value("drop_before_first", false)) return;
  std::string ndjson;
  for (const auto& line : lines) ndjson += line + "\n";
  std::string head = "HTTP/1.1 " + std::to_string(faults.value("status", 200)) + " OK\r\n";
  head += "Content-Type: " + faults.value("content_type", std::string("application/x-ndjson")) + "\r\n";
  if (faults.value("no_store", true)) head += "Cache-Control: no-store\r\n";
  head += "Content-Length: " + std::to_string(ndjson.size()) + "\r\n\r\n";
  asio::write(stream, asio::buffer(head), ignored);
  std::this_thread::sleep_for(std::chrono::milliseconds(faults.value("delay_ms", 0)));
  asio::write(stream, asio::buffer(ndjson), ignored);
}

// Records a plain HTTP request and answers it as the connection's "http" object says.
template <class Stream>
void answerHttp(Stream& stream, const http::request<http::string_body>& request, const json::Value& scenario,
                int index, Recorder& recorder) {
  recorder.write({{"connection", index},
                  {"kind", "http"},
                  {"method", std::string(request.method_string())},
                  {"target", std::string(request.target())},
                  {"authorization", std::string(request[http::field::authorization])},
                  {"content_type", std::string(request[http::field::content_type])},
                  {"body_base64", roridud::base64::encode(roridud::asBytes(request.body()))}});
  const std::string target(request.target());
  const std::string agentPath = "/v1/agent/loop";
  if (agentAnswers != nullptr && target.size() >= agentPath.size() &&
      target.compare(target.size() - agentPath.size(), agentPath.size(), agentPath) == 0) {
    answerAgentHttp(stream, request);
    recorder.write({{"connection", index}, {"kind", "http_answered"}});
    return;
  }
  const json::Value plan = scenario.value("http", json::Value::object());
  // A test that must act while the request is out (an edit during an enrichment) lets the answer go itself.
  awaitFile(plan.value("after_file", std::string()));
  beast::error_code ignored;
  if (const auto raw = plan.find("raw"); raw != plan.end()) {
    asio::write(stream, asio::buffer(raw->get<std::string>()), ignored);
  } else {
    std::string body;
    if (const auto text = plan.find("body"); text != plan.end()) body = text->get<std::string>();
    if (const auto object = plan.find("json"); object != plan.end()) {
      body = json::write(substituteForm(*object, request.body()));
    }
    if (const auto size = plan.find("body_bytes"); size != plan.end()) body.assign(size->get<std::size_t>(), 'a');
    std::string head = "HTTP/1.1 " + std::to_string(plan.value("status", 200)) + " " + plan.value("reason", "OK") + "\r\n";
    for (const auto& field : plan.value("headers", json::Value::array())) {
      head += field.at(0).get<std::string>() + ": " + field.at(1).get<std::string>() + "\r\n";
    }
    const json::Value length = plan.value("content_length", json::Value(body.size()));
    if (!length.is_string()) head += "Content-Length: " + std::to_string(length.get<std::uint64_t>()) + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ignored);
    const std::size_t pieces = std::max<std::size_t>(plan.value("pieces", std::size_t{1}), 1);
    const auto pause = std::chrono::milliseconds(plan.value("pause_ms", 0));
    const std::size_t pieceSize = (body.size() + pieces - 1) / pieces;
    for (std::size_t offset = 0; offset < body.size() && !ignored; offset += pieceSize) {
      if (offset > 0) std::this_thread::sleep_for(pause);
      asio::write(stream, asio::buffer(body.data() + offset, std::min(pieceSize, body.size() - offset)), ignored);
    }
  }
  recorder.write({{"connection", index}, {"kind", "http_answered"}});
}

// Reads the first request; answers a plain HTTP request with the plan `httpPlan` gives for its target, or records
// the upgrade and either redirects or accepts it with the plan `webSocketPlan` gives; the WebSocket plan when a
// session follows.
template <class Socket>
std::optional<json::Value> upgrade(Socket& ws, const std::function<json::Value(const std::string&)>& httpPlan,
                                   const std::function<json::Value()>& webSocketPlan, int index, Recorder& recorder) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);  // whole-utterance uploads
  beast::error_code ec;
  http::read(ws.next_layer(), buffer, parser, ec);
  if (ec) return std::nullopt;
  const auto& request = parser.get();
  if (!websocket::is_upgrade(request)) {
    answerHttp(ws.next_layer(), request, httpPlan(std::string(request.target())), index, recorder);
    return std::nullopt;
  }
  json::Value scenario = webSocketPlan();
  recorder.write({{"connection", index},
                  {"kind", "upgrade"},
                  {"target", std::string(request.target())},
                  {"authorization", std::string(request[http::field::authorization])}});
  if (scenario.value("upgrade", "accept") == "redirect") {
    http::response<http::empty_body> response{http::status::found, request.version()};
    response.set(http::field::location, "https://elsewhere.example/v1/stream");
    http::write(ws.next_layer(), response, ec);
    return std::nullopt;
  }
  ws.read_message_max(4 * 1024 * 1024);
  ws.accept(request, ec);
  if (ec) return std::nullopt;
  return scenario;
}

// One connection, TLS or not, from the first request to its end.
void serveConnection(tcp::socket socket, std::optional<ssl::context>& tls,
                     const std::function<json::Value(const std::string&)>& httpPlan,
                     const std::function<json::Value()>& webSocketPlan, int index, Recorder& recorder) {
  socket.set_option(tcp::no_delay(true));
  if (tls) {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *tls);
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) {
      recorder.write({{"connection", index}, {"kind", "tls_failed"}, {"error", ec.message()}});
      return;
    }
    if (const auto plan = upgrade(ws, httpPlan, webSocketPlan, index, recorder)) {
      Session(ws, *plan, index, recorder).run();
    }
  } else {
    websocket::stream<tcp::socket> ws(std::move(socket));
    if (const auto plan = upgrade(ws, httpPlan, webSocketPlan, index, recorder)) {
      Session(ws, *plan, index, recorder).run();
    }
  }
}

int serve(const std::string& scenarioPath, const std::string& recordPath, std::uint16_t port,
          const std::optional<std::string>& cert, const std::optional<std::string>& key,
          const std::optional<std::string>& oracle) {
  std::ifstream scenarioFile(scenarioPath);
  std::stringstream contents;
  contents << scenarioFile.rdbuf();
  const json::Value scenario = json::parse(contents.str());
  Recorder recorder(recordPath);
  std::unique_ptr<AgentAnswers> answers;
  if (const auto agent = scenario.find("agent"); agent != scenario.end()) {
    if (!oracle) throw std::runtime_error("an \"agent\" scenario needs --oracle");
    answers = std::make_unique<AgentAnswers>(*oracle, *agent, recorder, recordPath);
    agentAnswers = answers.get();
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::optional<ssl::context> tls;
  if (cert && key) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(*cert);
    tls->use_private_key_file(*key, ssl::context::pem);
  }
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;

  const auto& connections = scenario.at("connections");
  if (scenario.value("concurrent", false)) {
    const json::Value routes = scenario.value("http_routes", json::Value::object());
    std::mutex nextMutex;
    std::size_t nextWebSocket = 0;
    const auto httpPlan = [&routes](const std::string& target) {
      json::Value plan = json::Value::object();
      if (const auto route = routes.find(target); route != routes.end()) plan["http"] = *route;
      return plan;
    };
    const auto webSocketPlan = [&] {
      std::lock_guard lock(nextMutex);
      const std::size_t index = nextWebSocket++;
      return index < connections.size() ? connections[index] : json::Value::object();
    };
    for (int index = 0;; ++index) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread([&, index, socket = std::move(socket)]() mutable {
        serveConnection(std::move(socket), tls, httpPlan, webSocketPlan, index, recorder);
      }).detach();
    }
  }
  for (int index = 0; index < static_cast<int>(connections.size()); ++index) {
    const auto& plan = connections[static_cast<std::size_t>(index)];
    tcp::socket socket(io);
    acceptor.accept(socket);
    serveConnection(
        std::move(socket), tls, [&plan](const std::string&) { return plan; }, [&plan] { return plan; }, index,
        recorder);
  }
  // Stays up, answering nothing more, until the test ends the process.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  std::string record;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> oracle;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      const std::string given = argv[i + 1];
      const bool digits = !given.empty() && given.size() <= 5 &&
                          given.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoul(given) > 65535) {
        std::cerr << "fake-gateway: --port takes a number from 0 to 65535, not " << given << '\n';
        return 2;
      }
      port = static_cast<std::uint16_t>(std::stoul(given));
    }
    if (flag == "--scenario") scenario = argv[i + 1];
    if (flag == "--record") record = argv[i + 1];
    if (flag == "--tls-cert") cert = argv[i + 1];
    if (flag == "--tls-key") key = argv[i + 1];
    if (flag == "--oracle") oracle = argv[i + 1];
  }
  if (scenario.empty() || record.empty()) {
    std::cerr << "usage: fake-gateway --scenario FILE --record FILE [--port PORT] [--tls-cert PEM --tls-key PEM] "
                 "[--oracle oracle.py]\n";
    return 2;
  }
  try {
    return serve(scenario, record, port, cert, key, oracle);
  } catch (const std::exception& error) {
    std::cerr << "fake-gateway: " << error.what() << '\n';
    return 1;
  }
}
