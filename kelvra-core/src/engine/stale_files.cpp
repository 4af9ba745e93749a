/*
 * Deletes the regular files directly inside dir, including symbolic links to regular files (the
 * link itself is removed), and returns how many were deleted. A directory that cannot be opened
 * yields 0, and an entry whose status or removal fails is skipped.
 */
#include "kelvra/core/engine/stale_files.hpp"

#include <system_error>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // status() follows a symbolic link: a link to a regular file counts as one.
    std::error_code kind_ec;
    const fs::file_status st = fs::status(it->path(), kind_ec);
    if (kind_ec || !fs::is_regular_file(st)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec) && !rm_ec) ++removed;
  }
  if (removed > 0) {
    util::log::info("kelvra_core::engine", "removed {} stale temporary print files", removed);
  }
  return removed;
}

}  // namespace kelvra_core::engine
