/*
 * Reads the real process environment with getenv and the current user's home directory from the
 * password database by uid; one static instance serves every caller.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kelvra/agent/platform/environment.hpp"

namespace kelvra_agent::platform {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> user_database_home() const override {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no limit (-1), 16384 bytes are used; an entry too large for the buffer
    // makes getpwuid_r fail, and the answer is then nothing.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace kelvra_agent::platform
