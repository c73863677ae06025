/*
 * Logs one fixed message that carries no details of the error.
 */
#include "voiceturn/VoiceTurnBoundedOperation.hpp"

#include "foundation/Log.hpp"

namespace roridud::detail {

void reportBoundedOperationFailure() noexcept { Log::write("语音轮次的有界操作异常结束；等待截止时间"); }

}  // namespace roridud::detail
