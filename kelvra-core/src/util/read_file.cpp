/*
 * Reads a whole file into a string with POSIX open and read, appending chunks until end of file
 * and returning the errno of any failing call as an error code.
 */
#include "kelvra/core/util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra_core::util {

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return Err(ec);
    }
    // A zero-byte read marks end of file, so an empty file gives an empty string.
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace kelvra_core::util
