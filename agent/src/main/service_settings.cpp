/*
 * Finds the backend settings for set-up: data_dir/"config.json" decoded as a BackendConfig, or the
 * build's built-in address and key when that file cannot be read. A file that reads but does not
 * decode becomes a SetupError titled "invalid config.json", whose cause names the file and the
 * decoder's message. incomplete_setup_reason turns a config that state::backend_configured rejects
 * into one warning line that names the first failing field and where the settings came from.
 */
#include "kelvra/agent/main/service_settings.hpp"

#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "kelvra/core/util/read_file.hpp"

namespace kelvra_agent::main {

using kelvra_core::api::BackendConfig;
using kelvra_core::util::Err;
namespace util_json = kelvra_core::util::json;

SetupError invalid_config_error(const util_json::DecodeError& parse_error) {
  return SetupError{"invalid config.json", parse_error.message};
}

BackendConfig built_in_backend_config() {
  return BackendConfig{kelvra_core::util::build::kDefaultSupabaseUrl, kelvra_core::util::build::kDefaultAnonKey};
}

kelvra_core::util::Result<BackendConfig, SetupError> parse_backend_config(std::string_view bytes) {
  auto config = util_json::decode_text<BackendConfig>(bytes);
  if (!config) return Err(invalid_config_error(config.error()));
  return std::move(config).value();
}

kelvra_core::util::Result<BackendConfig, SetupError> read_backend_config(const std::filesystem::path& data_dir,
                                                                         bool* from_file) {
  const auto path = config_file(data_dir);
  auto bytes = kelvra_core::util::read_file(path);
  // True only when the bytes were read, even if decoding then fails, so the caller can say whether
  // the settings came from the file or from the build.
  if (from_file != nullptr) *from_file = bytes.ok();
  // A missing or unreadable file is not an error: the built-in settings are used instead.
  if (!bytes) return built_in_backend_config();
  auto config = parse_backend_config(*bytes);
  if (!config) {
    // Which file, and what is wrong with it: the message alone names neither.
    auto error = std::move(config).error();
    // The cause becomes "<path>: <decoder message>"; "unreadable" is used only when the error
    // carried no cause of its own.
    error.cause = path.string() + ": " + error.cause.value_or("unreadable");
    return Err(std::move(error));
  }
  return config;
}

std::filesystem::path config_file(const std::filesystem::path& data_dir) { return data_dir / "config.json"; }

std::optional<std::string> incomplete_setup_reason(const BackendConfig& config, const std::string& source) {
  if (state::backend_configured(config)) return std::nullopt;
  std::string reason;
  if (config.supabase_url.empty()) {
    reason = "supabase_url is empty";
  } else if (!config.supabase_url.starts_with("https://")) {
    reason = "supabase_url \"" + config.supabase_url + "\" is not an https:// address";
  } else {
    reason = "anon_key is empty";
  }
  return "Setup isn't complete: " + reason + " (" + source + ")";
}

}  // namespace kelvra_agent::main
