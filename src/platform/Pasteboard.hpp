#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// The general clipboard as a list of items, each holding representations keyed by type. The change count
// moves with every change of owner or contents, ours or anyone else's.
// Threading: every method may be called from any thread; an adapter serializes on its own connection, so callers
// need no hop to a particular thread.
class Pasteboard {
 public:
  using Item = std::map<std::string, Bytes>;
  static constexpr std::string_view kPlainTextType = "text/plain;charset=utf-8";
  static constexpr std::string_view kGeneralName = "CLIPBOARD";

  virtual ~Pasteboard() = default;
  [[nodiscard]] virtual std::int64_t changeCount() = 0;
  // The name under which another process opens this same clipboard (on X11 the selection's atom name).
  [[nodiscard]] virtual std::string name() { return std::string(kGeneralName); }
  // Empties the clipboard and takes it over; answers the change count that this produced.
  virtual std::int64_t clearContents() = 0;
  [[nodiscard]] virtual bool setString(std::string_view text, std::string_view type) = 0;
  [[nodiscard]] virtual bool writeItems(const std::vector<Item>& items) = 0;
  [[nodiscard]] virtual std::vector<Item> items() = 0;
  [[nodiscard]] virtual std::optional<std::string> string(std::string_view type) = 0;
};

}  // namespace roridud
