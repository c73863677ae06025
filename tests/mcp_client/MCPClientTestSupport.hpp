#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/SerialQueue.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPMemoryMutationWireBinding.hpp"
#include "mcp/policy/MCPReviewDigestCommand.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// The folders scripts/install-agents installs the pinned MCP packages into (its pins name them).
inline std::string mcpSDKFolder() { return RORIDUD_MCP_AGENTS_DIR "/mcp-sdk-1.32.2"; }
inline std::string mcpEverythingFolder() {
  return RORIDUD_MCP_AGENTS_DIR "/mcp-server-everything-2026.8.31";
}
// The real servers come from npm through scripts/install-agents; without them these tests fail, never skip.
inline void requireInstalled(const std::string& folder, const char* package) {
  ASSERT_TRUE(std::filesystem::exists(folder + "/node_modules/" + package + "/package.json"))
      << package << " is missing from " << folder << ": run scripts/install-agents";
}
inline void requireEverythingServer() {
  requireInstalled(mcpEverythingFolder(), "@modelcontextprotocol/server-everything");
}
inline void requireSDK() { requireInstalled(mcpSDKFolder(), "@modelcontextprotocol/sdk"); }
// One of our test servers' scripts, as it is on disk.
inline std::string testServerScript(std::string_view name) {
  return std::string(RORIDUD_MCP_TEST_SERVERS) + "/" + std::string(name);
}
inline std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
// One of our node servers as a reviewed launch runs it: node reads a script's real path, which for the private
// snapshot "/dev/fd/3" names a deleted file, unless told to keep the path it was given. The interpreter line
// names node by its path with that one option (env would allow no option).
inline std::string nodeServerScript(std::string_view name) {
  std::string text = readWhole(testServerScript(name));
  const std::string node = std::filesystem::canonical("/usr/bin/node").string();
  return "#!" + node + " --preserve-symlinks-main" + text.substr(text.find('\n'));
}

// One stdio server on disk, reviewed the way a user reviews one (the digest command), with the connection manager
// that issues its launch admissions: the program's text in a fresh folder of its own, run in `cwd` (by default
// that folder) with `arguments`.
class ReviewedStdioServer {
 public:
  explicit ReviewedStdioServer(std::string_view programText, std::string cwd = {},
                               std::vector<std::string> arguments = {})
      : arguments_(std::move(arguments)) {
    const std::string folder = std::filesystem::canonical(folder_.path()).string();
    program_ = folder + "/server";
    cwd_ = cwd.empty() ? folder : std::move(cwd);
    std::ofstream(program_, std::ios::binary) << programText;
    ::chmod(program_.c_str(), 0755);
    std::vector<std::string> command = {"--server-identity", "Test Server", "--cwd", cwd_, program_};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    std::string printed, error;
    EXPECT_EQ(MCPReviewDigestCommand::run(command, printed, error), 0) << error;
    nlohmann::json record = nlohmann::json::parse(printed);
    record["connection_id"] = "test-local";
    record["source_id"] = "mcp.test-local";
    record["adapter"] = "2025-11-25";
    record["trust_basis"] = "user_installed";
    record["enabled"] = true;
    record["revocation_generation"] = 1;
    record["grants"] = nlohmann::json::array();
    manager_ = std::make_shared<const MCPConnectionManager>(
        MCPConnectionsDocument{1, {MCPConnectionRecord::fromJson(record)}});
  }

  [[nodiscard]] MCPStdioConfiguration configuration() const {
    return *MCPStdioConfiguration::make(program_, arguments_, cwd_);
  }
  // A fresh admission of the reviewed launch.
  [[nodiscard]] std::shared_ptr<MCPStdioLaunchAdmission> admission() const {
    auto issue = manager_->issueStdioLaunchAdmission("mcp.test-local", {program_, arguments_, cwd_});
    EXPECT_NE(issue.admission, nullptr) << issue.evaluation.reason;
    return issue.admission;
  }
  // A transport with an admission armed.
  [[nodiscard]] std::shared_ptr<MCPStdioJSONRPCTransport> armedTransport(
      MCPStdioJSONRPCTransport::Hooks hooks = {}) const {
    auto transport = MCPStdioJSONRPCTransport::make(configuration(), std::move(hooks));
    transport->armLaunchAdmission(admission());
    return transport;
  }

 private:
  TemporaryDirectory folder_;
  std::string program_;
  std::string cwd_;
  std::vector<std::string> arguments_;
  std::shared_ptr<const MCPConnectionManager> manager_;
};

