#include "kelvra/core/util/write_atomic.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::util {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".tmp";
  } else {
    name.replace(dot + 1, std::string::npos, "tmp");
  }
  return target.parent_path() / name;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The strongest flush the platform offers: on macOS only F_FULLFSYNC reaches the platter.
int full_flush(int fd) {
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Without this flush a rename in the folder may not survive a power cut (the previous
// file can come back). A file system that cannot flush folders is taken as it is.
std::error_code fsync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  std::error_code ec = rc != 0 && errno != EINVAL && errno != ENOTSUP ? last_error() : std::error_code();
  ::close(fd);
  return ec;
}

std::atomic<FolderFlush> folder_flush_in_use{&fsync_folder};

}  // namespace

std::error_code flush_folder(const std::filesystem::path& folder) { return folder_flush_in_use.load()(folder); }

FolderFlush replace_folder_flush_for_tests(FolderFlush flush) { return folder_flush_in_use.exchange(flush); }

util::Result<Written, std::error_code> write_atomic_detailed(const std::filesystem::path& target,
                                                             std::string_view bytes, FileAccess access) {
  const auto temp = atomic_temp_path(target);
  const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
  // Never through a symbolic link someone placed at the temporary path.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return util::Err(last_error());
  // A temporary file left by an earlier run may carry wider bits than we want now.
  if (access == FileAccess::Private && ::fchmod(fd, 0600) != 0) {
    auto ec = last_error();
    ::close(fd);
    return util::Err(ec);
  }
  if (auto ec = write_all(fd, bytes)) {
    ::close(fd);
    return util::Err(ec);
  }
  int rc;
  do {
    rc = full_flush(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    auto ec = last_error();
    ::close(fd);
    return util::Err(ec);
  }
  if (::close(fd) != 0) return util::Err(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return util::Err(last_error());
  // From here the new content is in place: the write is done whatever the folder flush says.
  return Written{flush_folder(target.parent_path())};
}

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  auto written = write_atomic_detailed(target, bytes, access);
  if (!written) return written.error();
  if (const std::error_code& ec = written->folder_not_flushed) {
    log::warn("kelvra_core::util", "{} written, but its folder was not flushed: {}", target.string(), ec.message());
  }
  return {};
}

}  // namespace kelvra_core::util
