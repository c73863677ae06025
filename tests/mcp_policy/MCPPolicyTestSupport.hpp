#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <functional>

#include <nlohmann/json.hpp>

#include "context/ContextSourceError.hpp"

#include "support/OracleOutput.hpp"

namespace roridud::testing {

// The oracle's output for `mode` as JSON.
inline nlohmann::json mcpOracle(std::string_view mode = "") {
  return nlohmann::json::parse(oracleOutput(RORIDUD_MCP_POLICY_ORACLE, mode));
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

// A digest-shaped text of one repeated character.
inline std::string digestOf(char c) { return std::string(64, c); }

// The operation is refused as every search authorization refuses.
inline bool searchRefused(const std::function<void()>& operation) {
  try {
    operation();
    return false;
  } catch (const ContextSourceError& error) {
    return error.code() == ContextSourceErrorCode::disconnected &&
           error.message() == "Typed context.search.v1 authority is inactive.";
  }
}

}  // namespace roridud::testing
