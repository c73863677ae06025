#pragma once

#include <string>
#include <vector>

#include "mcp/source/PersonalContextSourceLoader.hpp"

namespace roridud {

// `roridud --mcp-digest ...`: reviews one MCP server as it is. It binds the launch (or the endpoint) as the
// digest command does, starts the server once under a review of its own (a stdio server in its own process group,
// ended before this returns), observes it as the program's check observes it, and prints the two entries a user
// pastes: the record for "~/.config/roridud/mcp-connections.json" (the server identity exactly as it is compared,
// the sink digest, and a grant for each tool named below, on the connection generation observed) and the source
// for "~/.config/roridud/context-sources.json"; beside them every tool the server lists with its schema digests,
// and that generation. The printed record is judged against the observation before it is printed: what this
// prints is ready as it stands.
//   --source-id ID              the source's and the connection's identifier (letters, digits, ".", "_", ":", "-")
//   [--display-name NAME]       how the program names it (default: ID)
//   [--search-tool TOOL]        granted as the context search
//   [--write-tool TOOL --reconcile-tool TOOL]   granted as the memory write and its reconcile
//   [--data-class CLASS]...     what its hits are (default: "fact", what a voice turn asks for)
//   [--server-identity ID]      the identity the user expects; refused when the server reports another
// followed by the binding: [--cwd DIR] PROGRAM [ARGUMENT...], or --endpoint URL [--auth-ref NAME].
// A server that does not start is refused with the reason and the first lines of its standard error.
// Exit status 0 with the JSON on `output`, 64 for a usage error, 1 otherwise (the reason on `error`).
// Threading: any thread; blocks until the server was observed or refused.
class MCPReviewEntryCommand {
 public:
  MCPReviewEntryCommand() = delete;

  // How long a stdio server may take to answer its first request.
  static constexpr std::int64_t coldStartMilliseconds = 10'000;
  // The most of a failed server's standard error that is shown, in lines and bytes.
  static constexpr std::size_t shownErrorLines = 8;
  static constexpr std::size_t shownErrorBytes = 2'048;

  // `arguments` are those after "--mcp-digest"; `http` builds an HTTP server's transport (without it, an
  // endpoint is refused).
  [[nodiscard]] static int run(const std::vector<std::string>& arguments,
                               const PersonalContextSourceLoader::HTTPTransportFactory& http, std::string& output,
                               std::string& error);
};

}  // namespace roridud
