#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::util {

// The whole content of a regular file, or the operating system's error (a folder is an
// error too, not an empty file).
Result<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace kelvra_core::util
