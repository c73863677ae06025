#pragma once

// Streams collected as they are pushed, requests of round 0 under any attempt id, and the oracle's event lines
// moved to that attempt id, for the transport tests.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/AgentLoopOracleFixtures.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Json.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::transport_test {

// What a consumer saw of one stream: its elements and how it ended.
template <class T>
class Collected {
 public:
  std::vector<T> elements() const {
    std::lock_guard lock(mutex_);
    return elements_;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // "ok" for a normal end, the code of a transport or protocol error, "other" for anything else; "" while open.
  std::string end() const {
    std::lock_guard lock(mutex_);
    return end_;
  }
  bool waitEnded(std::chrono::milliseconds bound = testing::processBudget) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ended_; });
  }
  bool waitForElements(std::size_t count, std::chrono::milliseconds bound = testing::processBudget) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return elements_.size() >= count || ended_; });
  }

  // How many times the stream ended, and how many elements came after its first end: 1 and 0 for a sound stream.
  int ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::size_t lateElements() const {
    std::lock_guard lock(mutex_);
    return lateElements_;
  }

  void add(T element) {
    std::lock_guard lock(mutex_);
    if (ended_) ++lateElements_;
    elements_.push_back(std::move(element));
    changed_.notify_all();
  }
  // The error is read on the thread that ends the stream and not kept: the stream's own copy may be released
  // there later, and the exception's reference count lives in the uninstrumented C++ runtime, where
  // ThreadSanitizer cannot see that it orders a read here before that release.
  void finish(std::exception_ptr error) {
    std::string code = endCodeOf(error);
    error = nullptr;
    std::lock_guard lock(mutex_);
    if (ends_++ > 0) return;  // the first end stands
    ended_ = true;
    end_ = std::move(code);
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> elements_;
  bool ended_ = false;
  int ends_ = 0;
  std::size_t lateElements_ = 0;
  std::string end_;

  static std::string endCodeOf(const std::exception_ptr& error) {
    if (!error) return "ok";
    try {
      std::rethrow_exception(error);
    } catch (const AgentLoopTransportError& error) {
      return error.code();
    } catch (const AgentLoopProtocolError& error) {
      return error.code();
    } catch (...) {
      return "other";
    }
  }
};

// Consumes `stream` by having it pushed; the stream stays with the caller, whose dropping it is the consumer
// going away.
template <class T>
std::shared_ptr<Collected<T>> collect(AsyncStream<T>& stream) {
  auto collected = std::make_shared<Collected<T>>();
  stream.forward([collected](T element) { collected->add(std::move(element)); },
                 [collected](std::exception_ptr error) { collected->finish(std::move(error)); });
  return collected;
}

inline std::string eventType(const AgentLoopEvent& event) {
  static const char* const names[] = {"turn.plan", "tool.call", "response.delta", "response.final", "agent.error"};
  return names[event.index()];
}

// "i" for each incremental event, "s" for each sealed one.
inline std::string sourcesOf(const std::vector<SourcedAgentLoopEvent>& events) {
  std::string out;
  for (const auto& event : events) out += event.source == AgentLoopEventDeliverySource::incremental ? "i" : "s";
  return out;
}

// The oracle's round-0 attempt id, which the helpers below replace.
inline const std::string oracleAttempt = "11111111-2222-4333-8444-555555555555";

inline std::string attemptNumber(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline const json::Value& oracleStream(std::string_view name) {
  for (const auto& stream : agent_loop_test::oracleStreams()) {
    if (stream.at("name") == name) return stream;
  }
  throw std::runtime_error("no oracle stream named " + std::string(name));
}

// The oracle's direct answer (plan, two deltas, final), its request under `attempt`.
inline json::Value directAnswerFixture(const std::string& attempt) {
  return json::parse(replaced(json::write(oracleStream("direct answer in two deltas"), {.escapeSlashes = false}),
                              oracleAttempt, attempt));
}

inline AgentLoopRequest requestFor(const std::string& attempt) {
  return agent_loop_test::requestFrom(directAnswerFixture(attempt).at("request"));
}

// The same request with another transcript (the fake gateway chooses its script by it).
inline AgentLoopRequest requestFor(const std::string& attempt, const std::string& transcript) {
  json::Value fixture = directAnswerFixture(attempt).at("request");
  fixture["value"]["authoritative_transcript"]["text"] = transcript;
  return agent_loop_test::requestFrom(fixture);
}

inline std::vector<std::string> linesFor(const std::string& attempt) {
  return directAnswerFixture(attempt).at("lines").get<std::vector<std::string>>();
}

// The oracle's shadow stream `name`, its request under `attempt`.
inline json::Value shadowFixture(const std::string& attempt, std::string_view name = "a low-risk answer") {
  for (const auto& stream : agent_loop_test::oracleShadowStreams()) {
    if (stream.at("name") == name) {
      return json::parse(replaced(json::write(stream, {.escapeSlashes = false}), oracleAttempt, attempt));
    }
  }
  throw std::runtime_error("no oracle shadow stream named " + std::string(name));
}

inline AgentLoopShadowRequest shadowRequestFor(const std::string& attempt) {
  const json::Value value = shadowFixture(attempt).at("request").at("value");
  const json::Value& transcript = value.at("speculative_transcript");
  return AgentLoopShadowRequest(agent_loop_test::identityFrom(value.at("identity")), value.at("deadline_ms"),
                                value.at("speculation_attempt"),
                                AgentLoopSpeculativeTranscript(transcript.at("text"), transcript.at("language")),
                                agent_loop_test::contextFrom(value.at("context")));
}

inline std::vector<std::string> shadowLinesFor(const std::string& attempt, std::string_view name = "a low-risk answer") {
  return shadowFixture(attempt, name).at("lines").get<std::vector<std::string>>();
}

}  // namespace roridud::transport_test
