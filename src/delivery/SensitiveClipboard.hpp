#pragma once

#include <string_view>

#include "base/Crypto.hpp"
#include "delivery/PasteboardSnapshot.hpp"

namespace roridud {

// The pasteboard marker types of the public marker convention that keep a value out of clipboard history
// (concealed) and say it should not stay (transient), and the digest that recognises a written value later
// without keeping it. A marker's presence counts, not its value (an empty string).
// Threading: stateless.
class SensitiveClipboard {
 public:
  SensitiveClipboard() = delete;

  static constexpr std::string_view concealedType = Pasteboard::kConcealedType;
  static constexpr std::string_view transientType = "org.nspasteboard.TransientType";

  // SHA-256 over the exact UTF-8 bytes: no normalisation, no salt.
  [[nodiscard]] static crypto::Digest digest(std::string_view text);
};

// What a sensitive write hands back: enough to tell later whether the clipboard still holds that value (by its
// digest, never the value itself) and to put the previous contents back.
struct SensitiveClipboardReceipt {
  std::int64_t changeCount = 0;  // right after the write
  crypto::Digest digest{};
  PasteboardSnapshot previousClipboard;
};

}  // namespace roridud
