#pragma once
#include <cstddef>
#include <filesystem>

namespace kelvra_core::engine {

// Deletes the regular files (also those reached through a symbolic link; the link itself is
// what goes) directly inside `dir`, left over from an earlier run of the account's engine.
// Folders and anything whose kind cannot be read stay. A folder that cannot be listed is
// skipped. Logs the count when at least one file went; returns that count.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace kelvra_core::engine
