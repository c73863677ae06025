#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

namespace roridud {

// A coding agent's own folder, where it writes the text it is handed (a screen's text, a transcript) into files a
// run from before this program may have left readable by others at a wider umask; the umask the program gives
// the agent cannot reach a file that already exists, nor the -wal and -shm files SQLite gives a database's mode.
// Before each text is handed over, what the user owns there becomes theirs alone (`narrowTreeToOwner`); what
// others may still read is said in the log, naming the folder and the command that hands it back, whenever the
// count of it changes.
// Threading: any thread; `narrow` blocks on the file system for as long as the folder takes to walk.
class OwnerOnlyAgentFolder {
 public:
  // `agent` as the log line names it: "Codex", "Claude Code".
  explicit OwnerOnlyAgentFolder(std::string agent) : agent_(std::move(agent)) {}

  void narrow(const std::filesystem::path& folder);

 private:
  const std::string agent_;
  std::mutex lock_;
  // How many entries the log last said others may read (0: none, or not said).
  std::size_t told_ = 0;
};

}  // namespace roridud
