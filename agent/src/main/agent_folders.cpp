/*
 * Works out the agent's data and spool folders from the XDG variables, falling back to the home
 * folder, and creates them.
 */
#include "kelvra/agent/main/agent_folders.hpp"

#include <system_error>

namespace kelvra_agent::main {

namespace fs = std::filesystem;
using kelvra_core::util::Err;
using kelvra_core::util::Unit;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<fs::path> xdg_folder(const platform::Environment& env, const char* variable, const char* fallback) {
  // An empty or relative value is ignored and the home fallback is used; for example
  // XDG_DATA_HOME=data with HOME=/home/a gives /home/a/.local/share.
  if (auto value = env.get(variable); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> home_folder(const platform::Environment& env) {
  // An empty HOME counts as unset, so the user database decides.
  if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.user_database_home()) return fs::path(*home);
  return std::nullopt;
}

kelvra_core::util::Result<AgentFolders, SetupError> agent_folders(const platform::Environment& env) {
  auto data = xdg_folder(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return Err(SetupError{"no local data dir", std::nullopt});
  auto cache = xdg_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return Err(SetupError{"no cache dir", std::nullopt});
  // With HOME=/home/a and no XDG variables this gives /home/a/.local/share/Kelvra and
  // /home/a/.cache/Kelvra/spool.
  return AgentFolders{*data / "Kelvra", *cache / "Kelvra" / "spool"};
}

kelvra_core::util::Status<SetupError> create_agent_folders(const AgentFolders& folders) {
  for (const auto& dir : {folders.data_dir, folders.spool_dir}) {
    std::error_code ec;
    // The error_code overload turns a failure into a SetupError naming the folder; the data folder
    // is made first, so a spool failure leaves it in place.
    fs::create_directories(dir, ec);
    if (ec) return Err(SetupError{ec.message(), dir.string()});
  }
  return Unit{};
}

}  // namespace kelvra_agent::main
