#include "mcp/client/MCPAuthorizationProviding.hpp"

#include "base/Text.hpp"
#include "mcp/policy/MCPTransportError.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

namespace {

MCPTransportFailure credentialUnavailable() {
  return MCPTransportFailure(MCPTransportError::unavailable, "MCP credential reference is unavailable.");
}

// A token goes into a header line as it is: whitespace and control characters are refused rather than trimmed,
// so that what the server receives is exactly what the owner stored and no line can be broken.
bool isWhitespaceOrControl(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // C0, space, DEL, C1 (next line included), no-break space
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of text already known to be well-formed UTF-8.
bool holdsWhitespaceOrControl(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (isWhitespaceOrControl(c)) return true;
    at += length;
  }
  return false;
}

}  // namespace

KeychainMCPAuthorizationProvider::KeychainMCPAuthorizationProvider(std::shared_ptr<SecretStore> store)
    : store_(std::move(store)) {}

std::optional<SecretBytes> KeychainMCPAuthorizationProvider::bearerToken(std::string_view reference) const {
  if (!store_) throw credentialUnavailable();
  SecretReadResult result = store_->read(service, reference);
  if (result.status == secret_status::itemNotFound) return std::nullopt;
  if (result.status != secret_status::success || !result.data) throw credentialUnavailable();
  const ByteView token = result.data->view();
  if (token.empty() || token.size() > maximumTokenBytes) throw credentialUnavailable();
  const std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
  if (!text::isValidUtf8(text) || holdsWhitespaceOrControl(text)) throw credentialUnavailable();
  return std::move(result.data);
}

}  // namespace roridud
