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

// Writes `bytes` to `target` so that the target is never half written: temporary file,
// full flush to the storage device, rename. Private files are 0600 from creation on.
// On failure the target keeps its old content and the error is returned.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             FileAccess access = FileAccess::Shared);

}  // namespace kelvra_core::util
