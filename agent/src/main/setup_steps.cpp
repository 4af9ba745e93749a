/*
 * File-level set-up steps that work only on paths under the data and spool folders. The instance
 * lock is an exclusive, non-blocking flock on a descriptor that is never closed on success, so it
 * lasts as long as the process. The spool clean-up, the journal move and the marker write swallow
 * filesystem errors, so none of them can stop set-up.
 */
#include "kelvra/agent/main/setup_steps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelvra_agent::main {

using kelvra_core::util::Err;
using kelvra_core::util::Status;
using kelvra_core::util::Unit;
namespace fs = std::filesystem;

Status<std::string> hold_instance_lock(const fs::path& data_dir) {
  auto path = data_dir / "agent.lock";
  // Kept open (and locked) until the process ends; close-on-exec keeps children out of it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err("cannot open " + path.string() + ": " + std::strerror(errno));
  // LOCK_NB makes a second agent fail at once instead of waiting for the first to exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    // Only EWOULDBLOCK means another holder; any other failure is reported with the system's error
    // text.
    if (error == EWOULDBLOCK) {
      return Err("Kelvra is already running for this user (" + path.string() + " is held by another agent)");
    }
    return Err("cannot lock " + path.string() + ": " + std::strerror(error));
  }
  return Unit{};
}

void clean_spool_folder(const fs::path& spool_dir) {
  std::error_code ec;
  fs::directory_iterator it(spool_dir, ec);
  if (ec) return;
  // An error while iterating ends the clean-up; files already removed stay removed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    // fs::status follows links, so a link to a regular file is deleted (the link entry, not its
    // target); errors on one entry do not stop the loop.
    if (fs::is_regular_file(fs::status(it->path(), entry_ec))) fs::remove(it->path(), entry_ec);
  }
}

void migrate_single_journal(const fs::path& data_dir, const fs::path& journal) {
  std::error_code ec;
  auto old_journal = data_dir / "journal.json";
  // symlink_status makes even a dangling link count as present, so neither name is ever
  // overwritten.
  if (!fs::exists(fs::symlink_status(old_journal, ec))) return;
  if (fs::exists(fs::symlink_status(journal, ec))) return;
  // A failed rename is ignored and leaves the old journal where it was.
  fs::rename(old_journal, journal, ec);
}

void initialise_login_item(platform::LoginItem& login_item, const fs::path& data_dir) {
  auto marker = data_dir / "autostart_initialised";
  std::error_code ec;
  // Metadata that cannot be read (no marker) means the first start.
  auto marker_status = fs::status(marker, ec);
  // The marker is written whatever enable() returned, so the first-start enabling is tried only
  // once.
  if (ec || !fs::exists(marker_status)) {
    (void)login_item.enable();
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << "1";
    return;
  }
  auto enabled = login_item.is_enabled();
  // A failed check, or an item that is off, leaves the login item untouched.
  if (enabled && *enabled) (void)login_item.enable();
}

}  // namespace kelvra_agent::main
