#pragma once

// An app-server transport in memory, for the provider's routing, interaction and retirement rules: the test says
// what each request answers, hands inbound messages to the provider as the transport's delivery would, and a
// shutdown retires the generation from another thread once "the child is gone", as the process transport does.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/JSONValue.hpp"
#include "providers/codex/CodexErrors.hpp"
#include "providers/codex/CodexRPCTransport.hpp"

namespace roridud::testing {

class FakeCodexTransport final : public CodexRPCTransport {
 public:
  struct Response {
    JSONValue requestID;
    JSONValue result;
    std::uint64_t generation = 0;
  };
  // Called with the method and params of every request; may deliver messages; returns its result.
  using Answerer = std::function<JSONValue(const std::string& method, const JSONValue& params)>;

  explicit FakeCodexTransport(Answerer answerer) : answerer_(std::move(answerer)) {}
  ~FakeCodexTransport() override {
    // The last owner may be a retirement thread itself (through the provider it notified): that one ends alone.
    for (std::thread& retirement : retirements_) {
      if (retirement.get_id() == std::this_thread::get_id()) {
        retirement.detach();
      } else {
        retirement.join();
      }
    }
  }

  std::uint64_t currentGeneration() const override {
    const std::lock_guard guard(lock_);
    return generation_;
  }

  Task<CodexRPCResult> requestInternal(std::string method, JSONValue params,
                                       std::optional<std::uint64_t> expectedGeneration, CancellationToken) override {
    std::uint64_t generation = 0;
    {
      const std::lock_guard guard(lock_);
      if (!expectedGeneration && generation_ == 0) generation_ = ++lastGeneration_;
      if (expectedGeneration && *expectedGeneration != generation_) {
        throw codexUnavailable("Codex app-server generation is no longer available.");
      }
      generation = generation_;
      requests_.push_back(method);
    }
    JSONValue result = method == "initialize" ? JSONValue::object({}) : answerer_(method, params);
    co_return CodexRPCResult{.result = std::move(result), .generation = generation};
  }

  Task<void> notify(std::string, JSONValue, std::uint64_t, CancellationToken) override { co_return; }

  Task<void> respond(JSONValue requestID, JSONValue result, std::uint64_t expectedGeneration,
                     CancellationToken) override {
    Response sent;
    {
      const std::lock_guard guard(lock_);
      if (failResponses_ || expectedGeneration != generation_) throw codexUnavailable("Codex app-server input is unavailable.");
      responses_.push_back({std::move(requestID), std::move(result), expectedGeneration});
      sent = responses_.back();
    }
    if (afterResponse_) afterResponse_(sent);
    co_return;
  }

  Uuid observe(Observer observer) override {
    const std::lock_guard guard(lock_);
    const Uuid id = Uuid::random();
    observers_.emplace_back(id, std::move(observer));
    return id;
  }
  void removeObserver(const Uuid& id) override {
    const std::lock_guard guard(lock_);
    std::erase_if(observers_, [&](const auto& entry) { return entry.first == id; });
  }
  Uuid observeRetirement(RetirementObserver observer) override {
    const std::lock_guard guard(lock_);
    const Uuid id = Uuid::random();
    retirementObservers_.emplace_back(id, std::move(observer));
    return id;
  }
  void removeRetirementObserver(const Uuid& id) override {
    const std::lock_guard guard(lock_);
    std::erase_if(retirementObservers_, [&](const auto& entry) { return entry.first == id; });
  }
  bool isGenerationReplacementReady(std::uint64_t generation) const override {
    const std::lock_guard guard(lock_);
    return generation != generation_ && retired_.contains(generation);
  }
  void shutdown() override {
    const std::lock_guard outer(lock_);
    ++shutdowns_;
    if (generation_ == 0) return;
    const std::uint64_t ended = std::exchange(generation_, 0);
    retirements_.emplace_back([this, ended] {
      std::vector<RetirementObserver> observers;
      {
        const std::lock_guard guard(lock_);
        retired_.insert(ended);
        for (const auto& entry : retirementObservers_) observers.push_back(entry.second);
      }
      for (const auto& observer : observers) observer(ended);
    });
  }

  // Waits for every retirement announced so far to have been delivered.
  void awaitRetirements() {
    std::vector<std::thread> started;
    {
      const std::lock_guard guard(lock_);
      started.swap(retirements_);
    }
    for (std::thread& retirement : started) retirement.join();
  }

  // Hands one message of the current generation (or the given one) to the observers, as the reader thread does.
  void deliver(std::string method, JSONValue params, std::optional<JSONValue> requestID = std::nullopt,
               std::optional<std::uint64_t> generation = std::nullopt) {
    std::vector<Observer> observers;
    CodexRPCInboundMessage message{std::move(method), std::move(params), std::move(requestID), 0};
    {
      const std::lock_guard guard(lock_);
      message.connectionGeneration = generation.value_or(generation_);
      for (const auto& entry : observers_) observers.push_back(entry.second);
    }
    for (const auto& observer : observers) observer(message);
  }

  std::vector<Response> responses() const {
    const std::lock_guard guard(lock_);
    return responses_;
  }
  std::vector<std::string> requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
  }
  int shutdowns() const {
    const std::lock_guard guard(lock_);
    return shutdowns_;
  }
  void failResponses() {
    const std::lock_guard guard(lock_);
    failResponses_ = true;
  }
  // Runs after each response is recorded (outside the lock), before `respond` returns.
  void afterResponse(std::function<void(const Response&)> hook) { afterResponse_ = std::move(hook); }

 private:
  Answerer answerer_;
  std::function<void(const Response&)> afterResponse_;
  mutable std::mutex lock_;
  std::uint64_t generation_ = 0;
  std::uint64_t lastGeneration_ = 0;
  std::set<std::uint64_t> retired_;
  std::vector<std::pair<Uuid, Observer>> observers_;
  std::vector<std::pair<Uuid, RetirementObserver>> retirementObservers_;
  std::vector<Response> responses_;
  std::vector<std::string> requests_;
  std::vector<std::thread> retirements_;
  bool failResponses_ = false;
  int shutdowns_ = 0;
};

}  // namespace roridud::testing
