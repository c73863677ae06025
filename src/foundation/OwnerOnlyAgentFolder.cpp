/*
 * Narrows a folder's permissions and logs when the count of entries others can still read changes
 * to a non-zero number.
 */
#include "foundation/OwnerOnlyAgentFolder.hpp"

#include <utility>

#include "base/AppPaths.hpp"
#include "base/OwnerOnlyTree.hpp"
#include "foundation/Log.hpp"

namespace roridud {

void OwnerOnlyAgentFolder::narrow(const std::filesystem::path& folder) {
  const std::size_t stillReadable = narrowTreeToOwner(folder).size();
  {
    const std::lock_guard guard(lock_);
    // The count is stored even when it is zero, so a problem that returns is logged again: counts
    // 3, 3, 0, 3 log on the first and last calls.
    if (std::exchange(told_, stillReadable) == stillReadable || stillReadable == 0) return;
  }
  Log::write(agent_ + " 会话文件夹 " + Log::named(folder.string()) + " 里有 " + std::to_string(stillReadable) +
             " 个文件或文件夹其他用户可读，Roridud 无法收紧（不属于你，或权限改不了）；发给 " + agent_ +
             " 的屏幕文字和转写会写进这里的会话文件。请运行 sudo chown -R " + AppPaths::userName() + " " +
             Log::named(folder.string()));
}

}  // namespace roridud
