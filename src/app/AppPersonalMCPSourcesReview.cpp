// `roridud --mcp-digest`: the review command over the program's own HTTP client and keyring, so that an HTTP
// server is reached, and its token read, exactly as the program will reach and read them.
#include <memory>

#include "app/AppPersonalMCPSources.hpp"
#include "app/LinuxAppPorts.hpp"
#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "mcp/source/MCPReviewEntryCommand.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "platform/linux/net/NetworkIOThread.hpp"

namespace roridud {

int AppPersonalMCPSources::review(const std::vector<std::string>& arguments, std::string& output,
                                  std::string& error) {
  const auto network = std::make_shared<NetworkIOThread>();
  const auto client = std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{TlsTrust::system(), MCPStreamableHTTPTransport::sessionResourceTimeout}, network);
  const auto tokens = std::make_shared<KeychainMCPAuthorizationProvider>(LinuxAppPorts::sessionSecretStore());
  return MCPReviewEntryCommand::run(arguments, PersonalContextSourceLoader::streamableHTTP(tokens, client), output,
                                    error);
}

}  // namespace roridud
