#pragma once
// The parts of set-up that work on files alone: the instance lock, the spool clean-up, the move
// of an old journal and the first-start handling of the login item.
#include <filesystem>
#include <string>

#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {
// A lock on data_dir/"agent.lock", held until the process ends, so that two agents never run
// on one data folder (the session bus keeps one agent per session; this covers agents in other
// sessions or without a bus). The error says that another agent is running.
kelvra_core::util::Status<std::string> hold_instance_lock(const std::filesystem::path& data_dir);

// Deletes the regular files directly inside `spool_dir` (symbolic links followed); folders and
// other entries stay; every error is ignored.
void clean_spool_folder(const std::filesystem::path& spool_dir);

// Moves data_dir/"journal.json" to `journal` when the one exists and the other does not.
void migrate_single_journal(const std::filesystem::path& data_dir, const std::filesystem::path& journal);

// The first start switches the login item on and writes the marker; later starts renew a login
// item that is on and leave one that is off alone.
void initialise_login_item(platform::LoginItem& login_item, const std::filesystem::path& data_dir);

}  // namespace kelvra_agent::main
