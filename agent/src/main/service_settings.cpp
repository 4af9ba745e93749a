#include "kelvra/agent/main/service_settings.hpp"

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

kelvra_core::util::Result<BackendConfig, SetupError> read_backend_config(const std::filesystem::path& data_dir) {
  auto bytes = kelvra_core::util::read_file(data_dir / "config.json");
  if (!bytes) return built_in_backend_config();
  return parse_backend_config(*bytes);
}

}  // namespace kelvra_agent::main
