/*
 * Feeds bytes to a Python script through a scratch file and the shell, and returns what it prints;
 * a failed popen yields an empty string.
 */
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/Bytes.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// What tools/response-oracle writes for `arguments` (already quoted for the shell) with `input` on its stdin.
inline std::string runResponseOracle(const std::string& arguments, ByteView input) {
  TemporaryDirectory scratch;
  const std::filesystem::path in = scratch.path() / "pcm";
  // The temporary stream dies at the end of this statement, so the bytes are flushed and the file
  // closed before the shell reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  const std::string command =
      std::string("/usr/bin/python3 ") + RORIDUD_RESPONSE_ORACLE + " " + arguments + " < '" + in.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[65536];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

}  // namespace roridud::testing
