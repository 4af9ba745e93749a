#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kelvra_core::util {

enum class FileAccess { Shared, Private };

// The temporary file through which `target` is replaced: the extension of the last
// component becomes "tmp" (".tmp" is appended when there is none; a leading dot does not
// start an extension).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to `target` so that the target is never half written: temporary file (never
// opened through a symbolic link), full flush to the storage device, rename, flush of the
// folder so that the rename is on the device too. Private files are 0600 from creation on.
// On failure the error is returned; the target keeps its old content unless only the
// folder's flush failed (the new content is in place but may not survive a power cut).
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             FileAccess access = FileAccess::Shared);

}  // namespace kelvra_core::util
