// The login item as an XDG autostart entry: the desktop session starts every entry of
// $XDG_CONFIG_HOME/autostart at login unless it is marked Hidden.
#include <glib.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace kelvra_agent::platform {

namespace fs = std::filesystem;
using kelvra_core::util::Err;
using kelvra_core::util::Result;
using kelvra_core::util::Status;
using kelvra_core::util::Unit;

namespace {

std::optional<fs::path> config_home(const Environment& env) {
  if (auto value = env.get("XDG_CONFIG_HOME"); value && !value->empty() && fs::path(*value).is_absolute())
    return fs::path(*value);
  if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  if (auto home = env.user_database_home()) return fs::path(*home) / ".config";
  return std::nullopt;
}

// One argument of an Exec line, quoted so that no character keeps a special meaning: inside
// double quotes ", `, $ and \ take a backslash, and % doubles (it starts field codes).
std::string quoted_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + '"';
}

// A value of type string in a desktop entry: backslash, line feed, tab and carriage return
// are escaped. Applied after the Exec quoting, as the entry format prescribes.
std::string escaped_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string error_text(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

class AutostartEntry final : public LoginItem {
 public:
  AutostartEntry(std::optional<fs::path> folder, fs::path program)
      : folder_(std::move(folder)), program_(std::move(program)) {}

  Status<std::string> enable() override {
    if (!folder_) return Err(std::string("no home folder for the autostart entry"));
    if (program_.empty()) return Err(std::string("the agent's own path is unknown"));
    std::error_code ec;
    // A configuration folder made here is private, as the base directory rules ask.
    const fs::path config = folder_->parent_path();
    if (fs::create_directories(config, ec)) fs::permissions(config, fs::perms::owner_all, ec);
    if (ec) return Err(error_text(config, ec));
    fs::create_directories(*folder_, ec);
    if (ec) return Err(error_text(*folder_, ec));
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kelvra\n"
        "Exec=" + escaped_string_value(quoted_exec_argument(program_.string()) + " --hidden") + "\n"
        // Once the program is removed (the package uninstalled, a build folder deleted) the
        // session skips the entry instead of failing to start it at every login.
        "TryExec=" + escaped_string_value(program_.string()) + "\n"
        "Terminal=false\n";
    const fs::path path = file();
    if (auto failed = kelvra_core::util::write_atomic(path, entry)) {
      forget();
      return Err(error_text(path, failed));
    }
    remember(true);
    return Unit{};
  }

  Status<std::string> disable() override {
    if (!folder_) return Err(std::string("no home folder for the autostart entry"));
    std::error_code ec;
    fs::remove(file(), ec);  // a missing entry is already off
    if (ec) {
      forget();
      return Err(error_text(file(), ec));
    }
    remember(false);
    return Unit{};
  }

  Result<bool, std::string> is_enabled() override {
    // Read under the lock: a change made meanwhile records its result after this.
    std::lock_guard lock(mutex_);
    if (!known_) {
      auto read = read_entry();
      if (!read) return read;
      known_ = *read;
    }
    return *known_;
  }

 private:
  // Whether a session would start the entry, read from the file.
  Result<bool, std::string> read_entry() const {
    if (!folder_) return Err(std::string("no home folder for the autostart entry"));
    const std::string path = file().string();
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    bool enabled = false;
    if (g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_NONE, &error)) {
      // An entry marked Hidden counts as deleted; a missing or malformed key means not hidden.
      enabled = !g_key_file_get_boolean(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    } else if (error->domain == G_FILE_ERROR && error->code != G_FILE_ERROR_NOENT) {
      std::string message = error->message;
      g_error_free(error);
      g_key_file_free(keys);
      return Err(std::move(message));
    }
    // Missing, or not a desktop entry that a session would start.
    if (error != nullptr) g_error_free(error);
    g_key_file_free(keys);
    return enabled;
  }

  void remember(bool enabled) {
    std::lock_guard lock(mutex_);
    known_ = enabled;
  }
  // After a failed change the entry may be anything: the next question reads it.
  void forget() {
    std::lock_guard lock(mutex_);
    known_.reset();
  }

  fs::path file() const { return *folder_ / (std::string(kApplicationId) + ".desktop"); }

  std::optional<fs::path> folder_;
  fs::path program_;
  std::mutex mutex_;  // the window's switch (main thread) and the publishing runtime thread
  std::optional<bool> known_;
};

}  // namespace

fs::path program_path_from_link(std::string_view link) {
  constexpr std::string_view kReplaced = " (deleted)";
  if (link.size() > kReplaced.size() && link.ends_with(kReplaced) && link.front() == '/') {
    link.remove_suffix(kReplaced.size());
  }
  return fs::path(link);
}

fs::path own_program_path() {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : program_path_from_link(link.native());
}

std::unique_ptr<LoginItem> autostart_login_item(const Environment& env, fs::path program) {
  auto config = config_home(env);
  std::optional<fs::path> folder;
  if (config) folder = *config / "autostart";
  return std::make_unique<AutostartEntry>(std::move(folder), std::move(program));
}

}  // namespace kelvra_agent::platform
