#pragma once

#include <string>
#include <vector>

namespace roridud {

// `roridud --mcp-digest ...`: prints the binding a user reviews into "~/.config/roridud/mcp-connections.json"
// for one server, digests included, as the connection record's own keys:
//   --server-identity ID [--cwd DIR] PROGRAM [ARGUMENT...]    a standard-input/output server (DIR defaults to
//                                                             the current folder; PROGRAM and DIR by their
//                                                             canonical paths)
//   --server-identity ID --endpoint URL [--auth-ref NAME]     a Streamable HTTP server
// A script also gets its interpreter bound ("interpreter_path", "interpreter_digest_sha256"), resolved here
// once. Reads the files; writes nothing. Exit status 0 with the JSON on `output`, 64 for a usage error, 1 when the
// server cannot be bound as given (the reason on `error`).
// Threading: any thread.
class MCPReviewDigestCommand {
 public:
  MCPReviewDigestCommand() = delete;

  // `arguments` are those after "--mcp-digest".
  [[nodiscard]] static int run(const std::vector<std::string>& arguments, std::string& output, std::string& error);
};

}  // namespace roridud
