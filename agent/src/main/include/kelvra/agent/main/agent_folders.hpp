#pragma once
// The agent's data folder (settings, accounts, journals) and spool folder (documents while
// they print).
#include <filesystem>

#include "kelvra/agent/main/setup_error.hpp"
#include "kelvra/agent/platform/environment.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

struct AgentFolders {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
};

// The home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_folder(const platform::Environment& env);

// $XDG_DATA_HOME/Kelvra (default ~/.local/share/Kelvra) and $XDG_CACHE_HOME/Kelvra/spool
// (default ~/.cache/Kelvra/spool). Errors: "no local data dir", "no cache dir".
kelvra_core::util::Result<AgentFolders, SetupError> agent_folders(const platform::Environment& env);

// Creates both folders with their parents (0777 before the umask); an existing folder is fine.
kelvra_core::util::Status<SetupError> create_agent_folders(const AgentFolders& folders);

}  // namespace kelvra_agent::main
