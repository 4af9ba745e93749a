/*
 * Builds the DeviceInfo for this computer: a name taken from the environment or the system, the OS
 * version, the platform and agent version, and an install id. The id is read from
 * data_dir/install_id or, when that gives nothing usable, created and written there. A failure to
 * write the id is the only error, and it fails the whole description.
 */
#include "kelvra/agent/main/device_description.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "kelvra/core/platform/platform_name.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "kelvra/core/util/random.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_agent::main {

namespace util = kelvra_core::util;
using kelvra_core::util::Err;

namespace {

// A value that is not valid UTF-8 counts as absent, so the caller tries its next source.
std::optional<std::string> utf8_variable(const platform::Environment& env, const char* name) {
  auto value = env.get(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Turns a present but empty value into no value.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Writes the whole text, replacing the file's content.
std::error_code write_plain(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC makes a rewrite replace old content such as a blank file; 0666 is reduced by the
  // umask, and O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried from the same place.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes would loop forever, so it is reported as EIO.
    if (n <= 0) {
      std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
      ::close(fd);
      return ec;
    }
    // A partial write moves past what was written and writes the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported as the result, since it can carry an error of the earlier writes.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::optional<std::string> computer_name(const platform::Environment& env, const platform::SystemInfo& system) {
  // A set, valid COMPUTERNAME decides even when empty: an empty one gives no name rather than
  // falling through to the system name.
  if (auto name = utf8_variable(env, "COMPUTERNAME")) return non_empty(std::move(name));
  // The system's name is made valid UTF-8 and trimmed; a blank name gives no name, without trying
  // HOSTNAME.
  if (auto name = system.computer_name()) return non_empty(std::string(util::trim(util::utf8_lossy(*name))));
  return non_empty(utf8_variable(env, "HOSTNAME"));
}

std::optional<std::string> os_version(const platform::SystemInfo& system) {
  auto version = system.product_version();
  if (!version) return std::nullopt;
  // A product version of " 22.04\n" is trimmed, giving the OS display name, a space, then "22.04".
  return fmt::format("{} {}", kelvra_core::platform::kOsDisplayName, util::trim(util::utf8_lossy(*version)));
}

std::string new_install_id() {
  std::array<std::uint8_t, 16> b{};
  util::random_bytes(b);
  // Sets the high nibble of byte 6 to 4 (version 4); for example 0xA7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10 (the RFC 4122 variant); for example 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits grouped 8-4-4-4-12.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

util::Result<std::string, SetupError> load_or_create_install_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "install_id";
  // A file that cannot be read, is not UTF-8, or is blank after trimming is replaced by a new id.
  if (auto text = util::read_file(path); text && util::is_valid_utf8(*text)) {
    auto id = util::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_install_id();
  // If the id cannot be stored, the error is returned instead of the id, so a caller never gets an
  // id that was not saved.
  if (auto ec = write_plain(path, id)) return Err(SetupError{ec.message(), path.string()});
  return id;
}

util::Result<kelvra_core::api::DeviceInfo, SetupError> describe_device(const std::filesystem::path& data_dir,
                                                                        const platform::Environment& env,
                                                                        const platform::SystemInfo& system) {
  kelvra_core::api::DeviceInfo device;
  device.hostname = computer_name(env, system);
  // The suggested name starts as the computer name and is absent with it.
  device.suggested_name = device.hostname;
  device.os_version = os_version(system);
  device.platform = std::string(kelvra_core::platform::kPlatformName);
  device.agent_version = util::build::kAgentVersion;
  // The id comes last; its failure discards the fields already filled.
  auto id = load_or_create_install_id(data_dir);
  if (!id) return Err(std::move(id).error());
  device.install_id = std::move(id).value();
  return device;
}

}  // namespace kelvra_agent::main
