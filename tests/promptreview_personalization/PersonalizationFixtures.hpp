#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/TurnJournal.hpp"
#include "gateway/TurnJournalStorage.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::personalization_test {

// The journal's records in memory; `failTransactions` makes every multi-record write fail before writing.
class MemoryJournalStorage final : public TurnJournalStorage {
 public:
  // The owner is ignored, so a record is found by its ID alone, whichever owner asks. An unknown
  // ID gives an empty result, not an error.
  std::optional<TurnJournalRecord> load(std::string_view id, const OwnerID&) override {
    const auto found = records.find(std::string(id));
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  void save(const TurnJournalRecord& record) override {
    if (failWrites) throw std::runtime_error("storage refused the write");
    records.insert_or_assign(record.id, record);
  }
  void saveAtomically(const std::vector<TurnJournalRecord>& batch) override {
    // The check comes before the loop, so a refused batch leaves every earlier record as it was
    // and stores none of the new ones.
    if (failWrites) throw std::runtime_error("storage refused the transaction");
    for (const auto& record : batch) records.insert_or_assign(record.id, record);
  }

  std::map<std::string, TurnJournalRecord> records;
  bool failWrites = false;
};

// The loopback gateway answering its one connection with `plan`.
class LoopbackGateway {
 public:
  explicit LoopbackGateway(const json::Value& plan) {
    json::Value connections = json::Value::array();
    // The plan becomes the only entry in the connection list, under the key "http".
    connections.push_back(json::Value{{"http", plan}});
    process_ = std::make_unique<fixtures::FakeGatewayProcess>(RORIDUD_FAKE_GATEWAY, directory_.path(),
                                                              json::Value{{"connections", connections}});
  }

  [[nodiscard]] std::string url() const { return process_->httpURL(); }
  [[nodiscard]] std::function<std::optional<GatewayClientConfig>()> config() const { return configFor(url()); }
  // The settings of a loaded configuration that names `url`.
  static std::function<std::optional<GatewayClientConfig>()> configFor(std::string url) {
    // The URL is captured by value, so the callback does not refer back to the gateway object.
    return [url] {
      return std::optional<GatewayClientConfig>(
          GatewayClientConfig{url, SecretString("fake-gateway-token-0001"), std::nullopt});
    };
  }

  // The JSON bodies of the requests received so far, in order.
  [[nodiscard]] std::vector<json::Value> requests() const {
    std::vector<json::Value> bodies;
    for (const auto& record : process_->records()) {
      // The process also records other events, such as finished answers, which have no place among
      // the requests.
      if (record.value("kind", "") != "http") continue;
      const auto bytes = base64::decode(record.value("body_base64", ""));
      bodies.push_back(json::parse(ByteView(*bytes)));
      // The request target is added to the parsed body under a key of its own, so a test can check
      // path and fields on one value. This needs the body to be a JSON object.
      bodies.back()["$target"] = record.value("target", "");
    }
    return bodies;
  }
  // How many answers the gateway finished sending.
  [[nodiscard]] std::size_t answered() const {
    std::size_t count = 0;
    for (const auto& record : process_->records()) count += record.value("kind", "") == "http_answered" ? 1 : 0;
    return count;
  }

 private:
  // Declared before the process so that the directory exists when the process is given its path
  // and is removed only after the process object is gone.
  testing::TemporaryDirectory directory_;
  std::unique_ptr<fixtures::FakeGatewayProcess> process_;
};

// Wraps one field as a JSON answer plan: key "enriched" and text "Better" give {"json":
// {"enriched": "Better"}}.
inline json::Value answer(const std::string& key, const std::string& text) {
  return json::Value{{"json", {{key, text}}}};
}

}  // namespace roridud::personalization_test
