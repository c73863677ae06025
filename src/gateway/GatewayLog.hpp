#pragma once

#include <string>
#include <string_view>

namespace roridud {

// Where the gateway code writes operator lines. Every line goes through the standard log redactor before any
// sink sees it, so a sink (the process log, a test's recorder) never receives a credential or a home path in
// the clear, whatever the line carries.
//
// Threading: write() is safe from any thread when the sink's record() is.
class GatewayLog {
 public:
  virtual ~GatewayLog() = default;

  void write(std::string_view line) const;

  // The process log.
  [[nodiscard]] static const GatewayLog& process();

 protected:
  virtual void record(const std::string& redactedLine) const = 0;
};

}  // namespace roridud