// A stand-in for the live grant registry: one lock, and whether its authorizations are current.
struct TestAuthority {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);

  [[nodiscard]] MCPEffectAuthorityIssuer issuer() const {
    return {[mutex = mutex, current = current](const std::function<void(bool)>& body) {
      const std::lock_guard lock(*mutex);
      body(current->load());
      return true;
    }};
  }
  [[nodiscard]] std::shared_ptr<const ContextSearchEffectAuthorization> search(std::string tool,
                                                                             std::uint64_t generation) const {
    return ContextSearchEffectAuthorization::issue({"mcp.test-local", std::move(tool), "grant-search", false, generation},
                                                   issuer());
  }
};

inline JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// {"name": tool, "arguments": arguments}
inline JSONValue toolCall(const std::string& tool, const JSONValue& arguments) {
  return JSONValue::object({{"name", JSONValue::string(tool)}, {"arguments", arguments}});
}

// A memory write the tests send: "Lunch with Mei on Friday." under the idempotency key "proposal-1".
inline ContextSourceMutation rememberLunch() {
  ContextSourceMutation mutation;
  mutation.idempotencyKey = "proposal-1";
  mutation.kind = ContextMutationKind::upsert;
  mutation.content = "Lunch with Mei on Friday.";
  mutation.exactDigest = std::string(64, 'a');
  mutation.memoryScope = "personal";
  return mutation;
}

// The write authorization for exactly `mutation` on "memory.write.v1" at `generation`.
inline std::shared_ptr<const MemoryWriteEffectAuthorization> writeAuthorization(const TestAuthority& authority,
                                                                                const ContextSourceMutation& mutation,
                                                                                std::uint64_t generation) {
  MemoryWriteEffectAuthorization::Fields fields;
  fields.sourceID = "mcp.test-local";
  fields.capabilityName = "memory.write.v1";
  fields.serverGeneration = generation;
  fields.effect = mutation.kind;
  fields.idempotencyKey = mutation.idempotencyKey;
  fields.exactDigest = mutation.exactDigest;
  fields.recordID = mutation.recordID;
  fields.wireArgumentsDigest =
      *MCPMemoryMutationWireBinding::argumentsDigest(MCPMemoryMutationWireBinding::arguments(mutation));
  return MemoryWriteEffectAuthorization::issue(fields, authority.issuer());
}

inline JSONValue writeParams(const ContextSourceMutation& mutation) {
  return toolCall("memory.write.v1", JSONValue::from(MCPMemoryMutationWireBinding::arguments(mutation)));
}

// Runs one task of the transport on a thread of its own and waits for its outcome (a bound only against a hang).
template <class T>
Outcome<T> await(Task<T> task) {
  static SerialQueue executor("mcp-test-tasks");
  auto outcome = runAndWait(executor, std::move(task));
  if (!outcome) {
    ADD_FAILURE() << "the task did not finish";
    return Outcome<T>::failure(std::make_exception_ptr(std::runtime_error("hung")));
  }
  return std::move(*outcome);
}

// The text of the failure an outcome carries ("" for a success).
template <class T>
std::string failureText(const Outcome<T>& outcome) {
  if (outcome.hasValue()) return "";
  try {
    std::rethrow_exception(outcome.error());
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The handshake a client makes: "initialize", then "notifications/initialized"; the server's answer.
inline Task<JSONValue> initialize(std::shared_ptr<MCPJSONRPCTransport> transport) {
  JSONValue result = co_await transport->request(
      "initialize",
      json(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"roridud","version":"1"}})"),
      30'000);
  co_await transport->notify("notifications/initialized", json("{}"), 30'000);
  co_return result;
}

// The text of a tool answer's first content item, or "failed: " and the failure.
inline std::string firstText(Outcome<JSONValue> outcome) {
  if (!outcome.hasValue()) return "failed: " + failureText(outcome);
  const JSONValue result = std::move(outcome).value();
  return result.value().at("content").at(0).at("text").get<std::string>();
}

// Whether the process still runs (not ended, not a zombie).
inline bool processRuns(pid_t pid) {
  // Read by line: a process that ends between the open and the read fails the read (ESRCH), which getline
  // takes as no line where an istreambuf_iterator threw out of the test.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  return state != "Z" && state != "X";
}

// The running processes of a process group.
inline std::vector<pid_t> runningMembersOf(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == group && processRuns(pid)) members.push_back(pid);
  }
  return members;
}

}  // namespace roridud::testing
