/*
 * Fills the caller's buffer from the kernel's getrandom source, calling it again until every byte
 * is filled, since one call may return fewer bytes.
 */
#include "kelvra/core/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kelvra_core::util {

void random_bytes(std::span<std::uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // A call interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "random source");
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace kelvra_core::util
