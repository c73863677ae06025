/*
 * Writes connection documents to a temporary file, loads them through the manager, and compares
 * the outcome with the expected records or refusal. The tests share one valid two-record document,
 * and the refusal table starts each case from a fresh copy and changes it to provoke one
 * particular refusal. The fixture turns the loader's exception into an optional return value and
 * keeps the manager of a successful load for inspection. Further tests cover the launch authority
 * after its manager is gone, the file's size, owner, mode and links, and a document validated
 * without any file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "mcp/policy/MCPConnectionConfigurationError.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"
#include "support/ScopedEnvironment.hpp"
#include "MCPPolicyTestSupport.hpp"

namespace roridud {
namespace {

using testing::digestOf;

using Code = MCPConnectionConfigurationError;
using Json = nlohmann::json;

// A valid stdio record and a valid HTTP record (a memory grant with a delete and a reconcile companion), their
// sink digests computed by the oracle.
const Json& oracleRecords() {
  // The oracle is asked once per process. The returned reference stays valid until exit, so
  // callers copy from it and change only their copies.
  static const Json records = testing::mcpOracle()["records"];
  return records;
}

// The order matters: stdio is connection 0 and HTTP is connection 1, and the tests below address
// them by these indexes. The inner braces hold two objects rather than key and value pairs, so
// they become a JSON array.
Json validDocument() { return Json{{"version", 1}, {"connections", {oracleRecords()["stdio"], oracleRecords()["http"]}}}; }

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
// and no manager.
class ConnectionsFile : public ::testing::Test {
 protected:
  // Canonical, so that a symbolic link somewhere in the temporary folder's own path cannot
  // influence a test about links.
  std::filesystem::path file() const { return std::filesystem::canonical(folder_.path()) / "mcp-connections.json"; }

  // The error of loading `text`, or nothing when the file loads.
  std::optional<MCPConnectionConfigurationFailure> refusalOf(const std::string& text) {
    // The default mode of writeFile has to satisfy the loader's permission rule, because valid
    // text written this way is expected to load.
    testing::writeFile(file(), text);
    return refusalOfFile();
  }
  // Called directly when a test has prepared the file itself, with its own mode, owner or link, or
  // has left it absent. Only the configuration failure is caught; another exception type escapes
  // and fails the test.
  std::optional<MCPConnectionConfigurationFailure> refusalOfFile() {
    try {
      // If load throws, the assignment does not happen and manager_ still holds the previous
      // successful load. Check for nullopt before reading manager_.
      manager_ = MCPConnectionManager::load(file());
      return std::nullopt;
    } catch (const MCPConnectionConfigurationFailure& failure) {
      return failure;
    }
  }

  testing::TemporaryDirectory folder_;
  std::shared_ptr<const MCPConnectionManager> manager_;
};

TEST_F(ConnectionsFile, LoadsTheReviewedRecordsAndStartsEveryStdioLaunchEpochAtOne) {
  ASSERT_EQ(refusalOf(validDocument().dump()), std::nullopt);
  ASSERT_EQ(manager_->recordsByID().size(), 2u);
  // A reference into the manager's own records, so it must not be used after manager_ is reset
  // below.
  const MCPConnectionRecord& http = manager_->recordsByID().at("memory-http");
  EXPECT_EQ(http.authReference, "memory-token");
  // The largest unsigned 64-bit value proves that the number is read exactly. A detour through
  // double would round 18446744073709551615 up to 2^64, and a signed 64-bit type could not hold
  // it.
  EXPECT_EQ(http.revocationGeneration, UINT64_MAX);
  ASSERT_EQ(http.grants.size(), 1u);
  // The grant's own write capability plus its delete and reconcile companions: 1 + 2 = 3.
  EXPECT_EQ(http.grants[0].capabilities().size(), 3u);
  EXPECT_EQ(http.grants[0].scopes, (std::set<MemoryScope>{MemoryScope::personal, MemoryScope::project}));
  // The records read back into the same JSON they were read from.
  EXPECT_EQ(Json::parse(json::write(http.toJson())), oracleRecords()["http"]);

  // Fetched while the manager exists and held separately, so that it can still be asked after the
  // manager is released.
  const auto authority = manager_->stdioLaunchRevocationAuthority();
  EXPECT_EQ(authority->epochForIssue("notes-stdio"), 1u);
  // An HTTP connection launches nothing locally, so it has no epoch although its record is loaded.
  EXPECT_EQ(authority->epochForIssue("memory-http"), std::nullopt);
  // The lease is requested with the epoch just issued, 1, and given back before the manager goes,
  // so no open lease plays a part in the checks that follow.
  auto lease = authority->acquireLaunchLease("notes-stdio", 1);
  lease->release();

  // Releasing the manager ends every launch it could admit.
  manager_.reset();
  EXPECT_EQ(authority->epochForIssue("notes-stdio"), std::nullopt);
  // The caller presents the same id and epoch that were granted a lease above. Only the manager's
  // release differs, and it must surface as an expired admission.
  try {
    (void)authority->acquireLaunchLease("notes-stdio", 1);
    FAIL() << "a released manager's authority granted a lease";
  } catch (const MCPStdioLaunchIdentityFailure& failure) {
    EXPECT_EQ(failure.code(), MCPStdioLaunchIdentityError::admissionExpired);
  }
}

TEST_F(ConnectionsFile, AMissingFileOrAnEmptyListIsNoConnections) {
  // Nothing has been written yet, so this load meets a missing file, and it still has to produce a
  // usable manager with no records.
  ASSERT_EQ(refusalOfFile(), std::nullopt);
  EXPECT_TRUE(manager_->recordsByID().empty());
  ASSERT_EQ(refusalOf(R"({"connections":[],"version":1})"), std::nullopt);
  EXPECT_TRUE(manager_->recordsByID().empty());
}

// One row of the refusal table: an edit to a valid document, and the code and sentence that the
// edit must lead to.
struct DocumentCase {
  const char* name;
  // A std::function, because the edits are different lambdas and some of them capture the helpers
  // of the test body.
  std::function<void(Json&)> change;
  Code code;
  std::string sentence;  // empty: the case's fixed sentence
};

// Many rules share the code invalidConnection, so the code alone cannot tell which rule refused a
// document. The sentence is compared as well.
TEST_F(ConnectionsFile, RefusesEveryBrokenRuleWithItsOwnText) {
  const std::string identityText = "MCP connection identity, adapter, transport, or grant set is invalid.";
  const std::string httpText =
      "HTTP connections require an exact endpoint/auth-ref sink binding and cannot claim a local launch.";
  const std::string stdioText = "STDIO connections require an exact executable, argument, cwd, and sink identity binding.";
  const std::string sinkText = "MCP sink identity digest does not match its exact transport binding.";
  const std::string grantText = "MCP grant identity, schema digest, scope, or revocation binding is invalid.";
  const std::string memoryText =
      "memory.write.v1 must bind unique write/delete effects and at most one read-only reconcile tool.";
  const std::string searchText = "context.search.v1 must remain a read-only frozen role.";
  // The sentence quotes the key as the document spells it, so "Client-Secret" and "user-id" come
  // back with their own case and hyphens.
  const auto forbidden = [](std::string key) { return "MCP connection config field " + key + " is forbidden."; };
  // The explicit Json& return type is essential in these helpers. With a deduced type they would
  // return a copy, and the edits would never reach the document.
  auto stdio = [](Json& d) -> Json& { return d["connections"][0]; };
  auto http = [](Json& d) -> Json& { return d["connections"][1]; };
  // Companion 0 is the delete and companion 1 the reconcile tool; the cases on memory grants
  // depend on that order.
  auto companions = [](Json& d) -> Json& { return d["connections"][1]["grants"][0]["companion_capabilities"]; };

  // Some edits break two rules, and the expected text then fixes which is reported first. A
  // top-level "token" is also a stray key, yet it must be named as forbidden. A padded server
  // identity also no longer fits the sink digest, as the case "server identity changed alone"
  // shows, yet the identity sentence must win.
  std::vector<DocumentCase> cases = {
      // Authority and secrets, anywhere, as written.
      {"top-level token", [](Json& d) { d["token"] = "x"; }, Code::forbiddenField, forbidden("token")},
      {"record Client-Secret", [&](Json& d) { stdio(d)["Client-Secret"] = "x"; }, Code::forbiddenField,
       forbidden("Client-Secret")},
      {"grant API_KEY", [&](Json& d) { http(d)["grants"][0]["API_KEY"] = 1; }, Code::forbiddenField,
       forbidden("API_KEY")},
      {"companion Owner-ID", [&](Json& d) { companions(d)[0]["Owner-ID"] = nullptr; }, Code::forbiddenField,
       forbidden("Owner-ID")},
      {"nested password", [&](Json& d) { stdio(d)["x"] = Json::array({Json{{"password", "p"}}}); }, Code::forbiddenField,
       forbidden("password")},
      {"authorization", [](Json& d) { d["authorization"] = 1; }, Code::forbiddenField, forbidden("authorization")},
      {"bearer", [](Json& d) { d["bearer"] = 1; }, Code::forbiddenField, forbidden("bearer")},
      {"secret", [](Json& d) { d["secret"] = 1; }, Code::forbiddenField, forbidden("secret")},
      {"owner", [](Json& d) { d["owner"] = 1; }, Code::forbiddenField, forbidden("owner")},
      {"user", [](Json& d) { d["user"] = 1; }, Code::forbiddenField, forbidden("user")},
      {"user_id", [](Json& d) { d["user-id"] = 1; }, Code::forbiddenField, forbidden("user-id")},
      // Exact key sets.
      {"stray top-level key", [](Json& d) { d["comment"] = "x"; }, Code::malformed, ""},
      {"no version", [](Json& d) { d.erase("version"); }, Code::malformed, ""},
      {"stray record key", [&](Json& d) { stdio(d)["token_ref"] = "x"; }, Code::malformed, ""},
      {"stdio without launch_cwd", [&](Json& d) { stdio(d).erase("launch_cwd"); }, Code::malformed, ""},
      {"http without endpoint", [&](Json& d) { http(d).erase("endpoint"); }, Code::malformed, ""},
      {"local transport", [&](Json& d) { stdio(d)["transport"] = "local_encrypted"; }, Code::malformed, ""},
      {"stray grant key", [&](Json& d) { http(d)["grants"][0]["note"] = "x"; }, Code::malformed, ""},
      {"grant without scopes", [&](Json& d) { http(d)["grants"][0].erase("scopes"); }, Code::malformed, ""},
      {"companion with a stray key", [&](Json& d) { companions(d)[0]["role"] = "x"; }, Code::malformed, ""},
      {"another adapter", [&](Json& d) { stdio(d)["adapter"] = "2024-11-05"; }, Code::malformed, ""},
      {"version as text", [](Json& d) { d["version"] = "1"; }, Code::malformed, ""},
      {"negative generation", [&](Json& d) { stdio(d)["revocation_generation"] = -1; }, Code::malformed, ""},
      {"version 2", [](Json& d) { d["version"] = 2; }, Code::unsupportedVersion, ""},
      // Record rules.
      {"connection id with a space", [&](Json& d) { stdio(d)["connection_id"] = "notes stdio"; }, Code::invalidConnection,
       identityText},
      {"server identity padded", [&](Json& d) { http(d)["server_identity"] = "Memory "; }, Code::invalidConnection,
       identityText},
      {"server identity with an emoji after 3.2", [&](Json& d) { http(d)["server_identity"] = "Memory \xF0\x9F\x98\x80"; },
       Code::invalidConnection, identityText},
      {"http to another host", [&](Json& d) { http(d)["endpoint"] = "http://example.com/mcp"; }, Code::invalidConnection,
       httpText},
      {"endpoint with a query", [&](Json& d) { http(d)["endpoint"] = "https://m.example.com/mcp?a=1"; },
       Code::invalidConnection, httpText},
      {"http claiming a launch", [&](Json& d) { http(d)["executable_path"] = "/usr/bin/true"; }, Code::invalidConnection,
       httpText},
      {"17 arguments",
       [&](Json& d) {
         // The arguments and both digest lists grow to 17 together, so the lengths agree and the
         // number itself is what gets refused. Unequal lengths are the next case.
         stdio(d)["launch_arguments"] = Json(std::vector<std::string>(17, "a"));
         stdio(d)["launch_argument_digests_sha256"] = Json(std::vector<std::string>(17, digestOf('a')));
         stdio(d)["launch_argument_identity_digests_sha256"] = Json(std::vector<std::string>(17, digestOf('a')));
       },
       Code::invalidConnection, stdioText},
      {"a digest short", [&](Json& d) { stdio(d)["launch_argument_digests_sha256"].erase(0); }, Code::invalidConnection,
       stdioText},
      {"upper-case digest", [&](Json& d) { stdio(d)["executable_digest_sha256"] = digestOf('A'); },
       Code::invalidConnection, stdioText},
      {"relative cwd", [&](Json& d) { stdio(d)["launch_cwd"] = "/opt/notes/"; }, Code::invalidConnection, stdioText},
      {"server identity changed alone", [&](Json& d) { stdio(d)["server_identity"] = "Notes Server 1.1"; },
       Code::invalidConnection, sinkText},
      {"four capabilities",
       [&](Json& d) {
         // The grant's own capability and three companions make four. The copy, now at index 2,
         // gets another name so that it is not a duplicate name; it is a second delete too, but
         // the grant sentence has to come before the memory one.
         companions(d).push_back(companions(d)[0]);
         companions(d)[2]["capability_name"] = "another";
       },
       Code::invalidConnection, grantText},
      {"grant generation differs", [&](Json& d) { stdio(d)["grants"][0]["revocation_generation"] = 8; },
       Code::invalidConnection, grantText},
      {"empty namespaces", [&](Json& d) { stdio(d)["grants"][0]["namespaces"] = Json::array(); },
       Code::invalidConnection, grantText},
      {"a resource", [&](Json& d) { stdio(d)["grants"][0]["primitive"] = "resource"; }, Code::invalidConnection,
       grantText},
      {"two writes", [&](Json& d) { companions(d)[0]["effect_class"] = "write"; }, Code::invalidConnection, memoryText},
      {"reconcile sends data", [&](Json& d) { companions(d)[1]["permits_remote_egress"] = true; },
       Code::invalidConnection, memoryText},
      {"search with a companion", [&](Json& d) { stdio(d)["grants"][0]["companion_capabilities"] = {companions(d)[1]}; },
       Code::invalidConnection, searchText},
      {"search that writes", [&](Json& d) { stdio(d)["grants"][0]["effect_class"] = "write"; }, Code::invalidConnection,
       searchText},
      {"search granted twice",
       [&](Json& d) {
         // The copy gets its own grant_id, so only the role is repeated.
         Json second = stdio(d)["grants"][0];
         second["grant_id"] = "search-2";
         stdio(d)["grants"].push_back(second);
       },
       Code::invalidConnection, "Each frozen role may be granted at most once per connection."},
      {"source id twice",
       [&](Json& d) {
         // Only connection_id is renamed, which leaves source_id as the one repeated identifier.
         Json copy = stdio(d);
         copy["connection_id"] = "notes-stdio-2";
         d["connections"].push_back(copy);
       },
       Code::invalidConnection, "MCP connection_id and source_id must be unique."},
      {"33 connections",
       [&](Json& d) {
         // Two records plus 31 copies make 33, one above the limit. The ids c0 to c30 and s0 to
         // s30 are distinct, so the uniqueness rule is not what refuses the document.
         for (int i = 0; i < 31; ++i) {
           Json copy = stdio(d);
           copy["connection_id"] = "c" + std::to_string(i);
           copy["source_id"] = "s" + std::to_string(i);
           d["connections"].push_back(copy);
         }
       },
       Code::invalidConnection, "At most 32 MCP connections may be configured."},
  };
  for (const DocumentCase& testCase : cases) {
    // Rebuilt for each case, so that edits do not add up from one case to the next.
    Json document = validDocument();
    testCase.change(document);
    const auto refusal = refusalOf(document.dump());
    // Fatal, because the refusal is dereferenced below; a case that loads by mistake therefore
    // ends the table at that point.
    ASSERT_TRUE(refusal.has_value()) << testCase.name;
    EXPECT_EQ(refusal->code(), testCase.code) << testCase.name;
    const std::string sentence = testCase.sentence.empty() ? std::string(describe(testCase.code)) : testCase.sentence;
    EXPECT_EQ(refusal->message(), sentence) << testCase.name;
  }

  // What passes: a null optional is absent, duplicates in the sets collapse, a disabled record loads.
  Json document = validDocument();
  http(document)["executable_path"] = nullptr;
  http(document)["grants"][0]["scopes"] = {"personal", "personal", "project"};
  stdio(document)["enabled"] = false;
  ASSERT_EQ(refusalOf(document.dump()), std::nullopt);
  EXPECT_FALSE(manager_->recordsByID().at("notes-stdio").enabled);
  // Three entries, "personal" twice and "project" once, leave two scopes.
  EXPECT_EQ(manager_->recordsByID().at("memory-http").grants[0].scopes.size(), 2u);
  // A repeated key is refused rather than one occurrence silently winning.
  EXPECT_EQ(refusalOf(R"({"version":1,"version":1,"connections":[]})")->code(), Code::malformed);
}

// The steps share one path. Each puts its own file or link there, so a name must be removed before
// link or symlink can create it again.
TEST_F(ConnectionsFile, ReadsOnlyAnOwnerOnlySingleLinkedFileWithinTheBound) {
  const std::string valid = validDocument().dump();
  // 262,144 bytes is within the bound, one more is not.
  const std::string padded = valid + std::string(MCPConnectionManager::maximumFileBytes - valid.size(), ' ');
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else.
  // The valid text must be shorter than the bound, or the unsigned subtraction above would wrap.
  EXPECT_EQ(refusalOf(padded), std::nullopt);
  EXPECT_EQ(refusalOf(padded + " ")->code(), Code::tooLarge);

  testing::writeFile(file(), valid, 0644);
  EXPECT_EQ(refusalOfFile()->code(), Code::insecurePermissions);

  testing::writeFile(file(), valid);
  // Giving a file to another user needs the privilege to do so, normally root; without it the test
  // stops here. The mode is left as written, so the owner is the only difference.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusalOfFile()->message(), "MCP connection config must be owned by this user and mode 0600.");
  std::filesystem::remove(file());

  testing::writeFile(folder_.path() / "elsewhere.json", valid);
  // The second name raises the link count to 2 while owner and mode stay acceptable, so the link
  // count alone has to cause the refusal.
  ASSERT_EQ(::link((folder_.path() / "elsewhere.json").c_str(), file().c_str()), 0);
  EXPECT_EQ(refusalOfFile()->code(), Code::insecurePermissions);
  std::filesystem::remove(file());

  // Removing the hard link left elsewhere.json with a single name and valid content. The target
  // would pass on its own, and only the symbolic link is at fault.
  std::filesystem::create_symlink(folder_.path() / "elsewhere.json", file());
  EXPECT_EQ(refusalOfFile()->message(), "MCP connection config may not be a symbolic link.");
}

TEST(MCPConnectionManagerDocument, ValidatesADocumentBuiltInMemoryAsAFileIsValidated) {
  MCPConnectionsDocument document = MCPConnectionsDocument::fromJson(validDocument());
  EXPECT_NO_THROW(MCPConnectionManager{document});
  // Set after parsing, because in a file this transport is already refused as malformed while it
  // is read. Here the constructor's own validation has to catch it, and it answers with the
  // identity sentence.
  document.connections[0].transport = PersonalContextTransport::localEncrypted;
  try {
    MCPConnectionManager manager(document);
    FAIL() << "a local source was accepted as an MCP connection";
  } catch (const MCPConnectionConfigurationFailure& failure) {
    EXPECT_EQ(failure.message(), "MCP connection identity, adapter, transport, or grant set is invalid.");
  }
}

}  // namespace
}  // namespace roridud
