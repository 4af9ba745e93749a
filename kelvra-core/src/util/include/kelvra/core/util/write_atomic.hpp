#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::util {

enum class FileAccess { Shared, Private };

// The temporary file through which `target` is replaced: the extension of the last
// component becomes "tmp" (".tmp" is appended when there is none; a leading dot does not
// start an extension).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// What a write that took place left undone: the rename is done, the new content is in
// place, but the folder's entries were not flushed (the rename may not survive a power cut).
struct Written {
  std::error_code folder_not_flushed;  // empty when the folder was flushed
};

// Writes `bytes` to `target` so that the target is never half written: temporary file (never
// opened through a symbolic link), full flush to the storage device, rename, flush of the
// folder so that the rename is on the device too. Private files are 0600 from creation on.
// An error means the target keeps its old content. Once the rename is done the write is
// done: a failed folder flush is in the result, not an error, and nothing is logged here.
util::Result<Written, std::error_code> write_atomic_detailed(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             FileAccess access = FileAccess::Shared);

// The same, for callers that need only "written or not": a failed folder flush after the
// rename is logged (WARN) and the write counts as done.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             FileAccess access = FileAccess::Shared);

// Flushes the folder's entries (the renames done in it); a file system that cannot flush
// folders counts as flushed. `folder` empty is the current folder.
std::error_code flush_folder(const std::filesystem::path& folder);

// Tests only: replaces the folder flush that write_atomic and flush_folder use; returns the
// one in place before (pass it back to restore).
using FolderFlush = std::error_code (*)(const std::filesystem::path& folder);
FolderFlush replace_folder_flush_for_tests(FolderFlush flush);

}  // namespace kelvra_core::util
