/*
 * Redacts every line passed to write before handing it to the virtual record, so a sink such as
 * the shared process-wide one receives the redactor's output.
 */
#include "gateway/GatewayLog.hpp"

#include "foundation/Log.hpp"
#include "foundation/LogRedactor.hpp"

namespace roridud {

namespace {

class ProcessGatewayLog final : public GatewayLog {
 protected:
  void record(const std::string& redactedLine) const override { Log::write(redactedLine); }
};

}  // namespace

void GatewayLog::write(std::string_view line) const { record(LogRedactor::standard().redact(line)); }

const GatewayLog& GatewayLog::process() {
  static const ProcessGatewayLog log;
  return log;
}

}  // namespace roridud
