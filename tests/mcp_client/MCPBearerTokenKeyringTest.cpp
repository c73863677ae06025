/*
 * Checks that bearer tokens are read from the secret store for each request, refused when
 * malformed and kept out of errors and output. The one test plays two roles: started normally, it
 * runs itself again by name inside a keyring session with a temporary home; there the session
 * variable is set, and it does the actual checks and returns. Those checks store tokens, read them
 * through the provider, then send them through two transports to a loopback server whose recorded
 * requests show what was sent.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "MCPHTTPTestSupport.hpp"

namespace roridud {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;

// Only its presence is tested, not its value. The check at the top of the test and the macro at
// its end must use the same name.
constexpr const char* bearerSessionVariable = "RORIDUD_MCP_BEARER_SECRET_SESSION";

// Removes the old entry first so that a token can be replaced; that result is ignored because a
// first store has nothing to remove. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void storeToken(SecretStore& store, const std::string& account, const std::string& token) {
  (void)store.remove(KeychainMCPAuthorizationProvider::service, account);
  ASSERT_EQ(store.add(KeychainMCPAuthorizationProvider::service, account,
                      ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()), {}),
            secret_status::success)
      << account;
}

std::string tokenText(const std::optional<SecretBytes>& token) {
  if (!token) return "<none>";
  return std::string(reinterpret_cast<const char*>(token->view().data()), token->size());
}

TEST(MCPBearerTokenKeyring, ReadsEachTokenAfreshAndNeverShowsIt) {
  if (std::getenv(bearerSessionVariable) != nullptr) {
    auto store = std::make_shared<LibsecretSecretStore>(std::filesystem::path(std::getenv("HOME")) / "secret-store.lock");
    const auto provider = std::make_shared<KeychainMCPAuthorizationProvider>(store);
    EXPECT_EQ(tokenText(provider->bearerToken("nobody")), "<none>");

    // Exactly the maximum length is accepted; the "too-long" row adds a single byte to it.
    const std::string widest(KeychainMCPAuthorizationProvider::maximumTokenBytes, 'k');
    storeToken(*store, "widest", widest);
    EXPECT_EQ(tokenText(provider->bearerToken("widest")), widest);
    struct Refused {
      const char* account;
      std::string token;
    };
    // The store takes all of these values, so the refusal happens on reading. An empty token is
    // refused with an error, unlike the unknown account above, which gives no token.
    const std::vector<Refused> refused = {
        {"trailing-newline", "secret-token-1\n"}, {"space", "secret token-2"},  {"tab", "secret\ttoken-3"},
        {"too-long", widest + "k"},               {"not-utf8", "secret\xff-4"}, {"no-break-space", "secret\u00a0token-5"},
        {"control", std::string("secret\x01token-6")}, {"empty", ""}};
    for (const Refused& row : refused) {
      storeToken(*store, row.account, row.token);
      try {
        (void)provider->bearerToken(row.account);
        ADD_FAILURE() << row.account << " was accepted";
      } catch (const MCPTransportFailure& error) {
        // Each row expects the same code and text, so the error does not reveal what was wrong
        // with the token.
        EXPECT_EQ(error.code(), MCPTransportError::unavailable) << row.account;
        EXPECT_STREQ(error.what(), "MCP credential reference is unavailable.") << row.account;
      }
    }

    // Over HTTP: two sources naming one reference send the same token; a replaced token counts from the next
    // request; a refused answer and a refused token say nothing of it, in the error or on any output.
    const std::string token = "mcp-bearer-7f3a9c";
    storeToken(*store, "work-notes", token);
    LoopbackHttpServer server([](const RecordedRequest&) { return CannedReply::http(401, "denied", {}, "Unauthorized"); });
    const auto first = MCPStreamableHTTPTransport::make(server.url("/mcp"), "work-notes", provider, testing::mcpHttpClient());
    const auto second = MCPStreamableHTTPTransport::make(server.url("/mcp"), "work-notes", provider, testing::mcpHttpClient());
    ::testing::internal::CaptureStderr();
    std::vector<std::string> errors;
    errors.push_back(testing::failureText(testing::await(first->request("ping", testing::json("{}"), 30'000))));
    errors.push_back(testing::failureText(testing::await(second->request("ping", testing::json("{}"), 30'000))));
    // Both transports stay as they are; only the stored value changes.
    storeToken(*store, "work-notes", token + "-next");
    errors.push_back(testing::failureText(testing::await(first->request("ping", testing::json("{}"), 30'000))));
    storeToken(*store, "work-notes", token + " spaced");
    errors.push_back(testing::failureText(testing::await(first->request("ping", testing::json("{}"), 30'000))));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, (std::vector<std::string>{"MCP HTTP source returned an error status.",
                                                "MCP HTTP source returned an error status.",
                                                "MCP HTTP source returned an error status.",
                                                "MCP credential reference is unavailable."}));
    // The later tokens begin with this text, so one search covers all three.
    EXPECT_EQ(printed.find(token), std::string::npos) << printed;
    const auto requests = server.requests();
    // Four requests were made but three arrived: the spaced token was refused before anything was
    // sent.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].field("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[1].field("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[2].field("Authorization"), "Bearer " + token + "-next");
    // Keeps the inner run from starting a further keyring session.
    return;
  }
  testing::TemporaryDirectory home;
  // The quoted name has to follow the TEST line above if that is renamed.
  RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "MCPBearerTokenKeyring.ReadsEachTokenAfreshAndNeverShowsIt",
                                           bearerSessionVariable);
}

}  // namespace
}  // namespace roridud
